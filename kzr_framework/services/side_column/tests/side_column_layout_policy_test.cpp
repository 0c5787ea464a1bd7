// The side-column width policy: the default rule, arrangement checks, the cache and retirement.
#include "kzr_framework/services/side_column/side_column_layout_policy.h"

#include <QSignalSpy>

#include <functional>
#include <gtest/gtest.h>
#include <utility>

namespace {

using namespace Qt::StringLiterals;

// A product rule that counts its calls and answers what the test chooses.
class Scripted_policy : public KZR_Side_column_layout_policy {
public:
    explicit Scripted_policy(
        std::function<Side_column_width_result(KZR_Side_column_layout_request const&)> rule)
        : KZR_Side_column_layout_policy(190, 310)
        , m_rule(std::move(rule))
    {
    }

    int calls = 0;

protected:
    Side_column_width_result calculate_width(KZR_Side_column_layout_request const& request) override
    {
        ++calls;
        return m_rule(request);
    }

private:
    std::function<Side_column_width_result(KZR_Side_column_layout_request const&)> m_rule;
};

TEST(Side_column_layout_policy, default_rule_shares_the_budget_within_its_limits)
{
    struct Case {
        int budget;
        int columns;
        int sides;
        int width;
    };
    Case const cases[] = {
        { 1500, 2, 1, 310 }, // 504 held at the preferred width
        { 1000, 4, 2, 190 }, // 124 raised to the minimum
        { 1200, 3, 2, 232 },
        { 1200, 1, 1, 310 },
        { 1102, 2, 2, 300 },
        { 1103, 2, 2, 300 }, // the quotient is truncated
        { 1, 1, 1, 190 }, // a negative share is raised to the minimum
        { 800, 0, 0, 0 },
    };
    for (Case const& item : cases) {
        SCOPED_TRACE(testing::Message() << item.budget << ' ' << item.columns << ' ' << item.sides);
        KZR_Default_side_column_layout_policy policy;
        EXPECT_EQ(policy.minimum_width(), 190);
        EXPECT_EQ(policy.preferred_width(), 310);
        EXPECT_TRUE(policy.commit_target(item.budget, item.columns, item.sides));
        EXPECT_EQ(policy.committed_width(), item.width);
        EXPECT_TRUE(policy.available());
        EXPECT_TRUE(policy.error().isEmpty());
    }
}

TEST(Side_column_layout_policy, an_invalid_arrangement_retires_the_policy)
{
    struct Case {
        int budget;
        int columns;
        int sides;
        QString error;
    };
    Case const cases[] = {
        { 0, 0, 0, u"available budget must be positive"_s },
        { -5, 2, 1, u"available budget must be positive"_s },
        { 800, 5, 2, u"visible column count must be in [0, 4]"_s },
        { 800, -1, 0, u"visible column count must be in [0, 4]"_s },
        { 800, 3, 1, u"visible side count does not match column topology"_s },
        { 800, 1, 2, u"visible side count does not match column topology"_s },
        { 800, 4, 3, u"visible side count does not match column topology"_s },
        { 800, 0, 1, u"visible side count does not match column topology"_s },
        { 800, 2, -1, u"visible side count does not match column topology"_s },
        { 800, 2, 0, u"visible side count does not match column topology"_s },
    };
    for (Case const& item : cases) {
        SCOPED_TRACE(testing::Message() << item.budget << ' ' << item.columns << ' ' << item.sides);
        KZR_Default_side_column_layout_policy policy;
        ASSERT_TRUE(policy.commit_target(1500, 2, 1));
        QSignalSpy width_changes(&policy, &KZR_Side_column_layout_policy::committed_width_changed);
        QSignalSpy availability(&policy, &KZR_Side_column_layout_policy::availability_changed);
        EXPECT_FALSE(policy.commit_target(item.budget, item.columns, item.sides));
        EXPECT_FALSE(policy.available());
        EXPECT_EQ(policy.error(), item.error);
        EXPECT_EQ(policy.committed_width(), 0);
        EXPECT_EQ(width_changes.count(), 1);
        EXPECT_EQ(availability.count(), 1);
    }
}

TEST(Side_column_layout_policy, a_retired_policy_accepts_only_no_columns)
{
    KZR_Default_side_column_layout_policy policy;
    QSignalSpy width_changes(&policy, &KZR_Side_column_layout_policy::committed_width_changed);
    QSignalSpy availability(&policy, &KZR_Side_column_layout_policy::availability_changed);
    // Retiring with nothing committed moves no width, but availability always signals.
    EXPECT_FALSE(policy.commit_target(0, 0, 0));
    EXPECT_EQ(width_changes.count(), 0);
    EXPECT_EQ(availability.count(), 1);

    EXPECT_TRUE(policy.commit_target(1, 0, 0));
    EXPECT_FALSE(policy.commit_target(800, 2, 1));
    EXPECT_FALSE(policy.commit_target(0, 0, 0));
    EXPECT_FALSE(policy.commit_target(800, 5, 9));
    EXPECT_EQ(policy.committed_width(), 0);
    EXPECT_EQ(policy.error(), u"available budget must be positive"_s);
    EXPECT_EQ(width_changes.count(), 0);
    EXPECT_EQ(availability.count(), 1);
}

TEST(Side_column_layout_policy, accepted_widths_are_cached_per_arrangement)
{
    int next_width = 200;
    Scripted_policy policy([&](KZR_Side_column_layout_request const&) {
        return Side_column_width_result { true, next_width++, {} };
    });
    QSignalSpy width_changes(&policy, &KZR_Side_column_layout_policy::committed_width_changed);
    EXPECT_TRUE(policy.commit_target(1200, 2, 1));
    EXPECT_EQ(policy.committed_width(), 200);
    EXPECT_TRUE(policy.commit_target(1200, 2, 2));
    EXPECT_EQ(policy.committed_width(), 201);
    EXPECT_TRUE(policy.commit_target(1200, 2, 1));
    EXPECT_EQ(policy.committed_width(), 200);
    EXPECT_TRUE(policy.commit_target(1200, 2, 1)); // unchanged: no signal
    EXPECT_TRUE(policy.commit_target(1200, 0, 0)); // no columns: the rule is not asked
    EXPECT_EQ(policy.committed_width(), 0);
    EXPECT_EQ(policy.calls, 2);
    EXPECT_EQ(width_changes.count(), 4);
}

TEST(Side_column_layout_policy, a_failing_or_out_of_range_rule_retires_the_policy)
{
    struct Case {
        Side_column_width_result answer;
        QString error;
    };
    Case const cases[] = {
        { { true, 189, {} }, u"side-column layout policy returned an out-of-range width"_s },
        { { true, 311, {} }, u"side-column layout policy returned an out-of-range width"_s },
        { { false, 250, u"no room for the panels"_s }, u"no room for the panels"_s },
        { { false, 250, {} }, u"side-column layout policy is unavailable"_s },
    };
    for (Case const& item : cases) {
        SCOPED_TRACE(item.error.toStdString());
        Scripted_policy policy([&](KZR_Side_column_layout_request const& request) {
            EXPECT_EQ(request.available_budget_px, 900);
            EXPECT_EQ(request.visible_column_count, 3);
            EXPECT_EQ(request.visible_side_count, 2);
            return item.answer;
        });
        QSignalSpy availability(&policy, &KZR_Side_column_layout_policy::availability_changed);
        EXPECT_FALSE(policy.commit_target(900, 3, 2));
        EXPECT_FALSE(policy.available());
        EXPECT_EQ(policy.error(), item.error);
        EXPECT_EQ(policy.committed_width(), 0);
        EXPECT_EQ(availability.count(), 1);
        // Nothing was cached: a retired policy does not ask the rule again.
        EXPECT_FALSE(policy.commit_target(900, 3, 2));
        EXPECT_EQ(policy.calls, 1);
    }
    // The limits themselves are accepted.
    for (int const width : { 190, 310 }) {
        Scripted_policy policy([&](KZR_Side_column_layout_request const&) {
            return Side_column_width_result { true, width, {} };
        });
        EXPECT_TRUE(policy.commit_target(900, 1, 1));
        EXPECT_EQ(policy.committed_width(), width);
    }
}

} // namespace
