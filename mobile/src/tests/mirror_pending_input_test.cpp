// The mirror's panel of terminal input waiting for the desktop: its preview and owner label.
#include "mobile/src/tests/mirror_fixture.h"
#include "mobile/src/tests/session_samples.h"

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::Terminal_input_item;

// Fills only the text of an item and leaves its other fields at their defaults, so that a preview
// row shows what this one field contributes. The key and control builders below work the same way.
Terminal_input_item text(QString const& value)
{
    Terminal_input_item item;
    item.text = value;
    return item;
}

// The value is a key's name, with a modifier joined by a plus sign as in "shift+tab", and not the
// character the key would type.
Terminal_input_item key(QString const& value)
{
    Terminal_input_item item;
    item.key = value;
    return item;
}

// The value is the bare character. The preview adds the caret and upper-cases letters: "c" is
// shown as "^C", and a space as a caret followed by that space.
Terminal_input_item control(QString const& value)
{
    Terminal_input_item item;
    item.control = value;
    return item;
}

// One row of the preview table. The items are previewed in list order and their pieces joined
// without a separator.
struct Preview_case {
    // Becomes the end of the test's name, so it must be unique in the suite and hold only letters,
    // digits and underscores.
    char const* name;
    QList<Terminal_input_item> items;
    // QString() means that nothing is shown; in Qt a null and an empty string compare equal.
    QString preview;
};

// Needs no mirror and no QML engine, because the preview is a static function of the items alone.
class Pending_input_preview : public ::testing::TestWithParam<Preview_case> { };

TEST_P(Pending_input_preview, shows_each_item)
{
    EXPECT_EQ(
        Corvantic_mobile_mirror::terminal_input_preview(GetParam().items), GetParam().preview);
}

// An item from an input method. Both strings are set so that the row can tell them apart: with
// "ab" committed and "c" still being composed, the preview must be "ab" and not "abc".
Terminal_input_item edit(QString const& commit, QString const& preedit)
{
    Terminal_input_item item;
    item.input_method = true;
    item.commit = commit;
    item.preedit = preedit;
    return item;
}

// A pasted item that also carries text. The text is a decoy: if the preview preferred it to the
// paste, the row would show "not this" in place of "echo hi".
Terminal_input_item paste(QString const& value)
{
    Terminal_input_item item;
    item.paste = value;
    item.text = u"not this"_s;
    return item;
}

// The function key rows mark the edges of what is recognised: "f10" becomes "F10", while "f13" and
// the zero-padded "f01" show nothing. The page key row checks joining as well, since its three
// keys give "PgUp", "PgDn" and one symbol in a single string. The lambda at the end turns each
// row's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Items, Pending_input_preview,
    ::testing::Values(
        Preview_case { "text_and_enter", { text(u"ls"_s), key(u"enter"_s) }, u"ls\u21b5"_s },
        Preview_case { "control", { control(u"c"_s) }, u"^C"_s },
        Preview_case { "control_space", { control(u" "_s) }, u"^ "_s },
        Preview_case { "shifted_tab", { key(u"shift+tab"_s) }, u"\u21e7\u21e5"_s },
        Preview_case { "f10", { key(u"f10"_s) }, u"F10"_s },
        Preview_case { "f13", { key(u"f13"_s) }, QString() },
        Preview_case { "f01", { key(u"f01"_s) }, QString() },
        Preview_case { "page_keys", { key(u"page_up"_s), key(u"page_down"_s), key(u"escape"_s) },
            u"PgUpPgDn\u241b"_s },
        Preview_case { "input_method_commit", { edit(u"ab"_s, u"c"_s) }, u"ab"_s },
        Preview_case { "paste_wins", { paste(u"echo hi"_s) }, u"echo hi"_s },
        Preview_case { "nothing", {}, QString() }),
    [](auto const& row) { return std::string(row.param.name); });

// A visible panel with two items, whose preview is "ls" followed by the return arrow. The title
// differs on purpose from the "Title session-a" of the session list, so that a test can tell which
// of the two sources a label came from.
Mirrored_terminal_input_pending pending(QString const& owner, bool removed = false)
{
    Mirrored_terminal_input_pending value;
    value.owner_session_id = owner;
    value.items = { text(u"ls"_s), key(u"enter"_s) };
    value.visible = true;
    value.owner_removed = removed;
    value.owner_title = u"Kept title"_s;
    return value;
}

using Mirror_pending_input = Mirror_fixture;

// Each flag of the pending input reaches its own property and no other one.
struct Flag_case {
    char const* name;
    // A pointer to a member, so that one test body can set a different flag for each row.
    bool Mirrored_terminal_input_pending::* flag;
    // Must be spelled exactly as in the test's property list. Otherwise no property would be
    // expected to be true, and the row would fail once the mirror sets the flag.
    char const* property;
};

// Mirror_fixture is already a gtest Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class Mirror_pending_input_flags : public Mirror_fixture,
                                   public ::testing::WithParamInterface<Flag_case> { };

TEST_P(Mirror_pending_input_flags, reach_their_own_property)
{
    QStringList const properties { u"terminal_input_pending_preserved"_s,
        u"terminal_input_pending_offline"_s, u"terminal_input_pending_owned_by_selected_session"_s,
        u"terminal_input_pending_resumable"_s, u"terminal_input_pending_discardable"_s,
        u"terminal_input_pending_owner_removed"_s };
    // Bound before the signal is emitted, so the new value can reach the probe only through the
    // property's own change signal.
    auto const probe = bind(properties);
    // owner_removed is false here by the builder's default argument, so the flag set next is meant
    // to be the only true one of the six.
    Mirrored_terminal_input_pending value = pending(u"session-a"_s);
    value.*GetParam().flag = true;
    Q_EMIT source().terminal_input_pending_changed(value);
    // For the "offline" row this expects true from terminal_input_pending_offline and false from
    // the other five, so two flags that are swapped or share a property both fail.
    for (QString const& property : properties)
        EXPECT_EQ(probe->property(property.toUtf8().constData()).toBool(),
            property == QLatin1StringView(GetParam().property))
            << property.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Flags, Mirror_pending_input_flags,
    ::testing::Values(Flag_case { "preserved", &Mirrored_terminal_input_pending::preserved,
                          "terminal_input_pending_preserved" },
        Flag_case { "offline", &Mirrored_terminal_input_pending::offline,
            "terminal_input_pending_offline" },
        Flag_case { "owned_by_selected_session",
            &Mirrored_terminal_input_pending::owned_by_selected_session,
            "terminal_input_pending_owned_by_selected_session" },
        Flag_case { "resumable", &Mirrored_terminal_input_pending::resumable,
            "terminal_input_pending_resumable" },
        Flag_case { "discardable", &Mirrored_terminal_input_pending::discardable,
            "terminal_input_pending_discardable" },
        Flag_case { "owner_removed", &Mirrored_terminal_input_pending::owner_removed,
            "terminal_input_pending_owner_removed" }),
    [](auto const& row) { return std::string(row.param.name); });

// Each terminal permission of the capabilities reaches its own property and no other one.
struct Permission_case {
    char const* name;
    // Selects the permission that the row switches on after the test has switched all five off.
    bool Mirrored_operation_capabilities::* permission;
    char const* property;
};

// Built like the flag suite above: the fixture supplies the mirror and the interface supplies the
// row.
class Mirror_terminal_permissions : public Mirror_fixture,
                                    public ::testing::WithParamInterface<Permission_case> { };

TEST_P(Mirror_terminal_permissions, reach_their_own_property)
{
    QStringList const properties { u"terminal_paste_enabled"_s, u"terminal_selection_enabled"_s,
        u"terminal_mouse_click_enabled"_s, u"terminal_delete_enabled"_s,
        u"terminal_extended_keys_enabled"_s };
    auto const probe = bind(properties);
    // Starts from capabilities that allow terminal input, because delete and extended keys are
    // reported as disabled without it, whatever their own permission says.
    Mirrored_operation_capabilities capabilities = mirrored_samples::online_capabilities(1);
    // The sample comes with permissions already granted, so all five are cleared first; a single
    // one could not be told apart otherwise.
    capabilities.terminal_paste = false;
    capabilities.terminal_selection = false;
    capabilities.terminal_mouse_click = false;
    capabilities.terminal_delete = false;
    capabilities.terminal_extended_keys = false;
    // Must follow the clearing above, which would wipe it out again.
    capabilities.*GetParam().permission = true;
    Q_EMIT source().operation_capabilities_changed(capabilities);
    for (QString const& property : properties)
        EXPECT_EQ(probe->property(property.toUtf8().constData()).toBool(),
            property == QLatin1StringView(GetParam().property))
            << property.toStdString();
}

// A new terminal permission needs a row here, a line that clears it and an entry in the test's
// property list.
INSTANTIATE_TEST_SUITE_P(Permissions, Mirror_terminal_permissions,
    ::testing::Values(Permission_case { "paste", &Mirrored_operation_capabilities::terminal_paste,
                          "terminal_paste_enabled" },
        Permission_case { "selection", &Mirrored_operation_capabilities::terminal_selection,
            "terminal_selection_enabled" },
        Permission_case { "mouse_click", &Mirrored_operation_capabilities::terminal_mouse_click,
            "terminal_mouse_click_enabled" },
        Permission_case { "delete", &Mirrored_operation_capabilities::terminal_delete,
            "terminal_delete_enabled" },
        Permission_case { "extended_keys", &Mirrored_operation_capabilities::terminal_extended_keys,
            "terminal_extended_keys_enabled" }),
    [](auto const& row) { return std::string(row.param.name); });

// The panel needs both conditions: the visible flag and at least one item.
TEST_F(Mirror_pending_input, is_shown_only_when_revealed_with_items)
{
    auto const probe = bind({ u"terminal_input_pending_visible"_s });
    struct Row {
        bool visible;
        bool with_items;
        bool shown;
    };
    // One mirror serves all rows. The first row shows the panel, so the second also checks that it
    // is hidden again when only the flag changes.
    for (Row const row : { Row { true, true, true }, Row { false, true, false },
             Row { true, false, false }, Row { false, false, false } }) {
        Mirrored_terminal_input_pending value = pending(u"session-a"_s);
        value.visible = row.visible;
        // The builder always puts in two items, so they are taken out for the rows without any.
        if (!row.with_items)
            value.items.clear();
        Q_EMIT source().terminal_input_pending_changed(value);
        EXPECT_EQ(probe->property("terminal_input_pending_visible").toBool(), row.shown)
            << row.visible << row.with_items;
    }
}

// Walks one mirror through a sequence of owners. Each step relies on the label left by the step
// before, so the order of the signals is part of the test.
TEST_F(Mirror_pending_input, the_owner_label_follows_the_owner_and_outlives_it)
{
    auto const probe = bind({ u"terminal_input_pending_owner_label"_s,
        u"terminal_input_pending_preview"_s, u"terminal_input_pending_visible"_s });
    // The list arrives before the input, so the label can come from the listed session: "Title
    // session-a" and not "Kept title".
    Q_EMIT source().sessions_changed({ session_samples::live(u"session-a"_s) });
    Q_EMIT source().terminal_input_pending_changed(pending(u"session-a"_s));
    EXPECT_EQ(
        probe->property("terminal_input_pending_owner_label").toString(), u"Title session-a"_s);
    EXPECT_EQ(probe->property("terminal_input_pending_preview").toString(), u"ls\u21b5"_s);
    EXPECT_TRUE(probe->property("terminal_input_pending_visible").toBool());

    // The owner is removed and then gone from the list: its label stays as it was.
    Q_EMIT source().terminal_input_pending_changed(pending(u"session-a"_s, true));
    // An empty list takes away the session the title came from, yet the label has to survive.
    Q_EMIT source().sessions_changed({});
    EXPECT_EQ(
        probe->property("terminal_input_pending_owner_label").toString(), u"Title session-a"_s);

    // Another removed owner gets its own kept title, never the previous owner's.
    Q_EMIT source().terminal_input_pending_changed(pending(u"session-b"_s, true));
    // session-b was never in a list, so the title sent with the input is the only one there is for
    // it.
    EXPECT_EQ(probe->property("terminal_input_pending_owner_label").toString(), u"Kept title"_s);

    // An owner without a kept title shows its id.
    Mirrored_terminal_input_pending untitled = pending(u"session-c"_s, true);
    // With no listed session and no kept title, the id is the last resort for a label.
    untitled.owner_title.clear();
    Q_EMIT source().terminal_input_pending_changed(untitled);
    EXPECT_EQ(probe->property("terminal_input_pending_owner_label").toString(), u"session-c"_s);
    // Returning to session-b shows its title again, so the id shown for session-c did not stick.
    Q_EMIT source().terminal_input_pending_changed(pending(u"session-b"_s, true));
    EXPECT_EQ(probe->property("terminal_input_pending_owner_label").toString(), u"Kept title"_s);

    // Without items there is no owner; that changes the label once.
    QSignalSpy changed(&mirror(), &Corvantic_mobile_mirror::terminal_input_pending_changed);
    // Still names session-b as its owner and has a title; only the items are gone, and that alone
    // must empty the label.
    Mirrored_terminal_input_pending empty = pending(u"session-b"_s, true);
    empty.items.clear();
    Q_EMIT source().terminal_input_pending_changed(empty);
    EXPECT_EQ(probe->property("terminal_input_pending_owner_label").toString(), QString());
    EXPECT_FALSE(probe->property("terminal_input_pending_visible").toBool());
    // The label is already empty, so this list changes nothing, and the count of one below covers
    // both signals.
    Q_EMIT source().sessions_changed({});
    EXPECT_EQ(changed.count(), 1);
}

// Covers the opposite order to the test above: the input arrives first and the session list later.
TEST_F(Mirror_pending_input, a_new_session_list_renames_the_owner)
{
    auto const probe = bind({ u"terminal_input_pending_owner_label"_s });
    Q_EMIT source().terminal_input_pending_changed(pending(u"session-a"_s));
    // The owner is not marked as removed, so its kept title is not used; the id stands in until a
    // list names the session.
    EXPECT_EQ(probe->property("terminal_input_pending_owner_label").toString(), u"session-a"_s);
    // Created after the first input signal, so it counts only the changes that the session lists
    // cause.
    QSignalSpy changed(&mirror(), &Corvantic_mobile_mirror::terminal_input_pending_changed);
    Q_EMIT source().sessions_changed({ session_samples::live(u"session-a"_s) });
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(
        probe->property("terminal_input_pending_owner_label").toString(), u"Title session-a"_s);
    // The same list again gives the same label, so the count must stay at one and bindings are not
    // woken for nothing.
    Q_EMIT source().sessions_changed({ session_samples::live(u"session-a"_s) });
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(Mirror_pending_input, selected_session_and_capability_properties)
{
    auto const probe = bind({ u"selected_session_title"_s, u"selected_session_type"_s,
        u"selected_session_account_accent"_s, u"selected_session_launcher_icon_key"_s,
        u"selected_session_lifecycle"_s, u"selected_session_failed"_s,
        u"selected_session_failure_reason"_s, u"terminal_canvas_live"_s,
        u"terminal_delete_enabled"_s, u"terminal_extended_keys_enabled"_s,
        u"terminal_input_enabled"_s, u"terminal_viewport_return_to_tail_enabled"_s,
        u"terminal_viewport_return_to_tail_state"_s,
        u"terminal_viewport_return_to_tail_pending"_s });
    // With no session selected the properties still have definite values that QML can bind to:
    // empty strings, the type "none" and a transparent accent.
    EXPECT_EQ(probe->property("selected_session_title").toString(), QString());
    EXPECT_EQ(probe->property("selected_session_type").toString(), u"none"_s);
    EXPECT_EQ(probe->property("selected_session_account_accent").value<QColor>(),
        QColor(Qt::transparent));
    EXPECT_EQ(probe->property("selected_session_launcher_icon_key").toString(), QString());
    EXPECT_EQ(probe->property("selected_session_lifecycle").toString(), QString());
    EXPECT_FALSE(probe->property("selected_session_failed").toBool());
    // The reason has this general wording even while selected_session_failed is false, so a view
    // has to check the flag before showing it.
    EXPECT_EQ(probe->property("selected_session_failure_reason").toString(),
        u"Terminal process failed."_s);

    // Capabilities as published, but not online: nothing live.
    Mirrored_operation_capabilities capabilities = mirrored_samples::online_capabilities(1);
    // The connection has not been announced yet. The live canvas and the return to the tail wait
    // for it, while delete follows the capabilities alone.
    Q_EMIT source().operation_capabilities_changed(capabilities);
    EXPECT_FALSE(probe->property("terminal_canvas_live").toBool());
    EXPECT_FALSE(probe->property("terminal_viewport_return_to_tail_enabled").toBool());
    EXPECT_TRUE(probe->property("terminal_delete_enabled").toBool());
    // A default availability does not permit input. Delete and extended keys go off with it,
    // although their own permissions in the same value are unchanged.
    capabilities.terminal_input = Operation_availability {};
    Q_EMIT source().operation_capabilities_changed(capabilities);
    EXPECT_FALSE(probe->property("terminal_input_enabled").toBool());
    EXPECT_FALSE(probe->property("terminal_delete_enabled").toBool());
    EXPECT_FALSE(probe->property("terminal_extended_keys_enabled").toBool());
    // Also publishes a new set of sample capabilities, which brings terminal input back after the
    // change above.
    go_online();
    EXPECT_TRUE(probe->property("terminal_canvas_live").toBool());

    struct Row {
        int state;
        char const* label;
        bool pending;
    };
    // Neighbouring rows have different labels, so each step needs a change signal to reach the
    // probe. Only the two awaiting states count as pending; 9 reads as idle.
    for (Row const row : { Row { 2, "awaiting_frame", true }, Row { 1, "awaiting_response", true },
             Row { 3, "confirmed", false }, Row { 9, "idle", false } }) {
        Q_EMIT source().terminal_viewport_return_to_tail_changed(
            { static_cast<Terminal_viewport_return_to_tail_state>(row.state), QString() });
        EXPECT_EQ(probe->property("terminal_viewport_return_to_tail_state").toString(),
            QString::fromLatin1(row.label))
            << row.state;
        EXPECT_EQ(probe->property("terminal_viewport_return_to_tail_pending").toBool(), row.pending)
            << row.state;
    }
}

} // namespace
} // namespace corvantic_mobile::testing
