/*
 * Drives the search proxy of the session list through its paging, matching and counting. Sessions
 * and launchers go in through `watch.model`, queries and page moves through `search`, and the
 * outcome is read both from the counters and from the rows the proxy shows. Paging and
 * `match_count` concern the resumable rows, while live, non-resumable and ended rows stay visible
 * beside whichever page is chosen. Alongside, the shadow in `watch` must agree with the proxy, so
 * a wrong or missing change signal fails a test even when the final rows are right.
 */
#include "mobile/src/corvantic_mobile_session_search.h"
#include "mobile/src/tests/session_model_watch.h"
#include "mobile/src/tests/session_samples.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using namespace session_samples;
using testing::Session_model_watch;

QString numbered(int n)
{
    // Padded to three digits so that a short query picks a known block: r05 is found in r050 to
    // r059 but not in r005.
    return u"r%1"_s.arg(n, 3, 10, QChar(u'0'));
}

QList<Mirrored_session> resumable_rows(int count)
{
    QList<Mirrored_session> rows;
    for (int n = 0; n < count; ++n)
        rows.append(closed(numbered(n), u"resumable"_s));
    return rows;
}

// The range is half open, so page 2 of 50 among 120 rows is numbered_ids(100, 120), r100 to r119.
QList<QString> numbered_ids(int first, int end)
{
    QList<QString> ids;
    for (int n = first; n < end; ++n)
        ids.append(numbered(n));
    return ids;
}

// The shown rows: the live one, the page of resumable ones, the non-resumable and the ended.
QList<QString> around(QList<QString> const& page)
{
    return QList<QString> { u"live"_s } + page + QList<QString> { u"non-resumable"_s, u"ended"_s };
}

class Session_search : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(watch.shadow_matches()); }

    // Must stay declared before `search`, whose initializer calls into it; members are initialized
    // in declaration order.
    Session_model_watch watch;
    Corvantic_mobile_session_search& search = watch.search();
};

TEST_F(Session_search, starts_empty_and_available)
{
    watch.model.set_sessions({});
    EXPECT_EQ(search.match_count(), 0);
    // An empty list still has one page, so page 0 is a valid page whatever the sessions are.
    EXPECT_EQ(search.page_count(), 1);
    EXPECT_EQ(search.visible_count(), 0);
    EXPECT_TRUE(search.group_counts().isEmpty());
    EXPECT_TRUE(search.available());
    EXPECT_EQ(search.page_size(), 50);
}

TEST_F(Session_search, pages_the_resumable_rows_only)
{
    QList<Mirrored_session> rows = resumable_rows(120);
    // These come after the resumable rows here, while the proxy shows the live one first. The last
    // row is closed yet listed in the group live, and it has to be counted as ended.
    rows.append({ live(u"live"_s), closed(u"non-resumable"_s, u"non_resumable"_s),
        closed(u"ended"_s, u"live"_s) });
    watch.model.set_sessions(rows);
    EXPECT_EQ(search.match_count(), 120);
    EXPECT_EQ(search.page_count(), 3);
    EXPECT_EQ(search.group_counts(),
        (QVariantMap { { u"live"_s, 1 }, { u"resumable"_s, 120 }, { u"non_resumable"_s, 1 },
            { u"ended"_s, 1 } }));
    EXPECT_EQ(watch.shown_ids(), around(numbered_ids(0, 50)));
    EXPECT_TRUE(watch.shadow_matches());

    QSignalSpy changed(&search, &Corvantic_mobile_session_search::search_changed);
    // 120 rows at 50 a page leave 20 on page 2, and the 3 unpaged rows bring the visible count to
    // 23.
    search.set_page(2);
    EXPECT_EQ(search.page(), 2);
    EXPECT_EQ(watch.shown_ids(), around(numbered_ids(100, 120)));
    EXPECT_EQ(search.visible_count(), 23);
    EXPECT_TRUE(watch.shadow_matches());

    struct Step {
        char const* label;
        std::function<void()> act;
        int page;
        int page_size;
        qsizetype signals; // search_changed emitted by the step
    };
    // The steps build on each other, so their order matters. Page 2 of 50 starts at row 100, and
    // with 20 a page that row starts page 5. A step that leaves page and size as they were must
    // emit nothing.
    Step const steps[] = {
        { "past the last page", [&] { search.set_page(7); }, 2, 50, 0 },
        { "a smaller page size scales the page", [&] { search.set_page_size(20); }, 5, 20, 1 },
        { "a page size of 0 is ignored", [&] { search.set_page_size(0); }, 5, 20, 0 },
        { "the same page size is ignored", [&] { search.set_page_size(20); }, 5, 20, 0 },
        { "before the first page", [&] { search.set_page(-1); }, 0, 20, 1 },
        { "a larger page size from the first page", [&] { search.set_page_size(200); }, 0, 200, 1 },
    };
    for (Step const& step : steps) {
        changed.clear();
        step.act();
        EXPECT_EQ(search.page(), step.page) << step.label;
        EXPECT_EQ(search.page_size(), step.page_size) << step.label;
        EXPECT_EQ(changed.size(), step.signals) << step.label;
        EXPECT_TRUE(watch.shadow_matches()) << step.label;
    }
    EXPECT_EQ(search.page_count(), 1);
    EXPECT_EQ(search.visible_count(), 123);

    // Fewer rows bring the page back into range.
    search.set_page_size(10);
    // The last of 12 pages of 10. With 25 rows left there are 3 pages, so the page falls back to
    // 2, which holds r020 to r024.
    search.set_page(11);
    EXPECT_EQ(search.page(), 11);
    watch.model.set_sessions(resumable_rows(25));
    EXPECT_EQ(search.page(), 2);
    EXPECT_EQ(watch.shown_ids(), numbered_ids(20, 25));
}

TEST_F(Session_search, matches_the_trimmed_query_anywhere_in_any_case)
{
    // Each matching row carries the word in a different field, with differing case; the row
    // `other` carries it in none.
    QList<Mirrored_session> rows {
        changed(closed(u"by-title"_s, u"resumable"_s),
            [](Mirrored_session& s) { s.title = u"Refactor the Parser"_s; }),
        changed(closed(u"by-account"_s, u"resumable"_s),
            [](Mirrored_session& s) { s.account_id = u"claude:parser-team"_s; }),
        changed(live(u"live"_s), [](Mirrored_session& s) { s.search_text = u"PARSER at work"_s; }),
        closed(u"other"_s, u"resumable"_s),
        changed(closed(u"ended"_s, u"ended"_s),
            [](Mirrored_session& s) { s.repository_name = u"parsers"_s; }),
    };
    watch.model.set_sessions(rows);
    watch.model.set_launchers({});

    QList<QString> const matches { u"live"_s, u"by-title"_s, u"by-account"_s, u"ended"_s };
    for (QString const& query : { u"parser"_s, u"  pArSeR \t"_s }) {
        search.set_query(query);
        EXPECT_EQ(search.query(), query) << "kept as typed";
        EXPECT_EQ(watch.shown_ids(), matches) << query.toStdString();
        // Counts the resumable matches alone, although four rows are shown. A group without
        // matches is left out of `group_counts` instead of being listed with 0.
        EXPECT_EQ(search.match_count(), 2);
        EXPECT_EQ(search.group_counts(),
            (QVariantMap { { u"live"_s, 1 }, { u"resumable"_s, 2 }, { u"ended"_s, 1 } }));
        EXPECT_TRUE(watch.shadow_matches());
    }

    Mirrored_launcher named;
    named.launcher_id = u"launcher-1"_s;
    named.name_display = u"Night Shift"_s;
    search.set_query(u"night shift"_s);
    // The query is set before the launcher is known, so the rows must be matched again when the
    // launchers arrive, without the query being typed anew.
    EXPECT_EQ(search.visible_count(), 0);
    watch.model.set_launchers({ named });
    EXPECT_EQ(search.visible_count(), 5) << "every row runs on launcher-1";

    search.set_query(u"no such words"_s);
    EXPECT_EQ(search.visible_count(), 0);
    EXPECT_TRUE(search.group_counts().isEmpty());
    EXPECT_EQ(search.page_count(), 1);
}

TEST_F(Session_search, a_row_without_search_support_clears_the_query)
{
    QList<Mirrored_session> rows = resumable_rows(60);
    rows[59].search_available = false;
    // Set while there are no sessions yet; the query has to survive until they arrive and then
    // filter them to r050 to r059.
    search.set_query(u"r05"_s);
    watch.model.set_sessions(resumable_rows(60));
    EXPECT_EQ(search.match_count(), 10);
    EXPECT_TRUE(search.available());

    search.set_page_size(5);
    search.set_page(1);
    // The later return to page 0 proves something only if the page has left 0 first.
    ASSERT_EQ(search.page(), 1);
    QSignalSpy changed(&search, &Corvantic_mobile_session_search::search_changed);
    // One row of 60 without search support is enough to turn search off for the whole list. The
    // page size of 5 is kept, so r000 to r004 are shown.
    watch.model.set_sessions(rows);
    EXPECT_FALSE(search.available());
    EXPECT_TRUE(search.query().isNull());
    EXPECT_EQ(search.page(), 0);
    EXPECT_EQ(search.match_count(), 60);
    EXPECT_EQ(watch.shown_ids(), numbered_ids(0, 5));
    EXPECT_EQ(changed.size(), 1) << "one refresh, run twice inside";
    EXPECT_TRUE(watch.shadow_matches());

    search.set_query(u"r05"_s);
    EXPECT_TRUE(search.query().isNull()) << "typing on such a desktop clears at once";
    EXPECT_EQ(search.match_count(), 60);
}

} // namespace
} // namespace corvantic_mobile
