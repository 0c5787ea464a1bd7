/*
 * Checks what a session model shows and counts once its rows are combined with tables for
 * launchers, providers, repositories and observed output. The parameterised decoration tests fill
 * the tables first, add one session and read one role. The fixture tests change the tables under
 * existing rows and check which rows and roles are signalled. The count tests add one session, if
 * needed with a presentation, and read the three totals. The model comes from a watch object,
 * whose shadow_matches() has to hold after the changes.
 */
#include "mobile/src/corvantic_mobile_session_model.h"
#include "mobile/src/tests/session_model_watch.h"
#include "mobile/src/tests/session_samples.h"

#include <QSignalSpy>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using namespace session_samples;
using Model = Corvantic_mobile_session_model;
using Roles = Model::Roles;
using testing::Session_model_watch;

// The accent is the same for each launcher made here, so it cannot tell two of them apart; name,
// icon key and images can.
Mirrored_launcher launcher(QString const& id, QString const& name, QString const& icon_key = {})
{
    Mirrored_launcher value;
    value.launcher_id = id;
    value.name_display = name;
    value.icon_key = icon_key;
    value.account_accent = QColor(u"#336699"_s);
    return value;
}

// One entry of the observed-output table. The session id ties it to a row, and it may arrive
// before that row exists.
QVariantMap presentation(QString const& session_id, QString const& liveness, bool degraded = false)
{
    return { { u"session_id"_s, session_id }, { u"output_liveness"_s, liveness },
        { u"observation_degraded"_s, degraded } };
}

// The launcher id matches no table entry, so the account id alone is left to decide the icon. The
// part before the colon matters: "claude:me" leads to "anthropic".
Mirrored_session with_account(QString const& account_id)
{
    return changed(live(u"s"_s), [account_id](Mirrored_session& s) {
        s.launcher_id = u"no-such-launcher"_s;
        s.account_id = account_id;
    });
}

// Keeps the launcher that live() assigns, so the package and the launcher compete for the icon and
// the images.
Mirrored_session with_package(QString const& package_id)
{
    return changed(
        live(u"s"_s), [package_id](Mirrored_session& s) { s.provider_package_id = package_id; });
}

// The decorating tables the mirror fills, set before the rows arrive.
using Tables = std::function<void(Model&)>;

// Two launchers with one id. Only the first has an icon key and images, so a lookup that took the
// second would return "Second" and empty values.
void launcher_one(Model& model)
{
    Mirrored_launcher first = launcher(u"launcher-1"_s, u"First"_s, u"terminal"_s);
    first.presentation_light_source = u"data:light"_s;
    first.presentation_dark_source = u"data:dark"_s;
    model.set_launchers({ first, launcher(u"launcher-1"_s, u"Second"_s) });
}

// Fills both sources with different images: "data:light" can only come from the launcher, the
// longer PNG strings only from the provider entry.
void provider_images(Model& model)
{
    launcher_one(model);
    model.set_provider_presentations({ { u"launcher-1"_s, u"com.example.agent"_s, u"Agent"_s,
        u"data:image/png;base64,light"_s, u"data:image/png;base64,dark"_s } });
}

// One session, the tables to fill before it arrives, and the role to read with its expected value.
// An empty tables function means that no table is set.
struct Decoration_case {
    char const* label;
    Mirrored_session session;
    Tables tables;
    int role;
    QVariant value;
};

// googletest finds this overload through the type's namespace and prints the label; without it a
// failing case would show up as raw bytes.
void PrintTo(Decoration_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Session_decoration : public ::testing::TestWithParam<Decoration_case> {
protected:
    Session_model_watch watch;
};

TEST_P(Session_decoration, reads_the_tables_for_the_row)
{
    // Calling an empty std::function throws std::bad_function_call, and the icon and availability
    // cases pass one.
    if (GetParam().tables)
        GetParam().tables(watch.model);
    watch.model.set_sessions({ GetParam().session });
    // QVariant compares the type along with the value, so a colour must come back as a QColor and
    // not as its name.
    EXPECT_EQ(watch.model.index(0).data(GetParam().role), GetParam().value);
    EXPECT_TRUE(watch.shadow_matches());
}

// No tables and an unknown launcher, so the family expected here can only come from the account
// id.
Decoration_case icon(char const* label, QString const& account_id, QString const& family)
{
    return { label, with_account(account_id), {}, Roles::launcher_icon_key, family };
}

// Like icon(), but asks whether there is anything to show at all.
Decoration_case availability(char const* label, QString const& account_id, bool available)
{
    return { label, with_account(account_id), {}, Roles::launcher_presentation_available,
        available };
}

// The family comes from a case-sensitive prefix that includes the colon: "codex:me" gives
// "openai", while "Claude:me" and a bare "claude" give an empty key. "agy" and "antigravity" share
// one family. Finding a family is enough to make an icon available, even without a launcher.
INSTANTIATE_TEST_SUITE_P(Icon_families, Session_decoration,
    ::testing::Values(icon("codex", u"codex:me"_s, u"openai"_s),
        icon("claude", u"claude:me"_s, u"anthropic"_s), icon("kimi", u"kimi:me"_s, u"kimi"_s),
        icon("opencode", u"opencode:me"_s, u"opencode"_s),
        icon("agy", u"agy:me"_s, u"antigravity"_s),
        icon("antigravity", u"antigravity:me"_s, u"antigravity"_s),
        icon("prefixes compare case-sensitively", u"Claude:me"_s, QString()),
        icon("a prefix needs its colon", u"claude"_s, QString()),
        availability("a family makes an icon available", u"claude:me"_s, true),
        availability("no family, no launcher, nothing available", u"Claude:me"_s, false)));

// Without a provider package the launcher supplies the name, accent, icon key and images. With
// one, the provider entry alone decides the icon and the images: if it is missing, they stay empty
// and unavailable, although launcher_one has set an icon key and images for the session's
// launcher.
INSTANTIATE_TEST_SUITE_P(Launchers_and_providers, Session_decoration,
    ::testing::Values(Decoration_case { "of two launchers with one id the first counts",
                          live(u"s"_s), launcher_one, Roles::launcher_name, u"First"_s },
        Decoration_case { "the launcher's accent", live(u"s"_s), launcher_one,
            Roles::account_accent, QColor(u"#336699"_s) },
        Decoration_case { "an invalid accent is transparent", live(u"s"_s),
            [](Model& model) {
                Mirrored_launcher plain = launcher(u"launcher-1"_s, u"Plain"_s);
                // A default QColor is invalid. The role has to turn it into Qt::transparent, a
                // valid colour with zero alpha, which is also what a row without a launcher gets.
                plain.account_accent = QColor();
                model.set_launchers({ plain });
            },
            Roles::account_accent, QColor(Qt::transparent) },
        Decoration_case { "no launcher, no accent", with_account(u"claude:me"_s), launcher_one,
            Roles::account_accent, QColor(Qt::transparent) },
        Decoration_case { "the launcher's icon key", live(u"s"_s), launcher_one,
            Roles::launcher_icon_key, u"terminal"_s },
        Decoration_case { "the launcher's light image", live(u"s"_s), launcher_one,
            Roles::launcher_presentation_light_source, u"data:light"_s },
        Decoration_case { "the launcher's dark image", live(u"s"_s), launcher_one,
            Roles::launcher_presentation_dark_source, u"data:dark"_s },
        Decoration_case { "a launcher with neither image nor icon", live(u"s"_s),
            [](Model& model) { model.set_launchers({ launcher(u"launcher-1"_s, u"Bare"_s) }); },
            Roles::launcher_presentation_available, false },
        Decoration_case { "a provider entry's light image", with_package(u"com.example.agent"_s),
            provider_images, Roles::launcher_presentation_light_source,
            u"data:image/png;base64,light"_s },
        Decoration_case { "a provider entry's dark image", with_package(u"com.example.agent"_s),
            provider_images, Roles::launcher_presentation_dark_source,
            u"data:image/png;base64,dark"_s },
        Decoration_case { "a provider package takes the icon key's place",
            with_package(u"com.example.agent"_s), provider_images, Roles::launcher_icon_key,
            QString() },
        Decoration_case { "a provider entry makes an image available",
            with_package(u"com.example.agent"_s), provider_images,
            Roles::launcher_presentation_available, true },
        Decoration_case { "a missing provider entry makes nothing available, launcher or not",
            with_package(u"com.example.missing"_s), provider_images,
            Roles::launcher_presentation_available, false },
        Decoration_case { "a missing provider entry has no image",
            with_package(u"com.example.missing"_s), provider_images,
            Roles::launcher_presentation_light_source, QString() },
        Decoration_case { "a missing provider entry has no icon key",
            with_package(u"com.example.missing"_s), provider_images, Roles::launcher_icon_key,
            QString() }));

// The badge colour arrives as text and is read as a QColor, with transparent for text that does
// not parse. Observed output shows only for a session without structured facts and with an
// observation that is not degraded; otherwise the role reads "unknown", whatever the table holds.
INSTANTIATE_TEST_SUITE_P(Repositories_and_output, Session_decoration,
    ::testing::Values(Decoration_case { "a badge colour that parses", live(u"s"_s),
                          [](Model& model) {
                              model.set_repository_presentations(
                                  { QVariantMap { { u"repository_id"_s, u"repository-1"_s },
                                      { u"badge_color"_s, u"#ff8800"_s } } });
                          },
                          Roles::repository_badge_color, QColor(u"#ff8800"_s) },
        Decoration_case { "a badge colour that does not parse", live(u"s"_s),
            [](Model& model) {
                model.set_repository_presentations(
                    { QVariantMap { { u"repository_id"_s, u"repository-1"_s },
                        { u"badge_color"_s, u"not a colour"_s } } });
            },
            Roles::repository_badge_color, QColor(Qt::transparent) },
        Decoration_case { "observed output without structured facts", observed(u"s"_s),
            [](Model& model) { model.set_presentations({ presentation(u"s"_s, u"active"_s) }); },
            Roles::output_liveness, u"active"_s },
        Decoration_case { "structured facts hide the observed output", live(u"s"_s),
            [](Model& model) { model.set_presentations({ presentation(u"s"_s, u"active"_s) }); },
            Roles::output_liveness, u"unknown"_s },
        Decoration_case { "degraded observation hides it too", observed(u"s"_s),
            [](Model& model) {
                // The same "active" as in the cases above, but the third argument marks the
                // observation as degraded, and that alone turns the role to "unknown".
                model.set_presentations({ presentation(u"s"_s, u"active"_s, true) });
            },
            Roles::output_liveness, u"unknown"_s },
        Decoration_case { "a presentation without a row waits for its row", observed(u"s"_s),
            [](Model& model) {
                // The table is set while the model has no rows, so nothing changes and the call
                // returns false. The entry must still be kept, because the row added afterwards
                // reads "quiet" from it.
                EXPECT_FALSE(model.set_presentations({ presentation(u"s"_s, u"quiet"_s) }));
            },
            Roles::output_liveness, u"quiet"_s }));

class Session_presentations : public ::testing::Test {
protected:
    // Runs after each test of this fixture, so the shadow is compared with the state the last step
    // left.
    void TearDown() override { EXPECT_TRUE(watch.shadow_matches()); }

    Session_model_watch watch;
    // Bound to the watch above, which therefore has to be declared first.
    Model& model = watch.model;
};

// A new presentation list may signal only if it changes what a row shows. The same goes for the
// summary, which follows the counts.
TEST_F(Session_presentations, signal_only_what_changes_the_rows)
{
    // Structured, confirmed attention makes row 0 count as attention. Rows 1 and 2 have only
    // observed output to go by, so a presentation can change what they show.
    Mirrored_session const attention = changed(live(u"attention"_s), [](Mirrored_session& s) {
        s.attention = true;
        s.attention_evidence = Session_evidence::confirmed;
        s.capability_mode = u"structured"_s;
    });
    model.set_sessions({ attention, observed(u"quiet"_s), observed(u"busy"_s) });
    QSignalSpy data_changed(&model, &Model::dataChanged);
    QSignalSpy summary_changed(&model, &Model::summary_changed);

    QVariantList const active { presentation(u"busy"_s, u"active"_s) };
    EXPECT_TRUE(model.set_presentations(active));
    ASSERT_EQ(data_changed.size(), 1);
    // Only "busy", row 2, gains a presentation, so the signalled range starts and ends at 2. That
    // row now counts as working, and the attention in row 0 stays a count of its own.
    EXPECT_EQ(data_changed.at(0).at(0).toModelIndex().row(), 2);
    EXPECT_EQ(data_changed.at(0).at(1).toModelIndex().row(), 2);
    EXPECT_EQ(data_changed.at(0).at(2).value<QList<int>>(),
        (QList<int> { Roles::output_liveness, Roles::session_status_snapshot }));
    EXPECT_EQ(summary_changed.size(), 1);
    EXPECT_EQ(model.attention_count(), 1);
    EXPECT_EQ(model.working_count(), 1);

    struct Step {
        char const* label;
        QVariantList presentations;
        bool changed;
    };
    // observed_at is a key that the model does not compare, so a list that differs only there
    // counts as equal.
    QVariantMap with_extra = presentation(u"busy"_s, u"active"_s);
    with_extra.insert(u"observed_at"_s, 42);
    // The steps run one after another on the same model, each against the state the one before
    // left. "nobody" has no row, so its entry cannot change one.
    Step const unchanged[] = {
        { "the same list again", active, false },
        { "only another key", { with_extra }, false },
        { "a session without a row", { with_extra, presentation(u"nobody"_s, u"active"_s) },
            false },
    };
    for (Step const& step : unchanged) {
        data_changed.clear();
        summary_changed.clear();
        EXPECT_EQ(model.set_presentations(step.presentations), step.changed) << step.label;
        EXPECT_EQ(data_changed.size(), 0) << step.label;
        EXPECT_EQ(summary_changed.size(), 0) << step.label;
    }

    // Degraded observation drops both counts at once.
    data_changed.clear();
    // One signal spans the first to the last changed row, 0 to 2, although row 1 in between has no
    // presentation before or after. The summary spy was last cleared in the loop above, so its
    // count of 1 belongs to this call.
    EXPECT_TRUE(model.set_presentations({ presentation(u"attention"_s, u"unknown"_s, true),
        presentation(u"busy"_s, u"active"_s, true) }));
    EXPECT_EQ(summary_changed.size(), 1);
    ASSERT_EQ(data_changed.size(), 1);
    EXPECT_EQ(data_changed.at(0).at(0).toModelIndex().row(), 0);
    EXPECT_EQ(data_changed.at(0).at(1).toModelIndex().row(), 2);
    EXPECT_EQ(model.attention_count(), 0);
    EXPECT_EQ(model.working_count(), 0);
    // The snapshot hands out the stored fields side by side: "active" together with the degraded
    // flag. The output_liveness role would read "unknown" for the same row.
    QVariantMap const record = model.index(2).data(Roles::session_status_snapshot).toMap();
    EXPECT_EQ(record.value(u"output_liveness"_s), u"active"_s) << "as stored";
    EXPECT_EQ(record.value(u"observation_degraded"_s), true);
}

// Each table has its own set of roles to announce. The lists are compared unsorted, so the order
// in which the model names the roles counts too.
TEST_F(Session_presentations, launchers_repositories_and_providers_signal_their_roles)
{
    // Only row 1 points to repository-2, which lets the repository step show that the other rows
    // are left alone.
    model.set_sessions({ live(u"a"_s),
        changed(live(u"b"_s), [](Mirrored_session& s) { s.repository_id = u"repository-2"_s; }),
        live(u"c"_s) });
    auto& search = watch.search();
    // No row matches yet. Once the launcher is named "Autopilot", its name becomes part of each
    // row's search text and all three rows match "pilot".
    search.set_query(u"pilot"_s);
    EXPECT_EQ(search.visible_count(), 0);

    QSignalSpy data_changed(&model, &Model::dataChanged);
    // The three rows share launcher-1, so one signal covers rows 0 to 2. search_text has to be
    // among the roles, or a filter on it would not look at the rows again.
    model.set_launchers({ launcher(u"launcher-1"_s, u"Autopilot"_s) });
    ASSERT_EQ(data_changed.size(), 1);
    EXPECT_EQ(data_changed.at(0).at(0).toModelIndex().row(), 0);
    EXPECT_EQ(data_changed.at(0).at(1).toModelIndex().row(), 2);
    EXPECT_EQ(data_changed.at(0).at(2).value<QList<int>>(),
        (QList<int> { Roles::launcher_name, Roles::search_text, Roles::account_accent,
            Roles::launcher_icon_key, Roles::launcher_presentation_available,
            Roles::launcher_presentation_light_source, Roles::launcher_presentation_dark_source }));
    EXPECT_EQ(search.visible_count(), 3) << "the search text holds the launcher's name";
    EXPECT_TRUE(watch.shadow_matches());

    data_changed.clear();
    // An empty table replaces an empty one and is signalled all the same, unlike the repository
    // table below, which is compared first.
    model.set_provider_presentations({});
    ASSERT_EQ(data_changed.size(), 1) << "every call signals";
    EXPECT_EQ(data_changed.at(0).at(2).value<QList<int>>(),
        (QList<int> { Roles::launcher_presentation_available,
            Roles::launcher_presentation_light_source, Roles::launcher_presentation_dark_source }));

    data_changed.clear();
    QSignalSpy summary_changed(&model, &Model::summary_changed);
    QVariantList const colours { QVariantMap {
        { u"repository_id"_s, u"repository-2"_s }, { u"badge_color"_s, u"teal"_s } } };
    // Only the row that uses repository-2 is signalled, so the range is 1 to 1 and not the whole
    // list.
    model.set_repository_presentations(colours);
    ASSERT_EQ(data_changed.size(), 1);
    EXPECT_EQ(data_changed.at(0).at(0).toModelIndex().row(), 1);
    EXPECT_EQ(data_changed.at(0).at(1).toModelIndex().row(), 1);
    EXPECT_EQ(data_changed.at(0).at(2).value<QList<int>>(),
        (QList<int> { Roles::repository_badge_color }));
    // The spy is not cleared before this second call, so a size that stays at 1 means it added
    // nothing. Colours play no part in the counts, so the summary stays silent as well.
    model.set_repository_presentations(colours);
    EXPECT_EQ(data_changed.size(), 1) << "an equal table signals nothing";
    EXPECT_EQ(summary_changed.size(), 0);
}

// One session with the totals it should produce. Each total is 0 or 1, as the model holds a single
// row.
struct Count_case {
    char const* label;
    Mirrored_session session;
    QVariantMap presentation;
    int attention;
    int working;
    int unobserved;
};

void PrintTo(Count_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Session_counts : public ::testing::TestWithParam<Count_case> {
protected:
    Session_model_watch watch;
};

// The presentation comes after the row here, the reverse of the decoration tests, so the counts
// must also follow a later change of the table. An empty map stands for no presentation and skips
// the call.
TEST_P(Session_counts, count_every_row_by_the_first_rule_that_applies)
{
    watch.model.set_sessions({ GetParam().session });
    if (!GetParam().presentation.isEmpty())
        watch.model.set_presentations({ GetParam().presentation });
    EXPECT_EQ(watch.model.attention_count(), GetParam().attention);
    EXPECT_EQ(watch.model.working_count(), GetParam().working);
    EXPECT_EQ(watch.model.unobserved_count(), GetParam().unobserved);
    EXPECT_TRUE(watch.shadow_matches());
}

// A live session with structured facts. In the cases below, that mode is what takes a running
// session out of the unobserved total; phase and evidence then decide whether it is working.
Mirrored_session structured(QString const& id, Session_phase phase, Session_evidence evidence)
{
    return changed(live(id), [phase, evidence](Mirrored_session& s) {
        s.capability_mode = u"structured"_s;
        s.phase = phase;
        s.phase_evidence = evidence;
    });
}

// Attention comes before working: live() alone gives 0, 1, 1, and confirmed attention turns that
// into 1, 0, 1. Unobserved is counted apart from both, so one row can be in two totals. Waiting
// for input or readiness and a degraded observation keep a row out of working but leave it
// unobserved, while pending and closed sessions count nowhere.
INSTANTIATE_TEST_SUITE_P(All, Session_counts,
    ::testing::Values(Count_case { "a terminal that works, unobserved", live(u"s"_s), {}, 0, 1, 1 },
        Count_case { "structured and running without evidence",
            structured(u"s"_s, Session_phase::running, Session_evidence::none), {}, 0, 1, 0 },
        Count_case { "structured and running a task",
            structured(u"s"_s, Session_phase::task_running, Session_evidence::inferred), {}, 0, 1,
            0 },
        Count_case { "evidence of another phase than working",
            structured(u"s"_s, Session_phase::task_pending, Session_evidence::confirmed), {}, 0, 0,
            0 },
        Count_case { "no evidence, output observed active", observed(u"s"_s),
            presentation(u"s"_s, u"active"_s), 0, 1, 1 },
        Count_case { "no evidence, output quiet", observed(u"s"_s),
            presentation(u"s"_s, u"quiet"_s), 0, 0, 1 },
        Count_case { "awaiting input", awaiting_input(u"s"_s), {}, 0, 0, 1 },
        Count_case { "awaiting readiness", ready(u"s"_s), {}, 0, 0, 1 },
        Count_case { "confirmed attention",
            changed(live(u"s"_s),
                [](Mirrored_session& s) {
                    s.attention = true;
                    s.attention_evidence = Session_evidence::confirmed;
                }),
            {}, 1, 0, 1 },
        Count_case { "degraded", live(u"s"_s), presentation(u"s"_s, u"active"_s, true), 0, 0, 1 },
        Count_case { "pending is not running",
            changed(live(u"s"_s),
                [](Mirrored_session& s) { s.lifecycle = Session_lifecycle::pending; }),
            {}, 0, 0, 0 },
        Count_case { "closed", closed(u"s"_s, u"resumable"_s), {}, 0, 0, 0 }));

} // namespace
} // namespace corvantic_mobile
