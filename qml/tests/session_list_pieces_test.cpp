/*
 * Loads small QML scenes into a Mobile_qml_view and checks three parts of a session list from the
 * outside: the script that decides which groups fold, the heading of one group, and the pager
 * below a list. The tests reach functions through the scene's root, find items by object name,
 * then set properties or send input. Results are read back from properties, return values or a
 * list on the root that the scene's handlers append to. Each test loads its own view, so nothing
 * carries over between tests, but within a test the recorded lists and counters grow, and later
 * checks rely on earlier steps.
 */
#include "qml/tests/mobile_qml_test.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

// QtTest's QTRY macros report to QtTest, which no test here reads: wait on the condition with a
// generous bound and fail through the test framework instead.
#define EXPECT_EVENTUALLY(condition)                                                               \
    EXPECT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(condition); }, 20000)) << #condition

namespace {

using namespace Qt::StringLiterals;

// Turns a returned script object into compact JSON so that a whole map is compared as one string.
// The map sorts its keys, so the expected text lists them alphabetically whatever order the script
// used. A value that is not a map comes out as {}.
QString json_of(QVariant const& value)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(value.toMap())).toJson(QJsonDocument::Compact));
}

// ---- the folding script ----

QByteArray const collapse_scene = mobile_scene(R"(
import "qrc:/qml/SessionGroupCollapse.js" as SessionGroupCollapse
Item {
    property var saved: []
    readonly property var with_functions: ({
        session_group_collapse_state: scope => ({ resumable: scope === "global" }),
        set_session_group_collapse_state: (scope, groups) =>
            saved = saved.concat([scope + ":" + JSON.stringify(groups)])
    })
    function expanded(groups, group) { return SessionGroupCollapse.expanded(groups, group) }
    function collapsible(group) { return SessionGroupCollapse.collapsible(group) }
    function toggled_pair(groups, group) {
        const before = JSON.stringify(groups)
        const result = SessionGroupCollapse.toggled(groups, group)
        return { result: result, unchanged: JSON.stringify(groups) === before }
    }
    function load(which, scope) {
        return SessionGroupCollapse.load(which === "null" ? null
            : which === "plain" ? ({}) : with_functions, scope)
    }
    function save(which, scope, groups) {
        SessionGroupCollapse.save(which === "null" ? null
            : which === "plain" ? ({}) : with_functions, scope, groups)
        return saved.length
    }
}
)");

// One row of the folding table. The groups text is the stored map as JSON, where true means folded
// and false unfolded; the two flags are the expected answers for the named group.
struct Expanded_case {
    char const* groups;
    char const* group;
    bool collapsible;
    bool expanded;
};

// The script gets the stored map and a group name. Groups that cannot fold count as expanded
// without an entry, while the two foldable ones start folded.
TEST(Session_group_collapse, decides_which_groups_fold_and_their_defaults)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(collapse_scene);
    ASSERT_NE(root, nullptr);
    // An entry speaks for its own group only: with {"resumable":false} the resumable group is
    // expanded, but non_resumable keeps its folded default.
    Expanded_case const cases[] = {
        { "{}", "live", false, true },
        { "{}", "ended", false, true },
        { "{}", "closed", false, true },
        { "{}", "resumable", true, false },
        { "{}", "non_resumable", true, false },
        { R"({"resumable":false})", "resumable", true, true },
        { R"({"resumable":false})", "non_resumable", true, false },
        { R"({"non_resumable":true})", "non_resumable", true, false },
        { R"({"non_resumable":false})", "non_resumable", true, true },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(std::string(row.groups) + " " + row.group);
        // The JSON text becomes a variant map because that is what reaches the script as an
        // ordinary object; {} gives an empty map, the state before anything was stored.
        QVariant const groups = QJsonDocument::fromJson(row.groups).object().toVariantMap();
        QVariant expanded;
        QVariant collapsible;
        // Script functions without declared types take and return QVariant, so each argument and
        // the result must have exactly that type or the call finds no method.
        ASSERT_TRUE(QMetaObject::invokeMethod(root, "expanded", Q_RETURN_ARG(QVariant, expanded),
            Q_ARG(QVariant, groups), Q_ARG(QVariant, QString::fromLatin1(row.group))));
        ASSERT_TRUE(QMetaObject::invokeMethod(root, "collapsible",
            Q_RETURN_ARG(QVariant, collapsible), Q_ARG(QVariant, QString::fromLatin1(row.group))));
        EXPECT_EQ(expanded.toBool(), row.expanded);
        EXPECT_EQ(collapsible.toBool(), row.collapsible);
    }
}

// The scene's stub controller answers load and appends to the saved list on save. That list lasts
// for the whole test, so the order of the save calls matters.
TEST(Session_group_collapse, toggles_into_a_copy_and_guards_the_controller)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(collapse_scene);
    ASSERT_NE(root, nullptr);
    // The scene serialises the map before and after the toggle, so a script that changed its
    // argument in place would come back with unchanged set to false.
    auto toggled = [&](QVariantMap const& groups, QString const& group) {
        QVariant pair;
        EXPECT_TRUE(QMetaObject::invokeMethod(root, "toggled_pair", Q_RETURN_ARG(QVariant, pair),
            Q_ARG(QVariant, groups), Q_ARG(QVariant, group)));
        EXPECT_TRUE(pair.toMap().value(u"unchanged"_s).toBool());
        return json_of(pair.toMap().value(u"result"_s));
    };
    // The initial map unfolds Resumable; its toggle folds it and leaves the argument alone.
    EXPECT_EQ(toggled({ { u"resumable"_s, false } }, u"resumable"_s), uR"({"resumable":true})"_s);
    // A missing entry counts as folded, so the first toggle unfolds.
    EXPECT_EQ(toggled({}, u"non_resumable"_s), uR"({"non_resumable":false})"_s);
    // Toggling one group must keep the entry of the other. The new key stands first only because
    // keys are sorted.
    EXPECT_EQ(toggled({ { u"resumable"_s, true } }, u"non_resumable"_s),
        uR"({"non_resumable":false,"resumable":true})"_s);

    // The word picks the controller handed to the script: none at all, an object that lacks the
    // functions, or, for any other word, the stub.
    auto load = [&](char const* which) {
        QVariant value;
        EXPECT_TRUE(QMetaObject::invokeMethod(root, "load", Q_RETURN_ARG(QVariant, value),
            Q_ARG(QVariant, QString::fromLatin1(which)), Q_ARG(QVariant, u"global"_s)));
        return json_of(value);
    };
    EXPECT_EQ(load("null"), u"{}"_s);
    EXPECT_EQ(load("plain"), u"{}"_s);
    // The stub sets resumable to true only when it is given the scope "global", so this result
    // also proves that the scope was passed on.
    EXPECT_EQ(load("controller"), uR"({"resumable":true})"_s);

    QVariant const folded_groups = QVariantMap { { u"non_resumable"_s, false } };
    // Returns the length of the saved list after the call, so 0 means that the script skipped the
    // missing function without throwing or recording anything.
    auto save = [&](char const* which) {
        QVariant count;
        EXPECT_TRUE(QMetaObject::invokeMethod(root, "save", Q_RETURN_ARG(QVariant, count),
            Q_ARG(QVariant, QString::fromLatin1(which)), Q_ARG(QVariant, u"repository"_s),
            Q_ARG(QVariant, folded_groups)));
        return count.toInt();
    };
    EXPECT_EQ(save("null"), 0);
    EXPECT_EQ(save("plain"), 0);
    EXPECT_EQ(save("controller"), 1);
    // The stub joins scope and JSON with a colon, so this one string checks both arguments of the
    // single recorded call.
    EXPECT_EQ(root->property("saved").toStringList(),
        QStringList { uR"(repository:{"non_resumable":false})"_s });
}

// ---- the group heading ----

struct Heading_case {
    // The group is pasted into the scene's source and also names the test, so it may hold only
    // letters, digits and underscores.
    char const* group;
    int count;
    char const* label;
    // Drives the property and is also the expected answer for the chevron, the toggle and the tap.
    bool collapsible;
};

class Session_section_heading : public ::testing::TestWithParam<Heading_case> { };

TEST_P(Session_section_heading, reads_its_group_and_count_and_folds_only_foldable_groups)
{
    Heading_case const row = GetParam();
    Mobile_qml_view view;
    // The scene is pasted together from the row: the group goes between quotes, the count and the
    // flag go in bare. The second row reads session_group: "resumable", session_count: 12 and
    // collapsible: true.
    QByteArray const scene = mobile_scene(QByteArrayLiteral(R"(
Item {
    width: 320; height: 80
    property int toggles: 0
    MobileSessionSection {
        objectName: "heading"
        width: 300
        session_group: ")")
        + row.group + QByteArrayLiteral(R"("
        session_count: )")
        + QByteArray::number(row.count) + QByteArrayLiteral(R"(
        collapsible: )")
        + (row.collapsible ? "true" : "false") + QByteArrayLiteral(R"(
        onToggled: toggles += 1
    }
})"));
    QQuickItem* const root = view.load(scene);
    ASSERT_NE(root, nullptr);
    QQuickItem* const heading = find_item(root, u"heading"_s);
    ASSERT_NE(heading, nullptr);
    QQuickItem* const label = find_item(heading, u"mobile_session_section_label"_s);
    QQuickItem* const chevron = find_item(heading, u"mobile_session_section_chevron"_s);
    QObject* const toggle = find_object(heading, u"mobile_session_section_toggle"_s);
    ASSERT_NE(label, nullptr);
    ASSERT_NE(chevron, nullptr);
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(label->property("text").toString(), QString::fromUtf8(row.label));
    EXPECT_EQ(chevron->isVisible(), row.collapsible);
    EXPECT_EQ(toggle->property("enabled").toBool(), row.collapsible);
    EXPECT_EQ(toggle->property("section_group").toString(), QString::fromLatin1(row.group));
    // Measured against the label's own height, so the check holds for whatever font the machine
    // supplies: only the 18 pixels around the text are fixed.
    EXPECT_DOUBLE_EQ(heading->implicitHeight(), label->implicitHeight() + 18);
    EXPECT_DOUBLE_EQ(label->property("font").value<QFont>().pixelSize(), 11);

    // Expanded by default: the chevron points down, and turns right when folded.
    EXPECT_EVENTUALLY(chevron->rotation() == 90.0);
    // The angle is waited for instead of read once, which leaves room for an animated turn.
    heading->setProperty("expanded", false);
    EXPECT_EVENTUALLY(chevron->rotation() == 0.0);

    // The heading only reports the tap; the scene's handler counts it, and the expanded property
    // is left to whoever owns the heading.
    view.tap(heading);
    if (row.collapsible) {
        EXPECT_EVENTUALLY(root->property("toggles").toInt() == 1);
    } else {
        // A tap that must do nothing gives no change to wait for, so some frames pass first to let
        // a late signal show up in the counter.
        view.wait_for_frames(3);
        EXPECT_EQ(root->property("toggles").toInt(), 0);
    }
}

// A count of zero is still written out, and "closed" shares the label of "ended", though each
// keeps its own section_group.
INSTANTIATE_TEST_SUITE_P(Groups, Session_section_heading,
    ::testing::Values(Heading_case { "live", 3, "Live sessions (3)", false },
        Heading_case { "resumable", 12, "Resumable sessions (12)", true },
        Heading_case { "non_resumable", 0, "Non-resumable sessions (0)", true },
        Heading_case { "ended", 1, "Ended sessions (1)", false },
        Heading_case { "closed", 2, "Ended sessions (2)", false }),
    [](::testing::TestParamInfo<Heading_case> const& row_info) {
        return std::string(row_info.param.group);
    });

// ---- the pager ----

QByteArray const pager_scene = mobile_scene(R"(
Item {
    width: 420; height: 80
    property var requests: []
    SessionPager {
        objectName: "pager"
        x: 10; width: 400
        onPage_requested: page => requests = requests.concat(["page:" + page])
        onPage_size_requested: size => requests = requests.concat(["size:" + size])
    }
}
)");

// One state of the pager and what it must show. Pages count from 0. Both texts are checked in
// every row, even for the label that is hidden.
struct Pager_case {
    int items;
    int size;
    int page;
    bool stepper;
    char const* position;
    char const* count;
    bool previous;
    bool next;
};

TEST(Session_pager, shows_the_position_or_the_count_as_it_is_given)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(pager_scene);
    ASSERT_NE(root, nullptr);
    QQuickItem* const pager = find_item(root, u"pager"_s);
    ASSERT_NE(pager, nullptr);
    // For 45 items, size 10 and page 2, the range starts at 2 * 10 + 1 = 21 and ends at 30. For 51
    // items, size 50 and page 1, it starts at 51 and is cut at the total, giving 51 to 51. Twenty
    // items at size 20 fill exactly one page, so no stepper appears, and an empty list reads "0 of
    // 0" instead of starting at 1.
    Pager_case const cases[] = {
        { 51, 50, 0, true, "1\u201350 of 51", "51 sessions", false, true },
        { 51, 50, 1, true, "51\u201351 of 51", "51 sessions", true, false },
        { 45, 10, 2, true, "21\u201330 of 45", "45 sessions", true, true },
        { 1, 10, 0, false, "1\u20131 of 1", "1 session", false, false },
        { 7, 10, 0, false, "1\u20137 of 7", "7 sessions", false, false },
        { 0, 10, 0, false, "0 of 0", "0 sessions", false, false },
        { 20, 20, 0, false, "1\u201320 of 20", "20 sessions", false, false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.position);
        // One pager serves all rows, so it passes through mixed states while the three properties
        // change; nothing is checked until the last one is set.
        pager->setProperty("item_count", row.items);
        pager->setProperty("page_size", row.size);
        pager->setProperty("page_index", row.page);
        QQuickItem* const stepper = find_item(pager, u"sessions_resumable_page_control"_s);
        QQuickItem* const count = find_item(pager, u"sessions_resumable_count_label"_s);
        QQuickItem* const position = find_item(pager, u"sessions_resumable_page_position_label"_s);
        QQuickItem* const previous = find_item(pager, u"sessions_resumable_previous"_s);
        QQuickItem* const next = find_item(pager, u"sessions_resumable_next"_s);
        ASSERT_TRUE(stepper && count && position && previous && next);
        EXPECT_EQ(stepper->isVisible(), row.stepper);
        // Stepper and count label exclude each other: more than one page shows the first,
        // otherwise the second.
        EXPECT_EQ(count->isVisible(), !row.stepper);
        EXPECT_EQ(position->property("text").toString(), QString::fromUtf8(row.position));
        EXPECT_EQ(count->property("text").toString(), QString::fromUtf8(row.count));
        EXPECT_EQ(previous->isEnabled(), row.previous);
        EXPECT_EQ(next->isEnabled(), row.next);
    }
}

// The pager only sends requests; page_index and page_size change when its owner sets them.
TEST(Session_pager, asks_for_pages_and_sizes_without_moving_itself)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(pager_scene);
    ASSERT_NE(root, nullptr);
    QQuickItem* const pager = find_item(root, u"pager"_s);
    ASSERT_NE(pager, nullptr);
    // 120 items at 50 a page make three pages, 0 to 2. Starting on the middle one leaves both
    // buttons enabled.
    pager->setProperty("item_count", 120);
    pager->setProperty("page_size", 50);
    pager->setProperty("page_index", 1);
    QQuickItem* const previous = find_item(pager, u"sessions_resumable_previous"_s);
    QQuickItem* const next = find_item(pager, u"sessions_resumable_next"_s);
    QQuickItem* const combo = find_item(pager, u"sessions_resumable_page_size"_s);
    ASSERT_TRUE(previous && next && combo);
    // Lets the scene settle before the clicks, which depend on where the buttons lie.
    view.wait_for_frames();

    // The size in use is the third choice; one the list lacks leaves the combo without one.
    EXPECT_EQ(combo->property("currentIndex").toInt(), 2);
    EXPECT_EQ(combo->property("count").toInt(), 4);
    EXPECT_EQ(combo->property("displayText").toString(), u"50 per page"_s);

    view.click(next);
    EXPECT_EVENTUALLY(root->property("requests").toStringList() == QStringList { u"page:2"_s });
    // Nobody applied the request for page 2, so the pager still stands on page 1 and the step back
    // asks for page 0.
    view.click(previous);
    EXPECT_EVENTUALLY(root->property("requests").toStringList().size() == 2);
    // value() gives an empty string when the entry is missing, so a failed wait above leads to a
    // failed comparison and not to an index out of range.
    EXPECT_EQ(root->property("requests").toStringList().value(1), u"page:0"_s);
    EXPECT_EQ(pager->property("page_index").toInt(), 1);

    // Choosing the next size from the keyboard asks for it.
    combo->forceActiveFocus();
    // The key goes to the item with focus, and one step down from 50 is 100.
    view.key(Qt::Key_Down);
    EXPECT_EVENTUALLY(root->property("requests").toStringList().size() == 3);
    EXPECT_EQ(root->property("requests").toStringList().value(2), u"size:100"_s);

    // 25 is not among the sizes, hence index -1. Going on to 10 shows that the combo still follows
    // page_size after the keyboard choice.
    pager->setProperty("page_size", 25);
    EXPECT_EQ(combo->property("currentIndex").toInt(), -1);
    pager->setProperty("page_size", 10);
    EXPECT_EQ(combo->property("currentIndex").toInt(), 0);
}

} // namespace
