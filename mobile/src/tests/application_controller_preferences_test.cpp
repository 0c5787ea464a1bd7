// The application controller's terminal appearance, keyboard and collapse preferences, kept in a
// real settings file and read back by a new controller.
#include "kzr_terminal/internal/terminal_color_state.h"
#include "kzr_terminal/terminal_color_schemes.h"
#include "kzr_terminal/terminal_fonts.h"
#include "mobile/src/corvantic_mobile_application_controller.h"
#include "mobile/src/tests/application_controller_test_scope.h"

#include <QColor>
#include <QFontDatabase>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <limits>
#include <memory>

namespace corvantic_mobile {
namespace {

using namespace Qt::Literals::StringLiterals;
using Controller = Corvantic_mobile_application_controller;

// Drives a real controller against a settings file in a temporary folder and checks what it keeps,
// clamps, refuses and announces. Some tests put keys in the file first and then construct a
// controller to read them; others call setters and then compare getters, signal counts and the raw
// stored keys, so memory and file are judged apart. Where a second controller is made, it stands
// for the next start of the application. The two static helpers give the default colour scheme and
// a different one from the renderer's own list, so no test is tied to a scheme's name.
class Application_controller_preferences : public testing::Application_controller_test {
protected:
    static QString default_scheme()
    {
        return kzr_terminal::terminal_canvas_default_color_scheme_name();
    }
    // A scheme other than the default, for choices that must be seen to change.
    static QString other_scheme()
    {
        // Takes the first listed name that differs. Tests call this several times and compare the
        // results, so the pick has to be the same at each call.
        for (QString const& name : kzr_terminal::terminal_canvas_color_scheme_names()) {
            if (name != default_scheme())
                return name;
        }
        // Reached only when the list offers nothing besides the default. Callers do not check for
        // the empty name, so these tests need at least two schemes.
        return {};
    }
};

TEST_F(Application_controller_preferences, a_first_start_has_the_defaults)
{
    // The fixture has just pointed QSettings at a new folder, so there is nothing to read and the
    // getters below answer with their built-in defaults.
    Controller const controller;
    EXPECT_FALSE(controller.connection_diagnostics_available());
    EXPECT_EQ(controller.terminal_font_size(), 13.0);
    EXPECT_EQ(controller.terminal_color_scheme(), default_scheme());
    // The whole list is compared, so the controller has to offer the renderer's names in the
    // renderer's order, with none added or dropped.
    EXPECT_EQ(
        controller.terminal_color_schemes(), kzr_terminal::terminal_canvas_color_scheme_names());
    EXPECT_EQ(controller.terminal_keyboard_mode(), u"automatic"_s);
    // Automatic mode takes its layout from what the keyboard offers. Nothing has been configured
    // here, so there is neither a current nor a last layout.
    EXPECT_TRUE(controller.terminal_keyboard_layout().isEmpty());
    EXPECT_TRUE(controller.last_terminal_keyboard_layout().isEmpty());
    EXPECT_FALSE(controller.use_system_keyboard());
    EXPECT_FALSE(controller.keep_keyboard_hidden());
    EXPECT_FALSE(controller.notify_on_agent_attention());
    EXPECT_EQ(controller.completion_alert_minimum_minutes(), 10);
    EXPECT_TRUE(controller.session_notification_preferences().isEmpty());
    EXPECT_TRUE(controller.notification_target().isEmpty());
    EXPECT_TRUE(controller.push_notification_status().isEmpty());
    EXPECT_TRUE(controller.push_device_token().isEmpty());
    EXPECT_TRUE(controller.system_notification_authorization_known());

    // The shipped face is registered, so it is offered and chosen.
    QStringList const families = controller.terminal_font_families();
    EXPECT_TRUE(families.contains(kzr_terminal::default_monospace_font_family()));
    EXPECT_EQ(controller.terminal_font_family(), kzr_terminal::default_monospace_font_family());
    // The platform's own fixed-width font has to be on offer too, whatever it is called on the
    // machine that runs the test.
    EXPECT_TRUE(families.contains(QFontDatabase::systemFont(QFontDatabase::FixedFont).family()));
    // Neighbours must be in order without regard to letter case; names that compare equal pass.
    // Starting at 1 keeps i - 1 in range, and an empty list skips the loop.
    for (qsizetype i = 1; i < families.size(); ++i)
        EXPECT_LE(families[i - 1].compare(families[i], Qt::CaseInsensitive), 0)
            << families[i].toStdString();

    // A known scope starts with one entry, resumable set to false, while an unknown scope answers
    // with an empty map. The two can therefore be told apart.
    QVariantMap const closed { { u"resumable"_s, false } };
    EXPECT_EQ(controller.session_group_collapse_state(u"global"_s), closed);
    EXPECT_EQ(controller.session_group_collapse_state(u"repository"_s), closed);
    EXPECT_TRUE(controller.session_group_collapse_state(u"other"_s).isEmpty());
    // Reading wrote nothing.
    EXPECT_TRUE(QSettings().allKeys().isEmpty());
}

TEST_F(Application_controller_preferences, choices_are_kept_across_a_new_controller)
{
    // Stays empty when the machine offers a single family. The checks of the family are then left
    // out, as there is nothing else to choose.
    QString family;
    {
        // The inner scope destroys this controller before the file is examined and before the
        // second one is made, so the second starts without these values and has to take them from
        // the settings.
        Controller controller;
        // There is no break, so the last family that differs from the current one is taken.
        for (QString const& candidate : controller.terminal_font_families()) {
            if (candidate != controller.terminal_font_family())
                family = candidate;
        }
        if (!family.isEmpty())
            controller.set_terminal_font_family(family);
        // 20.5 lies within the range and has a fraction, so rounding to a whole number on the way
        // to the file or back would show.
        controller.set_terminal_font_size(20.5);
        controller.set_terminal_color_scheme(other_scheme());
        // The layouts are offered before one is chosen, because a mode that names a layout not on
        // offer is refused, as the keyboard mode test below shows.
        controller.configure_terminal_keyboard({ u"us"_s, u"de"_s }, u"us"_s);
        controller.set_terminal_keyboard_mode(u"layout:de"_s);
        controller.set_use_system_keyboard(true);
        controller.set_keep_keyboard_hidden(true);
        controller.set_notify_on_agent_attention(true);
        controller.set_completion_alert_minimum_minutes(45);
    }
    // The file's bytes are checked besides the getters because two controllers would agree on a
    // renamed key just as well. A rename would lose the choices already stored on a device, and
    // only this text shows it.
    QByteArray const text = settings_file_text();
    EXPECT_TRUE(text.contains("font_size=20.5")) << text.toStdString();
    EXPECT_TRUE(text.contains("keyboard_mode=layout:de")) << text.toStdString();
    EXPECT_TRUE(text.contains("completion_minimum_minutes=45")) << text.toStdString();

    // No layouts are configured for this controller, so the stored layout mode stands as read; it
    // is checked once the keyboard says what it offers.
    Controller const again;
    if (!family.isEmpty()) {
        EXPECT_EQ(again.terminal_font_family(), family);
    }
    EXPECT_EQ(again.terminal_font_size(), 20.5);
    EXPECT_EQ(again.terminal_color_scheme(), other_scheme());
    EXPECT_EQ(again.terminal_keyboard_mode(), u"layout:de"_s);
    // Choosing layout:de also recorded de as the last layout, under a key of its own, so it comes
    // back independently of the mode.
    EXPECT_EQ(again.last_terminal_keyboard_layout(), u"de"_s);
    EXPECT_TRUE(again.use_system_keyboard());
    EXPECT_TRUE(again.keep_keyboard_hidden());
    EXPECT_TRUE(again.notify_on_agent_attention());
    EXPECT_EQ(again.completion_alert_minimum_minutes(), 45);
    // The collapse states are not kept.
    EXPECT_EQ(again.session_group_collapse_state(u"global"_s),
        (QVariantMap { { u"resumable"_s, false } }));
}

TEST_F(Application_controller_preferences, stored_values_are_read_with_defaults_and_limits)
{
    // One stored value and what a getter makes of it. `read` picks the getter and wraps its answer
    // in a QVariant, so sizes, names and minutes share one table and one comparison.
    struct Case {
        char const* name;
        QString key;
        QVariant value;
        std::function<QVariant(Controller const&)> read;
        QVariant expected;
    };
    auto const size = [](Controller const& c) -> QVariant { return c.terminal_font_size(); };
    auto const scheme = [](Controller const& c) -> QVariant { return c.terminal_color_scheme(); };
    auto const minutes = [](Controller const& c) -> QVariant {
        return c.completion_alert_minimum_minutes();
    };
    auto const family = [](Controller const& c) -> QVariant { return c.terminal_font_family(); };
    // The one fallback for both a blank family and a family that is no longer installed.
    QString const renderer_family = kzr_terminal::default_monospace_font_family();
    // Finite sizes are clamped to 6 to 72, so 5.5 gives 6 and 72.5 gives 72. Text gives 6 too,
    // which is what a failed conversion to 0 clamps to, while infinity and NaN give the default
    // 13. Minutes are not clamped: 0 to 1440 are taken as they are, and 1441, -1, 12.5 or text
    // give the default 10. A scheme name has to match exactly, letter case included.
    Case const cases[] = {
        { "size below the range", u"appearance/font_size"_s, 5.5, size, 6.0 },
        { "size above the range", u"appearance/font_size"_s, 72.5, size, 72.0 },
        { "size within the range", u"appearance/font_size"_s, 17.25, size, 17.25 },
        { "size that is no number", u"appearance/font_size"_s, u"large"_s, size, 6.0 },
        { "infinite size", u"appearance/font_size"_s, std::numeric_limits<double>::infinity(), size,
            13.0 },
        { "size that is not a number", u"appearance/font_size"_s,
            std::numeric_limits<double>::quiet_NaN(), size, 13.0 },
        { "scheme in another letter case", u"appearance/color_scheme"_s, other_scheme().toUpper(),
            scheme, default_scheme() },
        { "unknown scheme", u"appearance/color_scheme"_s, u"No such scheme"_s, scheme,
            default_scheme() },
        { "known scheme", u"appearance/color_scheme"_s, other_scheme(), scheme, other_scheme() },
        { "blank family", u"appearance/font_family"_s, u"  \t"_s, family, renderer_family },
        { "family no longer installed", u"appearance/font_family"_s, u"Uninstalled Mono Family"_s,
            family, renderer_family },
        { "minutes at the top", u"notifications/completion_minimum_minutes"_s, 1440, minutes,
            1440 },
        { "minutes at zero", u"notifications/completion_minimum_minutes"_s, 0, minutes, 0 },
        { "minutes above the range", u"notifications/completion_minimum_minutes"_s, 1441, minutes,
            10 },
        { "negative minutes", u"notifications/completion_minimum_minutes"_s, -1, minutes, 10 },
        { "fractional minutes", u"notifications/completion_minimum_minutes"_s, u"12.5"_s, minutes,
            10 },
        { "minutes that are no number", u"notifications/completion_minimum_minutes"_s, u"soon"_s,
            minutes, 10 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the key of the row before, so the controller made below meets just the one value
        // under test. The store has to come before the construction that reads it.
        QSettings().clear();
        store(c.key, c.value);
        Controller const controller;
        EXPECT_EQ(c.read(controller), c.expected);
        // What was replaced in memory is not written back.
        EXPECT_EQ(stored(c.key).toString(), c.value.toString());
    }
}

TEST_F(Application_controller_preferences, a_missing_family_is_kept_in_the_settings)
{
    store(u"appearance/font_family"_s, u"Uninstalled Mono Family"_s);
    Controller controller;
    // Saving the size writes the family key as well, which is the moment the fallback could
    // replace the stored name. The user's name has to survive in the file while the fallback is
    // what the getter reports.
    controller.set_terminal_font_size(15);
    EXPECT_EQ(stored(u"appearance/font_family"_s).toString(), u"Uninstalled Mono Family"_s);
    EXPECT_EQ(controller.terminal_font_family(), kzr_terminal::default_monospace_font_family());
}

TEST_F(Application_controller_preferences, appearance_setters_change_and_save_only_real_changes)
{
    Controller controller;
    QSignalSpy changed(&controller, &Controller::terminal_appearance_changed);

    // The second call brings the size already kept, so the two calls together raise one signal.
    controller.set_terminal_font_size(14);
    controller.set_terminal_font_size(14);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(stored(u"appearance/font_size"_s).toDouble(), 14.0);
    // The save writes all three keys at once.
    EXPECT_EQ(stored(u"appearance/color_scheme"_s).toString(), default_scheme());
    // No family was chosen here, so the one in use is written. A stored family that is missing
    // keeps its own name instead, as the test above shows.
    EXPECT_EQ(stored(u"appearance/font_family"_s).toString(), controller.terminal_font_family());

    // `signals_after` is a running total, so the rows depend on their order and on the 14 set
    // above.
    struct Size_case {
        double given;
        double kept;
        int signals_after;
    };
    // Infinity and NaN leave 14 in place, unlike the same values read from the file, which give
    // the default. 100 becomes 72 and signals, 80 becomes the same 72 and does not, and 1 becomes
    // 6 and signals, so the total runs 1, 1, 2, 2, 3.
    Size_case const sizes[] = {
        { std::numeric_limits<double>::infinity(), 14, 1 },
        { std::numeric_limits<double>::quiet_NaN(), 14, 1 },
        { 100, 72, 2 },
        { 80, 72, 2 }, // clamps to the size already kept
        { 1, 6, 3 },
    };
    for (Size_case const& c : sizes) {
        SCOPED_TRACE(c.given);
        controller.set_terminal_font_size(c.given);
        EXPECT_EQ(controller.terminal_font_size(), c.kept);
        EXPECT_EQ(changed.count(), c.signals_after);
    }

    // The next five calls must all come to nothing: a scheme in the wrong letter case, an unknown
    // one, the one in use, a missing family and the family in use. The first needs a scheme name
    // with a capital letter in it, as an all-lowercase name would match. One count after all five
    // is enough because the expected total is 0.
    changed.clear();
    controller.set_terminal_color_scheme(other_scheme().toLower());
    controller.set_terminal_color_scheme(u"No such scheme"_s);
    controller.set_terminal_color_scheme(default_scheme());
    controller.set_terminal_font_family(u"Uninstalled Mono Family"_s);
    controller.set_terminal_font_family(controller.terminal_font_family());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(controller.terminal_color_scheme(), default_scheme());
    // An exact name still gets through, which shows that the silence above came from the values
    // given and not from a setter that does nothing.
    controller.set_terminal_color_scheme(other_scheme());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(stored(u"appearance/color_scheme"_s).toString(), other_scheme());
}

TEST_F(Application_controller_preferences, a_scheme_preview_finds_the_name_in_any_case)
{
    Controller const controller;
    // An unknown name gives an empty map and not the default scheme's colours, so the caller can
    // tell that there is nothing to show.
    EXPECT_TRUE(controller.terminal_color_scheme_preview(u"No such scheme"_s).isEmpty());
    QString const name = other_scheme();
    // The expected colours come from the renderer's own table, so the test follows a change of a
    // scheme's colours without an edit.
    auto const* const scheme = kzr_terminal::internal::find_color_scheme(name);
    ASSERT_NE(scheme, nullptr);
    // Upper case is accepted here, although the setter and the stored value both demand the exact
    // name.
    QVariantMap const preview = controller.terminal_color_scheme_preview(name.toUpper());
    ASSERT_EQ(preview.size(), 3);
    // fromRgba keeps the alpha part of the table's number. QColor compares alpha as well, so a
    // preview that dropped it would not be equal for a translucent colour.
    EXPECT_EQ(preview.value(u"background"_s).value<QColor>(), QColor::fromRgba(scheme->background));
    EXPECT_EQ(preview.value(u"foreground"_s).value<QColor>(), QColor::fromRgba(scheme->foreground));
    QVariantList const ansi = preview.value(u"ansi"_s).toList();
    // A wrong count ends the test here, before the loop indexes sixteen entries of the list.
    ASSERT_EQ(ansi.size(), 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(ansi[i].value<QColor>(), QColor::fromRgba(scheme->ansi[static_cast<size_t>(i)]))
            << i;
}

TEST_F(Application_controller_preferences, keyboard_modes_follow_the_offered_layouts)
{
    store(u"terminal/keyboard_mode"_s, u"layout:fr"_s);
    store(u"terminal/last_keyboard_layout"_s, u"fr"_s);
    // Nothing has been offered yet to check the stored layout against, so the controller takes
    // layout:fr as it stands.
    Controller controller;
    QSignalSpy changed(&controller, &Controller::terminal_keyboard_changed);
    EXPECT_EQ(controller.terminal_keyboard_mode(), u"layout:fr"_s);

    // A layout the keyboard does not offer falls back to automatic in memory only, and the last
    // layout moves to the automatic one, here "us" since none was named.
    controller.configure_terminal_keyboard({ u"us"_s, u"de"_s }, QString());
    // Mode, layout and last layout have all changed, yet one configuration raises one signal.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(controller.terminal_keyboard_mode(), u"automatic"_s);
    EXPECT_EQ(controller.terminal_keyboard_layout(), u"us"_s);
    EXPECT_EQ(controller.last_terminal_keyboard_layout(), u"us"_s);
    // The two keys part ways here: the fallback of the mode is not saved, so the file still says
    // layout:fr, while the new last layout is written.
    EXPECT_EQ(stored(u"terminal/keyboard_mode"_s).toString(), u"layout:fr"_s);
    EXPECT_EQ(stored(u"terminal/last_keyboard_layout"_s).toString(), u"us"_s);

    // Offering it again does not bring it back.
    controller.configure_terminal_keyboard({ u"us"_s, u"fr"_s }, u"fr"_s);
    // The file still names fr, but the mode in memory decides, and that is automatic. The layout
    // is fr merely because it is now the keyboard's automatic one.
    EXPECT_EQ(controller.terminal_keyboard_mode(), u"automatic"_s);
    EXPECT_EQ(controller.terminal_keyboard_layout(), u"fr"_s);

    // `stored_mode` tells a refusal from an acceptance where the mode in memory is automatic
    // either way: a refused mode leaves the old layout:fr in the file, an accepted one overwrites
    // it.
    struct Mode_case {
        QString mode;
        QString expected_mode;
        QString stored_mode;
    };
    Mode_case const modes[] = {
        { u"layout:de"_s, u"automatic"_s, u"layout:fr"_s }, // not offered now
        { u"Layout:us"_s, u"automatic"_s, u"layout:fr"_s }, // prefix of another case
        { u"manual"_s, u"automatic"_s, u"layout:fr"_s },
        { u"automatic"_s, u"automatic"_s, u"automatic"_s }, // accepted, so written, no signal
        { u"layout:us"_s, u"layout:us"_s, u"layout:us"_s },
    };
    changed.clear();
    for (Mode_case const& c : modes) {
        SCOPED_TRACE(c.mode.toStdString());
        controller.set_terminal_keyboard_mode(c.mode);
        EXPECT_EQ(controller.terminal_keyboard_mode(), c.expected_mode);
        EXPECT_EQ(stored(u"terminal/keyboard_mode"_s).toString(), c.stored_mode);
    }
    // One signal for the whole table, since the last row is the one that changes the mode.
    EXPECT_EQ(changed.count(), 1);
    // The chosen layout sets the last one, so it is us although the keyboard's automatic layout is
    // fr.
    EXPECT_EQ(controller.last_terminal_keyboard_layout(), u"us"_s);

    // The chosen layout goes away: the effective layout is empty, and a last layout no longer
    // offered is cleared.
    controller.configure_terminal_keyboard({ u"de"_s }, u"de"_s);
    // layout:us was chosen and just de is left, so the mode falls back to automatic and the last
    // layout moves from us to de.
    EXPECT_EQ(controller.terminal_keyboard_mode(), u"automatic"_s);
    EXPECT_EQ(controller.last_terminal_keyboard_layout(), u"de"_s);
    controller.set_terminal_keyboard_mode(u"layout:de"_s);
    // The same step once more, now with de chosen and then withdrawn. The effective layout has to
    // be the new automatic one, it.
    controller.configure_terminal_keyboard({ u"it"_s }, u"it"_s);
    EXPECT_EQ(controller.terminal_keyboard_layout(), u"it"_s);
}

TEST_F(Application_controller_preferences, an_empty_effective_layout_clears_a_layout_gone_away)
{
    store(u"terminal/keyboard_mode"_s, u"layout:fr"_s);
    store(u"terminal/last_keyboard_layout"_s, u"fr"_s);
    Controller controller;
    EXPECT_EQ(controller.last_terminal_keyboard_layout(), u"fr"_s);
    // Before the keyboard offers any layout, automatic mode has no layout, and "fr" is no longer
    // offered.
    controller.set_terminal_keyboard_mode(u"automatic"_s);
    EXPECT_TRUE(controller.terminal_keyboard_layout().isEmpty());
    EXPECT_TRUE(controller.last_terminal_keyboard_layout().isEmpty());
    // Clearing is a write of an empty text and not a removal, so the key is still there.
    EXPECT_TRUE(stored_contains(u"terminal/last_keyboard_layout"_s));
    EXPECT_TRUE(stored(u"terminal/last_keyboard_layout"_s).toString().isEmpty());
}

TEST_F(Application_controller_preferences, keyboard_switches_save_and_signal_real_changes)
{
    Controller controller;
    QSignalSpy keyboard(&controller, &Controller::terminal_keyboard_changed);
    QSignalSpy hidden(&controller, &Controller::keep_keyboard_hidden_changed);
    // Both switches are off by default, so these calls change nothing: they raise no signal and
    // leave no key behind.
    controller.set_use_system_keyboard(false);
    controller.set_keep_keyboard_hidden(false);
    EXPECT_EQ(keyboard.count() + hidden.count(), 0);
    EXPECT_FALSE(stored_contains(u"terminal/use_system_keyboard"_s));

    controller.set_use_system_keyboard(true);
    controller.set_keep_keyboard_hidden(true);
    // Each switch raises a signal of its own, so one count of 1 in each spy shows that neither
    // call raised the other's.
    EXPECT_EQ(keyboard.count(), 1);
    EXPECT_EQ(hidden.count(), 1);
    EXPECT_TRUE(stored(u"terminal/use_system_keyboard"_s).toBool());
    EXPECT_TRUE(stored(u"terminal/keep_keyboard_hidden"_s).toBool());
}

TEST_F(Application_controller_preferences, collapse_states_keep_only_known_scopes_and_truths)
{
    Controller controller;
    // `kept_in_global` is what the global scope holds afterwards, also in the row that writes to
    // another scope, so an entry landing in the wrong scope would show.
    struct Case {
        QString scope;
        QVariantMap given;
        QVariantMap kept_in_global;
    };
    // Values have to be real booleans: the number 1 and the text "true" are dropped, although both
    // would convert to true. An unknown key is dropped while its neighbours stay, and the unknown
    // scope sessions takes nothing at all.
    Case const cases[] = {
        { u"global"_s, { { u"resumable"_s, 1 } }, {} },
        { u"global"_s,
            { { u"resumable"_s, true }, { u"non_resumable"_s, false }, { u"other"_s, true } },
            { { u"resumable"_s, true }, { u"non_resumable"_s, false } } },
        { u"global"_s, { { u"non_resumable"_s, u"true"_s } }, {} },
        { u"sessions"_s, { { u"resumable"_s, true } }, {} },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.scope.toStdString());
        // Empties the global scope so that entries of the row before cannot satisfy this one. A
        // scope emptied this way stays empty; the default resumable entry does not come back.
        controller.set_session_group_collapse_state(u"global"_s, {});
        controller.set_session_group_collapse_state(c.scope, c.given);
        EXPECT_EQ(controller.session_group_collapse_state(u"global"_s), c.kept_in_global);
        EXPECT_TRUE(controller.session_group_collapse_state(u"sessions"_s).isEmpty());
    }
    controller.set_session_group_collapse_state(u"repository"_s, { { u"non_resumable"_s, true } });
    // The given map replaces the default one and is not merged into it, so resumable is gone.
    EXPECT_EQ(controller.session_group_collapse_state(u"repository"_s),
        (QVariantMap { { u"non_resumable"_s, true } }));
    EXPECT_TRUE(QSettings().allKeys().isEmpty());
}

TEST_F(Application_controller_preferences, qml_reads_the_properties_and_follows_their_signals)
{
    // Declared before the engine, so it is destroyed after the engine and the bindings that read
    // it.
    Controller controller;
    controller.configure_terminal_keyboard({ u"us"_s, u"de"_s }, u"us"_s);
    QQmlEngine engine;
    // Set before the component is created, because the bindings look the name up at creation.
    engine.rootContext()->setContextProperty(u"corvantic_mobile_application"_s, &controller);
    QQmlComponent component(&engine);
    component.setData(R"(import QtQml
QtObject {
    readonly property var app: corvantic_mobile_application
    property real size: app.terminal_font_size
    property string scheme: app.terminal_color_scheme
    property string layout: app.terminal_keyboard_layout
    property bool system_keyboard: app.use_system_keyboard
    property bool hidden: app.keep_keyboard_hidden
    property bool notify: app.notify_on_agent_attention
    property int minutes: app.completion_alert_minimum_minutes
    property var choices: app.session_notification_preferences
    property string target: app.notification_target.session_id ?? ""
    property int schemes: app.terminal_color_schemes.length
    function choose(scheme) {
        app.set_terminal_font_size(21)
        app.set_terminal_color_scheme(scheme)
        app.set_terminal_keyboard_mode("layout:de")
        app.set_use_system_keyboard(true)
        app.set_keep_keyboard_hidden(true)
        app.set_notify_on_agent_attention(true)
        app.set_completion_alert_minimum_minutes(3)
        app.set_session_notification_preferences("6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50", 0)
        return app.session_group_collapse_state("global").resumable === false
    }
})"_ba,
        QUrl(u"qrc:/application_controller_test.qml"_s));
    std::unique_ptr<QObject> const root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    EXPECT_EQ(root->property("size").toDouble(), 13.0);
    EXPECT_EQ(root->property("layout").toString(), u"us"_s);
    EXPECT_EQ(root->property("schemes").toInt(), controller.terminal_color_schemes().size());

    // An untyped QML function takes and returns QVariant in the eyes of the meta-object system, so
    // both the argument and the answer have to be declared as such for the call to be found.
    QVariant answer;
    ASSERT_TRUE(QMetaObject::invokeMethod(
        root.get(), "choose", Q_RETURN_ARG(QVariant, answer), Q_ARG(QVariant, other_scheme())));
    // The function answers with `=== false`, which a missing or non-boolean entry would not
    // satisfy, so true means the default really arrived as a boolean.
    EXPECT_TRUE(answer.toBool());
    // These are read from the QML object and not from the controller, so a setter that saved the
    // value without its signal would leave the old one here.
    EXPECT_EQ(root->property("size").toDouble(), 21.0);
    EXPECT_EQ(root->property("scheme").toString(), other_scheme());
    EXPECT_EQ(root->property("layout").toString(), u"de"_s);
    EXPECT_TRUE(root->property("system_keyboard").toBool());
    EXPECT_TRUE(root->property("hidden").toBool());
    EXPECT_TRUE(root->property("notify").toBool());
    EXPECT_EQ(root->property("minutes").toInt(), 3);
    EXPECT_EQ(root->property("choices").toMap().size(), 1);

    // Activating a notification sets the target and completing it empties the target; the bound
    // text has to follow both ways.
    controller.activate_session_notification(
        QString(64, u'c'), u"6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50"_s, u"Title"_s);
    EXPECT_EQ(root->property("target").toString(), u"6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50"_s);
    controller.complete_notification_target();
    EXPECT_TRUE(root->property("target").toString().isEmpty());
}

} // namespace
} // namespace corvantic_mobile
