// The mirror's panel of terminal input waiting for the desktop: its preview and owner label.
#include "mobile/src/tests/mirror_fixture.h"
#include "mobile/src/tests/session_samples.h"

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::Terminal_input_item;

Terminal_input_item text(QString const& value)
{
    Terminal_input_item item;
    item.text = value;
    return item;
}

Terminal_input_item key(QString const& value)
{
    Terminal_input_item item;
    item.key = value;
    return item;
}

Terminal_input_item control(QString const& value)
{
    Terminal_input_item item;
    item.control = value;
    return item;
}

struct Preview_case {
    char const* name;
    QList<Terminal_input_item> items;
    QString preview;
};

class Pending_input_preview : public ::testing::TestWithParam<Preview_case> { };

TEST_P(Pending_input_preview, shows_each_item)
{
    EXPECT_EQ(
        Corvantic_mobile_mirror::terminal_input_preview(GetParam().items), GetParam().preview);
}

Terminal_input_item edit(QString const& commit, QString const& preedit)
{
    Terminal_input_item item;
    item.input_method = true;
    item.commit = commit;
    item.preedit = preedit;
    return item;
}

Terminal_input_item paste(QString const& value)
{
    Terminal_input_item item;
    item.paste = value;
    item.text = u"not this"_s;
    return item;
}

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

TEST_F(Mirror_pending_input, the_owner_label_follows_the_owner_and_outlives_it)
{
    auto const probe = bind({ u"terminal_input_pending_owner_label"_s,
        u"terminal_input_pending_preview"_s, u"terminal_input_pending_visible"_s });
    Q_EMIT source().sessions_changed({ session_samples::live(u"session-a"_s) });
    Q_EMIT source().terminal_input_pending_changed(pending(u"session-a"_s));
    EXPECT_EQ(
        probe->property("terminal_input_pending_owner_label").toString(), u"Title session-a"_s);
    EXPECT_EQ(probe->property("terminal_input_pending_preview").toString(), u"ls\u21b5"_s);
    EXPECT_TRUE(probe->property("terminal_input_pending_visible").toBool());

    // The owner is removed and then gone from the list: its label stays as it was.
    Q_EMIT source().terminal_input_pending_changed(pending(u"session-a"_s, true));
    Q_EMIT source().sessions_changed({});
    EXPECT_EQ(
        probe->property("terminal_input_pending_owner_label").toString(), u"Title session-a"_s);

    // Another removed owner gets its own kept title, never the previous owner's.
    Q_EMIT source().terminal_input_pending_changed(pending(u"session-b"_s, true));
    EXPECT_EQ(probe->property("terminal_input_pending_owner_label").toString(), u"Kept title"_s);

    // Without items there is no owner; that changes the label once.
    QSignalSpy changed(&mirror(), &Corvantic_mobile_mirror::terminal_input_pending_changed);
    Mirrored_terminal_input_pending empty = pending(u"session-b"_s, true);
    empty.items.clear();
    Q_EMIT source().terminal_input_pending_changed(empty);
    EXPECT_EQ(probe->property("terminal_input_pending_owner_label").toString(), QString());
    EXPECT_FALSE(probe->property("terminal_input_pending_visible").toBool());
    Q_EMIT source().sessions_changed({});
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(Mirror_pending_input, a_new_session_list_renames_the_owner)
{
    auto const probe = bind({ u"terminal_input_pending_owner_label"_s });
    Q_EMIT source().terminal_input_pending_changed(pending(u"session-a"_s));
    EXPECT_EQ(probe->property("terminal_input_pending_owner_label").toString(), u"session-a"_s);
    QSignalSpy changed(&mirror(), &Corvantic_mobile_mirror::terminal_input_pending_changed);
    Q_EMIT source().sessions_changed({ session_samples::live(u"session-a"_s) });
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(
        probe->property("terminal_input_pending_owner_label").toString(), u"Title session-a"_s);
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
    EXPECT_EQ(probe->property("selected_session_title").toString(), QString());
    EXPECT_EQ(probe->property("selected_session_type").toString(), u"none"_s);
    EXPECT_EQ(probe->property("selected_session_account_accent").value<QColor>(),
        QColor(Qt::transparent));
    EXPECT_EQ(probe->property("selected_session_launcher_icon_key").toString(), QString());
    EXPECT_EQ(probe->property("selected_session_lifecycle").toString(), QString());
    EXPECT_FALSE(probe->property("selected_session_failed").toBool());
    EXPECT_EQ(probe->property("selected_session_failure_reason").toString(),
        u"Terminal process failed."_s);

    // Capabilities as published, but not online: nothing live.
    Mirrored_operation_capabilities capabilities = mirrored_samples::online_capabilities(1);
    Q_EMIT source().operation_capabilities_changed(capabilities);
    EXPECT_FALSE(probe->property("terminal_canvas_live").toBool());
    EXPECT_FALSE(probe->property("terminal_viewport_return_to_tail_enabled").toBool());
    EXPECT_TRUE(probe->property("terminal_delete_enabled").toBool());
    capabilities.terminal_input = Operation_availability {};
    Q_EMIT source().operation_capabilities_changed(capabilities);
    EXPECT_FALSE(probe->property("terminal_input_enabled").toBool());
    EXPECT_FALSE(probe->property("terminal_delete_enabled").toBool());
    EXPECT_FALSE(probe->property("terminal_extended_keys_enabled").toBool());
    go_online();
    EXPECT_TRUE(probe->property("terminal_canvas_live").toBool());

    struct Row {
        int state;
        char const* label;
        bool pending;
    };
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
