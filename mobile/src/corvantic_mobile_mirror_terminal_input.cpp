// The mirror's terminal input: what the person types, presses, pastes and taps in the live
// terminal, turned into terminal input operations on the state source.
#include "companion/protocol/terminal_input.h"
#include "mobile/src/corvantic_mobile_mirror.h"

#include <QHash>

#include <utility>

using namespace Qt::StringLiterals;

namespace corvantic_mobile {

namespace {

using corvantic::Terminal_input_item;

bool is_control(QString const& text)
{
    return corvantic::companion::is_terminal_input_control_character(text);
}

Terminal_input_item text_item(QString const& text)
{
    Terminal_input_item item;
    item.text = text;
    return item;
}

Terminal_input_item key_item(QString const& key)
{
    Terminal_input_item item;
    item.key = key;
    return item;
}

Terminal_input_item control_item(QString const& control)
{
    Terminal_input_item item;
    item.control = control;
    return item;
}

Terminal_input_item edit_item(QString const& preedit, QString const& commit, int replacement_start,
    int replacement_length, int cursor_position)
{
    Terminal_input_item item;
    item.input_method = true;
    item.preedit = preedit;
    item.commit = commit;
    item.replacement_start = replacement_start;
    item.replacement_length = replacement_length;
    item.cursor_position = cursor_position;
    return item;
}

// The terminal key a keysym of the on-screen keyboard stands for; empty when there is none.
QString terminal_key_of(QString const& keysym)
{
    static QHash<QString, QString> const keys {
        { u"Escape"_s, u"escape"_s },
        { u"Tab"_s, u"tab"_s },
        { u"Return"_s, u"enter"_s },
        { u"BackSpace"_s, u"backspace"_s },
        { u"Insert"_s, u"insert"_s },
        { u"Delete"_s, u"delete"_s },
        { u"Home"_s, u"home"_s },
        { u"End"_s, u"end"_s },
        { u"Prior"_s, u"page_up"_s },
        { u"Next"_s, u"page_down"_s },
        { u"Left"_s, u"left"_s },
        { u"Right"_s, u"right"_s },
        { u"Up"_s, u"up"_s },
        { u"Down"_s, u"down"_s },
    };
    auto const found = keys.constFind(keysym);
    if (found != keys.cend())
        return *found;
    // Function keys need no table entry, since lower-casing already yields the name: "F5" becomes
    // "f5". The test looks at the leading capital F alone.
    if (keysym.startsWith(u'F'))
        return keysym.toLower();
    return {};
}

} // namespace

// Turns the list of maps into one operation, keeping the list's order, so that the items reach the
// source together. A missing map key yields an empty string, which leaves that field of the item
// empty; an empty list is refused before anything is submitted.
bool Corvantic_mobile_mirror::send_terminal_input(QVariantList const& items)
{
    if (items.isEmpty())
        return false;
    Terminal_input_operation operation;
    for (QVariant const& value : items) {
        QVariantMap const map = value.toMap();
        Terminal_input_item item;
        item.text = map.value(u"text"_s).toString();
        item.key = map.value(u"key"_s).toString();
        item.control = map.value(u"control"_s).toString();
        operation.items.append(item);
    }
    return m_source.submit_terminal_input(operation);
}

// Translates one key result: the kind picks the main item, then the operation is put together as
// composition prefix, escape for Alt, main item. Alt with the chord "c" therefore gives escape
// followed by control "c". A kind, chord or Ctrl combination without a terminal form returns false
// with nothing submitted.
bool Corvantic_mobile_mirror::send_terminal_resolved_key(QVariantMap const& result)
{
    QString const kind = result.value(u"kind"_s).toString();
    QString const text = result.value(u"text"_s).toString();
    QString const keysym = result.value(u"keysym"_s).toString();
    // Lower-cased, so a chord on "C" is checked and sent as "c".
    QString const identity = result.value(u"identity"_s).toString().toLower();
    QString const prefix = result.value(u"composition_prefix"_s).toString();
    QVariantMap const modifiers = result.value(u"modifiers"_s).toMap();
    bool const shift = modifiers.value(u"shift"_s).toBool();
    bool const ctrl = modifiers.value(u"ctrl"_s).toBool();
    bool const alt = modifiers.value(u"alt"_s).toBool();
    if (kind.isEmpty())
        return false;
    // A bare modifier, or a composition that has produced nothing yet, counts as handled but has
    // nothing to send, hence true without a submission.
    if ((kind == u"modifier"_s || kind == u"pending"_s) && text.isEmpty() && prefix.isEmpty())
        return true;

    Terminal_input_item main;
    bool prefix_only = false;
    // Only the composition prefix is left, so it becomes the main item. prefix_only then keeps it
    // from being added a second time below and keeps Alt from putting an escape in front of it.
    if ((kind == u"none"_s || kind == u"pending"_s) && text.isEmpty() && !prefix.isEmpty()) {
        main = text_item(prefix);
        prefix_only = true;
    } else if (kind == u"text"_s || (kind == u"pending"_s && !text.isEmpty())) {
        main = text_item(text);
    } else if (kind == u"chord"_s) {
        if (!is_control(identity))
            return false;
        main = control_item(identity);
    } else if (kind == u"key"_s) {
        // Of the named keys, Ctrl is accepted with space alone, which is sent as the control item
        // for " "; Ctrl with Left, for example, returns false.
        if (ctrl && keysym != u"space"_s)
            return false;
        if (ctrl) {
            main = control_item(u" "_s);
        } else {
            QString key = terminal_key_of(keysym);
            // The modifier goes into the name: Shift with Tab becomes "shift+tab".
            if (shift && !key.isEmpty())
                key.prepend(u"shift+"_s);
            main = key_item(key);
        }
    } else {
        return false;
    }

    // A plain backspace takes the source's own backspace path, as in send_terminal_key. With Alt,
    // text or a prefix it stays an ordinary key item in the operation, and "shift+backspace" does
    // not match this name either.
    if (!alt && text.isEmpty() && prefix.isEmpty() && main.key == u"backspace"_s)
        return backspace_terminal_input();
    Terminal_input_operation operation;
    if (!prefix.isEmpty() && !prefix_only)
        operation.items.append(text_item(prefix));
    if (alt && !prefix_only)
        operation.items.append(key_item(u"escape"_s));
    operation.items.append(main);
    return m_source.submit_terminal_input(operation);
}

bool Corvantic_mobile_mirror::send_terminal_key(QString const& key)
{
    if (key == u"backspace"_s)
        return m_source.submit_terminal_input_backspace();
    return m_source.submit_terminal_input(Terminal_input_operation { { key_item(key) } });
}

bool Corvantic_mobile_mirror::can_send_terminal_control(QString const& control) const
{
    return is_control(control);
}

bool Corvantic_mobile_mirror::backspace_terminal_input()
{
    return m_source.submit_terminal_input_backspace();
}

bool Corvantic_mobile_mirror::send_terminal_text(QString const& text)
{
    return m_source.submit_terminal_input(Terminal_input_operation { { text_item(text) } });
}

bool Corvantic_mobile_mirror::send_terminal_paste(QString const& text)
{
    // Tested at the time of sending, so a paste that has been disabled meanwhile returns false and
    // submits nothing.
    if (!terminal_paste_enabled())
        return false;
    Terminal_input_item item;
    item.paste = text;
    return m_source.submit_terminal_input(Terminal_input_operation { { item } });
}

// Sends an input-method edit, applying an armed Ctrl to the first character of the committed text.
// With Ctrl armed and "Cab" committed, the operation is an empty edit carrying the replacement
// range, control "c", then an edit that commits "ab" together with the preedit.
bool Corvantic_mobile_mirror::send_terminal_input_method_event(QString const& preedit,
    QString const& commit, int replacement_start, int replacement_length, int cursor_position,
    bool control_armed)
{
    Terminal_input_operation const plain { { edit_item(
        preedit, commit, replacement_start, replacement_length, cursor_position) } };
    if (!control_armed || commit.isEmpty())
        return m_source.submit_terminal_input(plain);
    // A character outside the basic plane takes two UTF-16 units; taking one would split the pair
    // and leave half of it in rest.
    qsizetype const lead_length =
        commit.size() >= 2 && commit.at(0).isHighSurrogate() && commit.at(1).isLowSurrogate() ? 2
                                                                                              : 1;
    QString const lead = commit.left(lead_length).toLower();
    QString const rest = commit.mid(lead_length);
    // When the first character has no control form, the whole edit goes out unchanged and no
    // character is lost.
    if (!is_control(lead))
        return m_source.submit_terminal_input(plain);
    Terminal_input_operation operation;
    // The replacement range is used up here, ahead of the control character; the later edit passes
    // 0, 0 so that the same range is not replaced twice.
    operation.items.append(
        edit_item(QString(), QString(), replacement_start, replacement_length, 0));
    operation.items.append(control_item(lead));
    if (!preedit.isEmpty() || !rest.isEmpty())
        operation.items.append(edit_item(preedit, rest, 0, 0, cursor_position));
    return m_source.submit_terminal_input(operation);
}

bool Corvantic_mobile_mirror::submit_terminal_mouse_click(
    Terminal_viewport_scroll_target const& target,
    kzr_terminal::terminal_mouse_click_request_t const& request, QObject* context,
    std::function<void(kzr_terminal::Terminal_mouse_click_result const&)> done)
{
    return m_source.submit_terminal_mouse_click(target, request, context, std::move(done));
}

bool Corvantic_mobile_mirror::submit_terminal_selection(
    kzr_terminal::Terminal_touch_selection_request const& request, QObject* context,
    std::function<void(kzr_terminal::Terminal_touch_selection_result const&)> done)
{
    return m_source.submit_terminal_selection(request, context, std::move(done));
}

} // namespace corvantic_mobile
