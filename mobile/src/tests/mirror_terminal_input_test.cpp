// The mirror's terminal input: key presses of the on-screen keyboard and lists of items from QML,
// input-method edits, pastes, clicks and selections from the terminal item, each reaching the
// state source as one operation.
#include "mobile/src/tests/mirror_fixture.h"
#include "mobile/src/tests/support/run_until.h"

#include <QQmlExpression>

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::Terminal_input_item;

// An item as the log shows it: "text:ls", "key:enter", "control:c", "paste:…" or
// "edit:<preedit>|<commit>|<start>|<length>|<cursor>".
QString shown(Terminal_input_item const& item)
{
    // The flag decides, not the texts, and it is tested first because an edit can have both texts
    // empty: one that only replaces a range shows as "edit:||3|2|0". Asking for text first would
    // let such an edit fall through to "empty".
    if (item.input_method)
        return u"edit:%1|%2|%3|%4|%5"_s.arg(item.preedit, item.commit)
            .arg(item.replacement_start)
            .arg(item.replacement_length)
            .arg(item.cursor_position);
    // From here on the first filled field wins, so an item with several of them set would show
    // only one. Tests that expect "text:a" therefore do not prove that the other fields are empty.
    if (!item.paste.isEmpty())
        return u"paste:"_s + item.paste;
    if (!item.text.isEmpty())
        return u"text:"_s + item.text;
    if (!item.key.isEmpty())
        return u"key:"_s + item.key;
    // A control may be a single space, which is not an empty string: Ctrl with the space key shows
    // as "control: " with the blank at the end.
    if (!item.control.isEmpty())
        return u"control:"_s + item.control;
    // An item with no field set. It is still visible in the log, as the press rows for a key
    // without a mapping rely on.
    return u"empty"_s;
}

// Base for the tests here: it scripts the source, runs QML expressions against the mirror and
// turns the source's log into short strings, so that a whole sequence of operations can be
// compared as one list.
class Mirror_terminal_input : public Mirror_fixture {
public:
    Mirror_terminal_input()
    {
        // With both operations answered by true, a false in the press rows shows that the mirror
        // declined the input itself.
        m_source.script_result(u"submit_terminal_input"_s, true);
        m_source.script_result(u"submit_terminal_input_backspace"_s, true);
    }
    QVariant evaluate(QString const& expression)
    {
        QQmlExpression call(m_engine.rootContext(), nullptr, expression);
        QVariant const value = call.evaluate();
        // Needed because a failed expression yields an invalid value, whose toBool() is false.
        // Without this check a misspelt call would pass in rows that expect false.
        EXPECT_FALSE(call.hasError()) << call.error().toString().toStdString();
        return value;
    }
    // Each call to the state source: "backspace", or the items of one operation.
    QStringList submitted() const
    {
        QStringList calls;
        // Operations other than these two are skipped, so calls the mirror makes for other reasons
        // do not disturb the comparison.
        for (Fake_state_source_call const& call : m_source.calls()) {
            if (call.operation == u"submit_terminal_input_backspace"_s) {
                calls.append(u"backspace"_s);
            } else if (call.operation == u"submit_terminal_input"_s) {
                QStringList items;
                for (Terminal_input_item const& item :
                    call.arguments.at(0).value<Terminal_input_operation>().items)
                    items.append(shown(item));
                // One string for each operation, with its items joined. Two items sent together
                // read "key:escape, key:backspace" in a single entry, while two operations give
                // two entries. An operation without items would appear as an empty string and so
                // still differ from no call.
                calls.append(items.join(u", "_s));
            }
        }
        return calls;
    }
};

struct Press_case {
    char const* name;
    char const* press; // a JS object literal
    // What the mirror returns to QML. True with an empty submitted list means the press was
    // accepted but had nothing to send, as for a lone modifier.
    bool answer;
    QStringList submitted;
};

class Mirror_key_presses : public Mirror_terminal_input,
                           public ::testing::WithParamInterface<Press_case> { };

TEST_P(Mirror_key_presses, become_one_operation)
{
    // The literal is decoded as UTF-8 because some rows contain letters such as "é". It lands
    // inside the call's parentheses, where JavaScript reads the braces as an object and not as a
    // block.
    Press_case const& row = GetParam();
    QVariant const answer = evaluate(
        u"corvantic_mirror.send_terminal_resolved_key(%1)"_s.arg(QString::fromUtf8(row.press)));
    EXPECT_EQ(answer.toBool(), row.answer);
    EXPECT_EQ(submitted(), row.submitted);
}

// Alt puts an escape before a key or chord, but not before a lone prefix. A composition prefix
// goes first, as its own text item. Backspace uses the dedicated operation only when nothing
// accompanies it: with Alt, Shift or a prefix it becomes a key item, such as "text:é,
// key:backspace". Chord letters are lowered, "A" to "control:a", while a digit is declined. A
// keysym without a mapping still sends an empty item and answers true; an unknown or absent kind
// is declined.
INSTANTIATE_TEST_SUITE_P(Presses, Mirror_key_presses,
    ::testing::Values(Press_case { "shift_return",
                          R"({ kind: "key", keysym: "Return", modifiers: { shift: true } })", true,
                          { u"key:shift+enter"_s } },
        Press_case { "alt_shift_return",
            R"({ kind: "key", keysym: "Return", modifiers: { shift: true, alt: true } })", true,
            { u"key:escape, key:shift+enter"_s } },
        Press_case { "backspace", R"({ kind: "key", keysym: "BackSpace", modifiers: {} })", true,
            { u"backspace"_s } },
        Press_case { "alt_backspace",
            R"({ kind: "key", keysym: "BackSpace", modifiers: { alt: true } })", true,
            { u"key:escape, key:backspace"_s } },
        Press_case { "shift_backspace",
            R"({ kind: "key", keysym: "BackSpace", modifiers: { shift: true } })", true,
            { u"key:shift+backspace"_s } },
        Press_case { "ctrl_space", R"({ kind: "key", keysym: "space", modifiers: { ctrl: true } })",
            true, { u"control: "_s } },
        Press_case {
            "ctrl_tab", R"({ kind: "key", keysym: "Tab", modifiers: { ctrl: true } })", false, {} },
        Press_case { "f12", R"({ kind: "key", keysym: "F12" })", true, { u"key:f12"_s } },
        Press_case {
            "page_down", R"({ kind: "key", keysym: "Next" })", true, { u"key:page_down"_s } },
        Press_case {
            "unknown_keysym", R"({ kind: "key", keysym: "KP_Enter" })", true, { u"empty"_s } },
        Press_case {
            "chord_of_a_letter", R"({ kind: "chord", identity: "A" })", true, { u"control:a"_s } },
        Press_case { "chord_of_a_digit", R"({ kind: "chord", identity: "1" })", false, {} },
        Press_case { "pending_without_text", R"({ kind: "pending" })", true, {} },
        Press_case { "modifier", R"({ kind: "modifier", modifiers: { shift: true } })", true, {} },
        Press_case { "prefix_only_with_alt",
            R"({ kind: "none", composition_prefix: "é", modifiers: { alt: true } })", true,
            { u"text:é"_s } },
        Press_case { "text_with_a_prefix",
            R"({ kind: "text", text: "a", composition_prefix: "`" })", true,
            { u"text:`, text:a"_s } },
        Press_case { "shift_on_an_unknown_keysym",
            R"({ kind: "key", keysym: "KP_Enter", modifiers: { shift: true } })", true,
            { u"empty"_s } },
        Press_case {
            "lower_case_f_name", R"({ kind: "key", keysym: "f5" })", true, { u"empty"_s } },
        Press_case { "backspace_after_a_prefix",
            R"({ kind: "key", keysym: "BackSpace", composition_prefix: "é" })", true,
            { u"text:é, key:backspace"_s } },
        Press_case { "alt_chord", R"({ kind: "chord", identity: "c", modifiers: { alt: true } })",
            true, { u"key:escape, control:c"_s } },
        Press_case {
            "pending_with_text", R"({ kind: "pending", text: "ü" })", true, { u"text:ü"_s } },
        Press_case { "pending_prefix_only_with_alt",
            R"({ kind: "pending", composition_prefix: "`", modifiers: { alt: true } })", true,
            { u"text:`"_s } },
        Press_case { "text_without_text", R"({ kind: "text" })", true, { u"empty"_s } },
        Press_case { "none_without_a_prefix", R"({ kind: "none" })", false, {} },
        Press_case { "unknown_kind", R"({ kind: "swipe", text: "a" })", false, {} },
        Press_case { "no_kind", R"({ text: "a" })", false, {} },
        Press_case { "modifier_with_text", R"({ kind: "modifier", text: "a" })", false, {} }),
    [](auto const& row) { return std::string(row.param.name); });

TEST_F(Mirror_terminal_input, item_lists_and_named_keys_from_qml)
{
    // An empty list is refused before it reaches the source, so no operation without items is
    // logged.
    EXPECT_FALSE(evaluate(u"corvantic_mirror.send_terminal_input([])"_s).toBool());
    EXPECT_TRUE(submitted().isEmpty());
    EXPECT_TRUE(evaluate(
        u"corvantic_mirror.send_terminal_input([{ text: \"ls\" }, { key: \"enter\" }, { control: \"c\" }])"_s)
            .toBool());
    // The name "backspace" is routed to the dedicated operation, while "shift+tab" travels as an
    // ordinary key item.
    EXPECT_TRUE(evaluate(u"corvantic_mirror.send_terminal_key(\"backspace\")"_s).toBool());
    EXPECT_TRUE(evaluate(u"corvantic_mirror.send_terminal_key(\"shift+tab\")"_s).toBool());
    EXPECT_EQ(submitted(),
        QStringList({ u"text:ls, key:enter, control:c"_s, u"backspace"_s, u"key:shift+tab"_s }));
    // This query takes the control as it stands and refuses a capital letter, unlike a chord
    // press, which lowers its letter first.
    EXPECT_TRUE(evaluate(u"corvantic_mirror.can_send_terminal_control(\"_\")"_s).toBool());
    EXPECT_FALSE(evaluate(u"corvantic_mirror.can_send_terminal_control(\"C\")"_s).toBool());
}

struct Edit_case {
    char const* name;
    QString commit;
    // Whether a Control press is waiting for the next letter. If so, the mirror tries to take the
    // first character of the commit as that control.
    bool control_armed;
    QStringList submitted;
    // Last and with a default, so that most rows can leave it out; a row without a composition
    // passes QString().
    QString preedit = u"x"_s;
};

class Mirror_input_method : public Mirror_terminal_input,
                            public ::testing::WithParamInterface<Edit_case> { };

TEST_P(Mirror_input_method, splits_off_an_armed_control)
{
    Edit_case const& row = GetParam();
    // 3, 2 and 1 are the replacement start, its length and the cursor position, which is why an
    // edit passed on whole ends in "3|2|1".
    EXPECT_TRUE(mirror().send_terminal_input_method_event(
        row.preedit, row.commit, 3, 2, 1, row.control_armed));
    EXPECT_EQ(submitted(), row.submitted);
}

// With "Cat" and an armed control the operation has three items: an edit with no text that takes
// the range 3|2, "control:c" from the lowered first letter, and an edit with the rest, "at". The
// last one has the range 0|0, since the first has already covered the replacement. A commit that
// starts with a digit or a surrogate pair, or is empty, is not split and goes through as one edit.
INSTANTIATE_TEST_SUITE_P(Commits, Mirror_input_method,
    ::testing::Values(
        Edit_case { "one_letter", u"c"_s, true, { u"edit:||3|2|0, control:c, edit:x||0|0|1"_s } },
        Edit_case { "a_word", u"Cat"_s, true, { u"edit:||3|2|0, control:c, edit:x|at|0|0|1"_s } },
        Edit_case { "a_digit", u"1"_s, true, { u"edit:x|1|3|2|1"_s } },
        Edit_case { "a_surrogate_pair", u"\U0001F600a"_s, true, { u"edit:x|\U0001F600a|3|2|1"_s } },
        Edit_case { "unarmed", u"cat"_s, false, { u"edit:x|cat|3|2|1"_s } },
        // Without a composition left over nothing follows the control.
        Edit_case { "one_letter_without_preedit", u"c"_s, true, { u"edit:||3|2|0, control:c"_s },
            QString() },
        Edit_case { "a_lower_case_word_without_preedit", u"cat"_s, true,
            { u"edit:||3|2|0, control:c, edit:|at|0|0|1"_s }, QString() },
        Edit_case { "a_space", u" x"_s, true, { u"edit:||3|2|0, control: , edit:x|x|0|0|1"_s } },
        Edit_case { "an_empty_commit", QString(), true, { u"edit:x||3|2|1"_s } }),
    [](auto const& row) { return std::string(row.param.name); });

// Reaches the mirror through the interface the terminal item uses, and follows pastes, text,
// clicks and selections to the source, including the results that come back later.
TEST_F(Mirror_terminal_input, the_owner_interface_reaches_the_state_source)
{
    QObject* const object = &mirror();
    // The cast from a plain QObject works by the interface's identifier and gives null unless the
    // mirror's class declares the interface to moc, so it tests more than C++ inheritance.
    auto* const owner = qobject_cast<Corvantic_mobile_terminal_input_owner*>(object);
    ASSERT_NE(owner, nullptr);
    // The lookup has to work by class name as well as by identifier. Both are compared with the
    // interface pointer and not with object, because the interface part can lie at a different
    // address within the mirror.
    EXPECT_EQ(
        object->qt_metacast("Corvantic_mobile_terminal_input_owner"), static_cast<void*>(owner));
    EXPECT_EQ(
        object->qt_metacast(Corvantic_mobile_terminal_input_owner_iid), static_cast<void*>(owner));
    EXPECT_TRUE(QByteArray(Corvantic_mobile_terminal_input_owner_iid).endsWith("/1.0"));

    // Pasting is the one input the mirror gates itself.
    EXPECT_FALSE(owner->send_terminal_paste(u"rm -rf build"_s));
    // The refused paste must not show up in the log, so the mirror turned it down without asking
    // the source.
    EXPECT_TRUE(submitted().isEmpty());
    go_online();
    EXPECT_TRUE(owner->send_terminal_paste(u"make"_s));
    EXPECT_TRUE(owner->send_terminal_text(u"ls"_s));
    EXPECT_EQ(submitted(), QStringList({ u"paste:make"_s, u"text:ls"_s }));

    source().script_result(u"submit_terminal_mouse_click"_s, true);
    source().script_result(u"submit_terminal_selection"_s, true);
    // The callbacks hold references to these counters, so they have to live until both results
    // have been delivered.
    int clicks = 0;
    int selections = 0;
    QObject context;
    // True only says that the request was taken. The result arrives separately through the
    // callback, once the fake source is told to answer.
    EXPECT_TRUE(owner->submit_terminal_mouse_click(mirrored_samples::scroll_target(u"session-a"_s),
        mirrored_samples::mouse_click_request(7), &context,
        [&](kzr_terminal::Terminal_mouse_click_result const&) { ++clicks; }));
    EXPECT_TRUE(owner->submit_terminal_selection(mirrored_samples::word_selection_request(8),
        &context, [&](kzr_terminal::Terminal_touch_selection_result const&) { ++selections; }));
    EXPECT_TRUE(source().answer_mouse_click(kzr_terminal::Terminal_mouse_click_result {}));
    EXPECT_TRUE(source().answer_selection(kzr_terminal::Terminal_touch_selection_result {}));
    // Runs until both callbacks have fired, so the test does not depend on delivery being
    // immediate.
    ASSERT_TRUE(run_until([&] { return clicks == 1 && selections == 1; }));
    // A second answer finds no waiting request and returns false: each click request is answered
    // once.
    EXPECT_FALSE(source().answer_mouse_click(kzr_terminal::Terminal_mouse_click_result {}));
    // Argument 2, after the target and the request, must be the very context object the caller
    // gave, so that the source can tie the callback to it.
    EXPECT_EQ(source().calls_of(u"submit_terminal_mouse_click"_s).at(0).arguments.at(2),
        QVariant::fromValue(static_cast<QObject*>(&context)));
}

} // namespace
} // namespace corvantic_mobile::testing
