/*
 * Runs the real sessions page in a Qt Quick view and checks what it shows, sends and saves. A
 * fixture feeds sample sessions to the real session model, publishes model and optional controller
 * to the QML context, then loads a scene in which a plain mirror object stands in for the
 * connection. Tests drive the page by taps, clicks and keys, or change mirror, model and page
 * properties, and then read the items back by object name. The page's outgoing calls gather in one
 * list on the scene's root, in order, so later expectations count on from earlier ones. What
 * follows from input is mostly awaited with a time limit, while property changes are often checked
 * at once.
 */
#include "mobile/src/corvantic_mobile_session_model.h"
#include "mobile/src/tests/session_samples.h"
#include "qml/tests/mobile_qml_test.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>
#include <memory>
#include <vector>

// QtTest's QTRY macros report to QtTest, which no test here reads: wait on the condition with a
// generous bound and fail through the test framework instead.
#define EXPECT_EVENTUALLY(condition)                                                               \
    EXPECT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(condition); }, 20000)) << #condition

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the global namespace
// where QString lives. Moved into the unnamed namespace below, it would no longer be found and
// failed string comparisons would print in a far less readable form.
inline void PrintTo(QString const& value, std::ostream* out)
{
    *out << '"' << value.toStdString() << '"';
}

namespace {

using namespace Qt::StringLiterals;
using namespace corvantic_mobile;
using namespace corvantic_mobile::session_samples;

// The mirror is a plain object over the real session model; it records the page's calls.
QByteArray const page_scene = mobile_scene(R"(
Item {
    width: 480; height: 1000
    property var calls: []
    property alias page: sessions_page
    QtObject {
        id: mirror_stand_in
        objectName: "mirror"
        property var session_model: real_session_model
        property string connection_state: "online"
        property var pending_removals: []
        property var session_action_observations: []
        property var removal_requests_available: true
        property string removal_requests_disabled_reason: ""
        function submit_session_action(action, keys) {
            calls = calls.concat([action + ":" + keys.join(",")])
            return "request-1"
        }
    }
    MobileSessionsPage {
        id: sessions_page
        objectName: "page"
        anchors.fill: parent
        mirror: with_mirror ? mirror_stand_in : null
        onSession_opened: session_id => calls = calls.concat(["open:" + session_id])
        onSelection_requested: (key, group, start) =>
            calls = calls.concat(["select:" + key + ":" + group + ":" + start])
    }
}
)");

// The state map covers the "global" scope only and names just one group: false for resumable means
// open, and the absent non_resumable is left to the page's default, which is folded. Saving
// appends "scope:json" to the saved list and leaves the state alone, so what a test sees after a
// tap comes from the page's own folding and not from an echo of the controller.
QByteArray const controller_scene = R"(
import QtQuick
QtObject {
    property var saved: []
    property var state: ({ resumable: false })
    function session_group_collapse_state(scope) { return scope === "global" ? state : {} }
    function set_session_group_collapse_state(scope, groups) {
        saved = saved.concat([scope + ":" + JSON.stringify(groups)])
    }
}
)";

// Takes its session by value, so the sample passed in stays unchanged. The action key is derived
// from the session id, which lets tests write it out by hand: session "r1" gets "key-r1".
Mirrored_session searchable(Mirrored_session session)
{
    session.search_available = true;
    session.action_target_key = u"key-"_s + session.session_id;
    return session;
}

// One live, two resumable, one non-resumable and one ended session; an empty group on a closed
// session lands under Ended. The section counts in the tests rest on this mix, and the search test
// changes the entry at index 1 (r1), so keep both when adding samples.
QList<Mirrored_session> grouped_sessions()
{
    return { searchable(live(u"a"_s)), searchable(closed(u"r1"_s, u"resumable"_s)),
        searchable(closed(u"r2"_s, u"resumable"_s)),
        searchable(closed(u"n1"_s, u"non_resumable"_s)), searchable(closed(u"e1"_s, u""_s)) };
}

// Owns the model, the view and the optional controller for one test. Member order matters: members
// are destroyed in reverse, so the controller goes before the view whose engine created it, and
// the model goes last, after the QML that is bound to it. The root pointer is not owned here and
// may be null after a failed load, which is why tests assert root() before using the rest.
class Sessions_page {
public:
    // `controller`: whether the context has an application controller keeping the folding.
    explicit Sessions_page(
        QList<Mirrored_session> sessions, bool controller = true, bool with_mirror = true)
    {
        // The sessions and the context properties are in place before the scene loads, because the
        // scene's bindings look these names up when they are first evaluated.
        m_model.set_sessions(std::move(sessions));
        QQmlContext* const context = m_view.engine().rootContext();
        context->setContextProperty(u"real_session_model"_s, &m_model);
        context->setContextProperty(u"with_mirror"_s, with_mirror);
        // Without a controller the context property is not set at all, rather than set to null, so
        // the page has to cope with a name that does not exist.
        if (controller) {
            QQmlComponent component(&m_view.engine());
            component.setData(controller_scene, QUrl(u"qrc:/tests/controller.qml"_s));
            // The caller owns what create() returns, hence the unique_ptr. The context only refers
            // to the object. If the QML fails to compile, create() gives null and the component's
            // error text goes into the failure message.
            m_controller.reset(component.create());
            EXPECT_NE(m_controller, nullptr) << component.errorString().toStdString();
            context->setContextProperty(u"corvantic_mobile_application"_s, m_controller.get());
        }
        m_view.set_dark_mode(true);
        m_root = m_view.load(page_scene);
        // Touches reach only what lies inside the window: make it the scene's size.
        m_view.view().resize(480, 1000);
        // List rows come into being while the scene is laid out, so the first lookups by tests
        // need these frames to have passed.
        if (m_root)
            m_view.wait_for_frames();
    }

    QQuickItem* root() const { return m_root; }
    QQuickItem* page() const { return find_item(m_root, u"page"_s); }
    QObject* mirror() const { return find_object(m_root, u"mirror"_s); }
    // The model behind the list itself. Tests read its page, page_size, query and visible_count by
    // property name to see what the page's controls have done to it.
    QObject* overview() { return m_model.overview_model(); }
    QObject* controller() const { return m_controller.get(); }
    Mobile_qml_view& view() { return m_view; }
    Corvantic_mobile_session_model& model() { return m_model; }
    // Reads the list afresh on each call, so it can sit inside a waited condition. It uses the
    // root unchecked: assert root() first.
    QStringList calls() const { return m_root->property("calls").toStringList(); }

    QQuickItem* item(QString const& name) const { return find_item(m_root, name); }

    // Every instantiated row of the list, keyed by session id.
    QQuickItem* row(QString const& session_id) const
    {
        // Only direct children of the list's content item are searched, and the object name is
        // tested first because that item can hold more than rows. Null means that the list is
        // missing or that no row exists for the session, for example because a search filtered it
        // out.
        QQuickItem* const list = item(u"mobile_sessions_list"_s);
        if (!list)
            return nullptr;
        for (QQuickItem* const child :
            list->property("contentItem").value<QQuickItem*>()->childItems())
            if (child->objectName() == u"mobile_session_row"_s
                && child->property("session_id").toString() == session_id)
                return child;
        return nullptr;
    }

    QQuickItem* card(QString const& session_id) const
    {
        // Null has two causes: the session has no row, or its row is folded and holds no card. A
        // test that means "folded" should also check that row() is not null.
        QQuickItem* const found = row(session_id);
        return found ? find_item(found, u"mobile_session_card"_s) : nullptr;
    }

    QString section_label(QString const& group) const
    {
        // A missing section or label gives an empty string without a failure of its own; the
        // caller's comparison then fails. Group names here are the suffixes of the section object
        // names, such as "live" or "ended".
        QQuickItem* const section = item(u"mobile_sessions_section_"_s + group);
        QQuickItem* const label =
            section ? find_item(section, u"mobile_session_section_label"_s) : nullptr;
        return label ? label->property("text").toString() : QString();
    }

    QString text(QString const& name) const
    {
        // Unlike section_label(), a missing item is recorded as a failure under its name. The
        // check is not fatal, so an empty string is returned and the test goes on.
        QQuickItem* const found = item(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found ? found->property("text").toString() : QString();
    }

private:
    Corvantic_mobile_session_model m_model;
    Mobile_qml_view m_view;
    std::unique_ptr<QObject> m_controller;
    QQuickItem* m_root = nullptr;
};

// Takes the id from the same sample builder that made the session, so expectations hold whatever
// form that builder gives its ids.
QString session_id_of(QString const& id)
{
    return live(id).session_id;
}

TEST(Sessions_page, cuts_the_models_order_into_folding_group_sections)
{
    Sessions_page page(grouped_sessions());
    ASSERT_NE(page.root(), nullptr);
    EXPECT_EQ(page.section_label(u"live"_s), u"Live sessions (1)"_s);
    EXPECT_EQ(page.section_label(u"resumable"_s), u"Resumable sessions (2)"_s);
    EXPECT_EQ(page.section_label(u"non_resumable"_s), u"Non-resumable sessions (1)"_s);
    EXPECT_EQ(page.section_label(u"ended"_s), u"Ended sessions (1)"_s);
    EXPECT_FALSE(page.item(u"mobile_sessions_empty_state"_s)->isVisible());
    EXPECT_TRUE(page.item(u"mobile_sessions_list"_s)->isVisible());

    // The controller's first map: Resumable open, Non-resumable folded to zero-height rows.
    for (QString const& id : { u"a"_s, u"r1"_s, u"r2"_s, u"e1"_s }) {
        SCOPED_TRACE(id.toStdString());
        ASSERT_NE(page.row(id), nullptr);
        EXPECT_NE(page.card(id), nullptr);
    }
    // Folding keeps the row in the list but drops its card and its height. Checking the row first
    // shows that n1 is folded and not simply absent.
    ASSERT_NE(page.row(u"n1"_s), nullptr);
    EXPECT_EQ(page.card(u"n1"_s), nullptr);
    EXPECT_DOUBLE_EQ(page.row(u"n1"_s)->height(), 0.0);

    // Every expanded row but the last carries half a margin after its card.
    EXPECT_DOUBLE_EQ(page.row(u"a"_s)->height(), page.card(u"a"_s)->height() + 6);
    // The folded n1 follows r2, yet r2 keeps its gap of 6, since more rows come after it. Only e1,
    // the last row, has exactly its card's height.
    EXPECT_DOUBLE_EQ(page.row(u"r2"_s)->height(), page.card(u"r2"_s)->height() + 6);
    EXPECT_DOUBLE_EQ(page.row(u"e1"_s)->height(), page.card(u"e1"_s)->height());

    // The pager sits under the Resumable heading only.
    QQuickItem* const pager = page.item(u"mobile_sessions_pager"_s);
    ASSERT_NE(pager, nullptr);
    EXPECT_TRUE(pager->isVisible());
    EXPECT_EQ(find_item(pager, u"mobile_sessions_count_label"_s)->property("text").toString(),
        u"2 sessions"_s);
    QQuickItem* const resumable = page.item(u"mobile_sessions_section_resumable"_s);
    ASSERT_NE(resumable, nullptr);
    // Measured while the pager is still inside the section, so that the comparison after folding
    // shows the heading giving that space back.
    double const open_height = resumable->height();

    // Unfolding Non-resumable makes its card and is saved for the page's scope.
    page.view().tap(find_item(
        page.item(u"mobile_sessions_section_non_resumable"_s), u"mobile_session_section_label"_s));
    EXPECT_EVENTUALLY(page.card(u"n1"_s) != nullptr);
    // The comparison is on exact JSON text, key order included. The saved map holds both foldable
    // groups, not just the tapped one: resumable keeps its false from the controller and
    // non_resumable has just become false.
    EXPECT_EQ(page.controller()->property("saved").toStringList(),
        QStringList { uR"(global:{"resumable":false,"non_resumable":false})"_s });

    // Folding Resumable: the count stays, the pager goes, the rows take nothing.
    page.view().tap(find_item(resumable, u"mobile_session_section_label"_s));
    // The wait on r1 covers the whole fold; r2 belongs to the same group and can be checked
    // directly afterwards.
    EXPECT_EVENTUALLY(page.card(u"r1"_s) == nullptr);
    EXPECT_EQ(page.card(u"r2"_s), nullptr);
    EXPECT_DOUBLE_EQ(page.row(u"r1"_s)->height(), 0.0);
    EXPECT_FALSE(pager->isVisible());
    EXPECT_LT(resumable->height(), open_height);
    EXPECT_EQ(page.section_label(u"resumable"_s), u"Resumable sessions (2)"_s);
    EXPECT_EQ(page.controller()->property("saved").toStringList().size(), 2);

    // Live and ended headings do not fold.
    page.view().tap(
        find_item(page.item(u"mobile_sessions_section_live"_s), u"mobile_session_section_label"_s));
    // Nothing is expected to happen, so there is no condition to wait for. A few frames give a
    // wrong fold or save time to show up before the count is checked to be still 2.
    page.view().wait_for_frames(3);
    EXPECT_NE(page.card(u"a"_s), nullptr);
    EXPECT_EQ(page.controller()->property("saved").toStringList().size(), 2);
}

// With nowhere to read or keep the folding, the page uses its own defaults: both groups closed and
// the pager hidden with the Resumable rows. The tap at the end shows that folding still works
// within the page.
TEST(Sessions_page, without_a_controller_both_foldable_groups_start_folded)
{
    Sessions_page page(grouped_sessions(), false);
    ASSERT_NE(page.root(), nullptr);
    EXPECT_NE(page.card(u"a"_s), nullptr);
    EXPECT_EQ(page.card(u"r1"_s), nullptr);
    EXPECT_EQ(page.card(u"n1"_s), nullptr);
    EXPECT_FALSE(page.item(u"mobile_sessions_pager"_s)->isVisible());
    page.view().tap(find_item(
        page.item(u"mobile_sessions_section_resumable"_s), u"mobile_session_section_label"_s));
    EXPECT_EVENTUALLY(page.card(u"r1"_s) != nullptr);
}

TEST(Sessions_page, pages_the_resumable_sessions_through_the_search_proxy)
{
    QList<Mirrored_session> sessions { searchable(live(u"a"_s)) };
    // 51 is one more than the page size of 50, the smallest number that needs a second page. The
    // live session comes on top and is not part of the paged count.
    for (int i = 0; i < 51; ++i)
        sessions.append(searchable(closed(u"r"_s + QString::number(i), u"resumable"_s)));
    Sessions_page page(sessions);
    ASSERT_NE(page.root(), nullptr);
    // The numbers below depend on this default, so a different page size stops the test here
    // instead of failing in many places.
    ASSERT_EQ(page.overview()->property("page_size").toInt(), 50);
    EXPECT_EQ(page.section_label(u"resumable"_s), u"Resumable sessions (51)"_s);
    QQuickItem* const pager = page.item(u"mobile_sessions_pager"_s);
    ASSERT_NE(pager, nullptr);
    QQuickItem* const position = find_item(pager, u"mobile_sessions_page_position_label"_s);
    QQuickItem* const next = find_item(pager, u"mobile_sessions_next"_s);
    QQuickItem* const previous = find_item(pager, u"mobile_sessions_previous"_s);
    QQuickItem* const stepper = find_item(pager, u"mobile_sessions_page_control"_s);
    ASSERT_TRUE(position && next && previous && stepper);
    EXPECT_TRUE(stepper->isVisible());
    EXPECT_EQ(position->property("text").toString(), u"1\u201350 of 51"_s);
    EXPECT_FALSE(previous->isEnabled());

    page.view().click(next);
    // Pages count from zero in the model. Page 1 starts at 1 * 50 + 1 = 51 and ends at the total,
    // 51, which gives the label "51–51 of 51" and leaves nothing for the next button.
    EXPECT_EVENTUALLY(page.overview()->property("page").toInt() == 1);
    EXPECT_EQ(position->property("text").toString(), u"51\u201351 of 51"_s);
    EXPECT_FALSE(next->isEnabled());
    // Two rows are visible: the 51st resumable session and the live one, which stays on whichever
    // page is shown.
    EXPECT_EQ(page.overview()->property("visible_count").toInt(), 2);
    // The heading still counts every match, not the page's rows.
    EXPECT_EQ(page.section_label(u"resumable"_s), u"Resumable sessions (51)"_s);

    QQuickItem* const combo = find_item(pager, u"mobile_sessions_page_size"_s);
    ASSERT_NE(combo, nullptr);
    // Index 2 is the entry for 50 and the one below it is 100, so a single Down key is enough to
    // change the size. The focus call comes first because key events go to the focused item.
    EXPECT_EQ(combo->property("currentIndex").toInt(), 2);
    combo->forceActiveFocus();
    page.view().key(Qt::Key_Down);
    EXPECT_EVENTUALLY(page.overview()->property("page_size").toInt() == 100);
    // A new page size leads back to the first page. All 51 sessions now fit into 100, so the
    // stepper disappears and the label gives a plain count instead of a range.
    EXPECT_EQ(page.overview()->property("page").toInt(), 0);
    EXPECT_FALSE(stepper->isVisible());
    EXPECT_EQ(find_item(pager, u"mobile_sessions_count_label"_s)->property("text").toString(),
        u"51 sessions"_s);
}

TEST(Sessions_page, searches_through_the_proxy_and_says_when_nothing_matches)
{
    Sessions_page page(grouped_sessions());
    ASSERT_NE(page.root(), nullptr);
    QQuickItem* const field = page.item(u"mobile_resumable_search"_s);
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->isVisible());
    EXPECT_TRUE(field->isEnabled());
    EXPECT_EQ(field->property("placeholderText").toString(), u"Search sessions"_s);
    QQuickItem* const no_match = page.item(u"mobile_sessions_no_matches"_s);
    ASSERT_NE(no_match, nullptr);

    // The click gives the field focus, and the wait makes sure of it before typing; keys sent
    // earlier could be lost.
    page.view().click(field);
    EXPECT_EVENTUALLY(field->hasActiveFocus());
    page.view().type(u"R1"_s);
    // The upper-case query finds the session r1, so case does not matter. The search covers all
    // groups, not just Resumable: the live row "a" disappears as well and one row remains.
    EXPECT_EVENTUALLY(page.overview()->property("query").toString() == u"R1"_s);
    EXPECT_EQ(page.overview()->property("visible_count").toInt(), 1);
    EXPECT_EVENTUALLY(page.row(u"a"_s) == nullptr);
    EXPECT_NE(page.card(u"r1"_s), nullptr);
    EXPECT_FALSE(no_match->isVisible());

    // The field already holds R1, so typing on narrows a search that had a match to one that has
    // none. The list then gives way to the no-match line and not to the empty state, which is for
    // having no sessions at all.
    page.view().type(u"zz"_s);
    EXPECT_EVENTUALLY(page.overview()->property("visible_count").toInt() == 0);
    EXPECT_TRUE(no_match->isVisible());
    EXPECT_EQ(no_match->property("text").toString(), u"No matching sessions"_s);
    EXPECT_FALSE(page.item(u"mobile_sessions_list"_s)->isVisible());
    EXPECT_FALSE(page.item(u"mobile_sessions_empty_state"_s)->isVisible());

    // A query of blanks matches everything and is no search at all.
    page.overview()->setProperty("query", u"   "_s);
    EXPECT_EQ(field->property("text").toString(), u"   "_s);
    EXPECT_FALSE(no_match->isVisible());
    EXPECT_TRUE(page.item(u"mobile_sessions_list"_s)->isVisible());

    // A desktop that cannot search some session disables the field.
    QList<Mirrored_session> sessions = grouped_sessions();
    // Only r1 out of five sessions loses search, and that is enough to disable the field for all
    // of them.
    sessions[1].search_available = false;
    page.model().set_sessions(sessions);
    EXPECT_EVENTUALLY(!field->isEnabled());
    EXPECT_EQ(
        field->property("placeholderText").toString(), u"Search unavailable on this desktop"_s);
}

// A live sample in structured mode, which the model counts as working or showing output.
Mirrored_session structured(QString const& id)
{
    return changed(live(id), [](Mirrored_session& s) { s.capability_mode = u"structured"_s; });
}

// Builds on structured(), but the model counts such a session under attention and not under
// working as well: in the offline case one structured and two of these give 1 and 2.
Mirrored_session needing_attention(QString const& id)
{
    return changed(structured(id), [](Mirrored_session& s) {
        s.attention = true;
        s.attention_evidence = Session_evidence::confirmed;
    });
}

// Starts from the observed() sample, not from live(); with this mode the model counts it as
// unobserved.
Mirrored_session terminal_only(QString const& id)
{
    return changed(
        observed(id), [](Mirrored_session& s) { s.capability_mode = u"terminal_only"_s; });
}

// One row of the summary table. The three counts are what the model must report, and the text is
// what the page must make of them. Keeping both lets a failure show whether the counting or the
// wording is wrong.
struct Summary_case {
    char const* name;
    QList<Mirrored_session> sessions;
    char const* state;
    int working;
    int attention;
    int unobserved;
    char const* text;
};

TEST(Sessions_page, summarises_the_run_and_marks_an_old_picture)
{
    // The offline row shows the full form: the "Last known:" prefix, the singular for 1 and three
    // parts joined by dots. In the other rows the zero attention and unobserved parts are left
    // out, while the working part stays even at 0, with a plural noun.
    std::vector<Summary_case> const cases {
        { "offline",
            { structured(u"w"_s), needing_attention(u"x"_s), needing_attention(u"y"_s),
                terminal_only(u"t"_s) },
            "offline", 1, 2, 1,
            "Last known: 1 session working or showing output \u00b7 2 need attention \u00b7 "
            "1 unobserved" },
        { "idle", { closed(u"c"_s, u"resumable"_s) }, "online", 0, 0, 0,
            "0 sessions working or showing output" },
        { "busy", { structured(u"w1"_s), structured(u"w2"_s) }, "online", 2, 0, 0,
            "2 sessions working or showing output" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // A new page per row, so no sessions or connection state carry over from the row before.
        Sessions_page page(row.sessions);
        ASSERT_NE(page.root(), nullptr);
        // The counts are fatal checks: if the model disagrees, comparing the text would say
        // nothing about the page.
        ASSERT_EQ(page.model().working_count(), row.working);
        ASSERT_EQ(page.model().attention_count(), row.attention);
        ASSERT_EQ(page.model().unobserved_count(), row.unobserved);
        page.mirror()->setProperty("connection_state", QString::fromLatin1(row.state));
        EXPECT_EQ(page.text(u"mobile_sessions_run_summary"_s), QString::fromUtf8(row.text));
    }
}

TEST(Sessions_page, opens_and_selects_through_its_cards)
{
    Sessions_page page(grouped_sessions());
    ASSERT_NE(page.root(), nullptr);
    QQuickItem* const card = page.card(u"a"_s);
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->property("status_current").toBool());
    page.view().tap(card);
    // Compares the whole list, so the tap must have caused exactly one call, an open with the
    // session's id.
    EXPECT_EVENTUALLY(page.calls() == QStringList { u"open:"_s + session_id_of(u"a"_s) });

    // A selection of the resumable group blocks the live card; only exact true selects.
    QString const a_key = u"key-a"_s;
    QString const r1_key = u"key-r1"_s;
    QString const r2_key = u"key-r2"_s;
    QQuickItem* const sessions_page = page.page();
    // From here on the test sets the page's selection properties directly, as a parent would. The
    // keys in both maps are action target keys, not session ids.
    sessions_page->setProperty("selection_group", u"resumable"_s);
    // Each entry tests one rule. r1 is true and becomes selected, r2 holds a string that is truthy
    // but not true and stays unselected, and the live session's key is set although its group
    // differs, so its card has to be blocked all the same.
    sessions_page->setProperty("selected_action_keys",
        QVariantMap { { r1_key, true }, { r2_key, u"yes"_s }, { a_key, true } });
    sessions_page->setProperty(
        "action_states", QVariantMap { { r1_key, QVariantMap { { u"action"_s, u"remove"_s } } } });
    EXPECT_TRUE(card->property("selection_blocked").toBool());
    EXPECT_TRUE(card->property("selection_active").toBool());
    EXPECT_FALSE(page.card(u"r1"_s)->property("selection_blocked").toBool());
    EXPECT_TRUE(page.card(u"r1"_s)->property("selected").toBool());
    EXPECT_FALSE(page.card(u"r2"_s)->property("selected").toBool());
    EXPECT_EQ(page.card(u"r1"_s)->property("action_state").toMap().value(u"action"_s), u"remove"_s);
    // r2 has no entry in action_states, and its card gets an empty map instead of the state of r1.
    EXPECT_TRUE(page.card(u"r2"_s)->property("action_state").toMap().isEmpty());

    // A tap during the selection asks to toggle the card in it.
    page.view().tap(page.card(u"r2"_s));
    EXPECT_EVENTUALLY(page.calls().size() == 2);
    // Only the start of the call is compared, so its last part, the start flag, is left open here.
    // value(1) gives an empty string if the call is missing, which fails the check without reading
    // past the end.
    EXPECT_TRUE(page.calls().value(1).startsWith(u"select:"_s + r2_key + u":resumable:"_s))
        << page.calls().value(1).toStdString();

    page.mirror()->setProperty("connection_state", u"offline"_s);
    // The same card was current while online. Going offline takes that mark away without a reload
    // of the page.
    EXPECT_FALSE(card->property("status_current").toBool());
}

// One recorded action as the mirror would list it, with the title and message the page must word
// from it.
struct Observation_case {
    char const* name;
    QVariantMap record;
    char const* title;
    char const* message;
};

TEST(Sessions_page, words_recorded_actions_and_sends_their_checks)
{
    // Returns a complete record in which the given fields replace the defaults, since insert()
    // overwrites an existing key. A case therefore names only what matters to it. The defaults
    // describe an "end" action with one target, no phase and an enabled check button.
    auto record = [](QVariantMap fields) {
        QVariantMap base { { u"request_id"_s, u"req"_s }, { u"action"_s, u"end"_s },
            { u"targets"_s, QVariantList { QVariantMap { { u"title"_s, u"T"_s } } } },
            { u"checking"_s, false }, { u"phase"_s, u""_s }, { u"uncertain"_s, false },
            { u"acknowledged"_s, false }, { u"admission_released"_s, true },
            { u"message"_s, u""_s }, { u"check_enabled"_s, true },
            { u"acknowledge_enabled"_s, false } };
        for (auto it = fields.cbegin(); it != fields.cend(); ++it)
            base.insert(it.key(), it.value());
        return base;
    };
    // The second target has no title, so its place in the joined list is taken by "Recorded
    // session".
    QVariantList const two_targets { QVariantMap { { u"title"_s, u"T"_s } }, QVariantMap {} };
    // The rows fix which field wins. Checking overrides the accepted phase; completed reads as
    // confirmed unless uncertain is set; an unreleased admission gives the blocked wording once
    // acknowledged. An unfamiliar action falls back to "Session action", an empty phase to the
    // unknown outcome, and the record's own message is added at the end.
    std::vector<Observation_case> const cases {
        { "checking", record({ { u"checking"_s, true }, { u"phase"_s, u"accepted"_s } }), "End: T",
            "Checking status\u2026" },
        { "accepted", record({ { u"phase"_s, u"accepted"_s }, { u"action"_s, u"resume"_s } }),
            "Resume: T", "The desktop still reports this action pending." },
        { "confirmed",
            record({ { u"phase"_s, u"completed"_s }, { u"action"_s, u"close_remember"_s } }),
            "Close and remember: T", "The desktop confirmed this action's result." },
        { "uncertain",
            record({ { u"phase"_s, u"completed"_s }, { u"uncertain"_s, true },
                { u"acknowledged"_s, true }, { u"action"_s, u"close_forget"_s } }),
            "Close and forget: T",
            "The desktop finished reporting this action. Some outcomes remain unknown. "
            "Acknowledged." },
        { "rejected",
            record({ { u"phase"_s, u"rejected"_s }, { u"action"_s, u"remove"_s },
                { u"targets"_s, two_targets } }),
            "Remove: T, Recorded session", "The desktop rejected this action." },
        { "unknown", record({ { u"action"_s, u"reboot"_s }, { u"message"_s, u"M"_s } }),
            "Session action: T", "Outcome unknown. This action was not retried. M" },
        { "blocked",
            record({ { u"acknowledged"_s, true }, { u"admission_released"_s, false },
                { u"message"_s, u"M"_s } }),
            "End: T",
            "Acknowledged. Its outcome remains unknown. Other actions remain blocked until "
            "authority can be verified. M" },
    };
    Sessions_page page(grouped_sessions());
    ASSERT_NE(page.root(), nullptr);
    QQuickItem* const list = page.item(u"mobile_session_action_observations"_s);
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->isVisible());
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // The same page serves all cases, with a one-entry list replacing the previous one. The
        // frames after it let the entry's items be built before they are looked up by name.
        page.mirror()->setProperty("session_action_observations", QVariantList { row.record });
        page.view().wait_for_frames();
        EXPECT_TRUE(list->isVisible());
        EXPECT_EQ(
            page.text(u"mobile_session_action_observation_title"_s), QString::fromUtf8(row.title));
        EXPECT_EQ(page.text(u"mobile_session_action_observation_message"_s),
            QString::fromUtf8(row.message));
    }

    page.mirror()->setProperty("session_action_observations",
        QVariantList {
            record({ { u"request_id"_s, u"req-9"_s }, { u"acknowledge_enabled"_s, true } }) });
    page.view().wait_for_frames();
    QQuickItem* const check = page.item(u"mobile_session_action_check"_s);
    QQuickItem* const acknowledge = page.item(u"mobile_session_action_acknowledge"_s);
    ASSERT_TRUE(check && acknowledge);
    EXPECT_GE(check->height(), 48.0);
    page.view().click(check);
    // The request id travels as the only key, so the scene records "check_action_status:req-9".
    EXPECT_EVENTUALLY(page.calls() == QStringList { u"check_action_status:req-9"_s });
    page.view().click(acknowledge);
    EXPECT_EVENTUALLY(page.calls().size() == 2);
    EXPECT_EQ(page.calls().value(1), u"acknowledge_action:req-9"_s);

    // A disabled check sends nothing.
    page.mirror()->setProperty(
        "session_action_observations", QVariantList { record({ { u"check_enabled"_s, false } }) });
    page.view().wait_for_frames();
    // Looked up again because replacing the list may have replaced its items too; the earlier
    // pointer must not be used after that.
    QQuickItem* const disabled = page.item(u"mobile_session_action_check"_s);
    ASSERT_NE(disabled, nullptr);
    EXPECT_FALSE(disabled->isEnabled());
    page.view().click(disabled);
    page.view().wait_for_frames(3);
    // Still the two calls from the buttons above, so the click on the disabled button added none.
    EXPECT_EQ(page.calls().size(), 2);
}

// Queued and no longer queued removals differ only in the button's wording. Both buttons send
// revoke_removal with the target key, and an empty title is shown as "Recorded session".
TEST(Sessions_page, lists_pending_removals_and_revokes_them)
{
    Sessions_page page(grouped_sessions());
    ASSERT_NE(page.root(), nullptr);
    QQuickItem* const list = page.item(u"mobile_pending_removals"_s);
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->isVisible());
    struct Removal_case {
        bool queued;
        char const* button;
    };
    for (Removal_case const row :
        { Removal_case { true, "Cancel removal" }, Removal_case { false, "Stop tracking" } }) {
        SCOPED_TRACE(row.button);
        page.mirror()->setProperty("pending_removals",
            QVariantList { QVariantMap { { u"title"_s, u""_s }, { u"message"_s, u"Queued."_s },
                { u"queued"_s, row.queued }, { u"cancel_enabled"_s, true },
                { u"target_key"_s, u"key-7"_s } } });
        page.view().wait_for_frames();
        EXPECT_TRUE(list->isVisible());
        EXPECT_EQ(page.text(u"mobile_pending_removal_title"_s), u"Recorded session"_s);
        EXPECT_EQ(page.text(u"mobile_pending_removal_message"_s), u"Queued."_s);
        QQuickItem* const cancel = page.item(u"mobile_pending_removal_cancel"_s);
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(cancel->property("text").toString(), QString::fromUtf8(row.button));
        // Calls from the first round stay in the list, so the new one is found by position: index
        // 0 in the first round, index 1 in the second.
        qsizetype const before = page.calls().size();
        page.view().click(cancel);
        EXPECT_EVENTUALLY(page.calls().size() == before + 1);
        EXPECT_EQ(page.calls().value(before), u"revoke_removal:key-7"_s);
    }

    // A removal store that cannot be used says why.
    QQuickItem* const status = page.item(u"mobile_removal_requests_status"_s);
    // The reason line stays hidden while removal requests are available, and appears with the
    // mirror's text once they are not.
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(status->isVisible());
    page.mirror()->setProperty("removal_requests_available", false);
    page.mirror()->setProperty(
        "removal_requests_disabled_reason", u"Clearing saved removal requests."_s);
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->property("text").toString(), u"Clearing saved removal requests."_s);
}

// Two separate scopes, so the first page is gone before the second is built. The first has a
// mirror but no sessions, the second has sessions but no mirror.
TEST(Sessions_page, shows_the_empty_state_without_sessions_or_mirror)
{
    {
        Sessions_page page({});
        ASSERT_NE(page.root(), nullptr);
        QQuickItem* const empty = page.item(u"mobile_sessions_empty_state"_s);
        ASSERT_NE(empty, nullptr);
        EXPECT_TRUE(empty->isVisible());
        EXPECT_EQ(empty->property("title").toString(), u"No sessions"_s);
        EXPECT_EQ(empty->property("detail").toString(),
            u"The connected desktop has no sessions to show."_s);
        EXPECT_FALSE(page.item(u"mobile_sessions_list"_s)->isVisible());
        EXPECT_FALSE(page.item(u"mobile_resumable_search"_s)->isVisible());
        // The same empty state is worded by connection: online it speaks of a desktop without
        // sessions, revoked it asks for a new pairing.
        page.mirror()->setProperty("connection_state", u"revoked"_s);
        EXPECT_EQ(empty->property("title").toString(), u"Pairing revoked"_s);
        EXPECT_EQ(
            empty->property("detail").toString(), u"Pair this companion again to view sessions."_s);
        // A pending removal keeps the control block above the empty state.
        page.mirror()->setProperty("pending_removals",
            QVariantList { QVariantMap { { u"title"_s, u"Gone"_s }, { u"queued"_s, true } } });
        page.view().wait_for_frames();
        QQuickItem* const removals = page.item(u"mobile_pending_removals"_s);
        ASSERT_NE(removals, nullptr);
        EXPECT_TRUE(removals->isVisible());
        // The lower edge of the removals block is mapped into the page's coordinates first,
        // because the block may be nested and its own y would be relative to its parent.
        EXPECT_GE(empty->y(), removals->mapToItem(page.page(), QPointF(0, removals->height())).y());
    }
    {
        // The model still holds five sessions here. Without a mirror the page nevertheless hides
        // the list and the search field and shows the welcome form of the empty state.
        Sessions_page page(grouped_sessions(), true, false);
        ASSERT_NE(page.root(), nullptr);
        QQuickItem* const empty = page.item(u"mobile_sessions_empty_state"_s);
        ASSERT_NE(empty, nullptr);
        EXPECT_TRUE(empty->isVisible());
        EXPECT_TRUE(empty->property("welcome").toBool());
        EXPECT_FALSE(page.item(u"mobile_resumable_search"_s)->isVisible());
        EXPECT_FALSE(page.item(u"mobile_sessions_list"_s)->isVisible());
    }
}

} // namespace
