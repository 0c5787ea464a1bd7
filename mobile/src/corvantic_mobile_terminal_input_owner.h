#pragma once

// What the companion's terminal canvas item asks of whoever takes its input: system keyboard text
// and keys, input-method edits, pastes, mouse clicks and touch selections. The mirror implements
// it; the item finds it on the object it is given with qobject_cast.
#include "kzr_terminal/terminal_mouse_click.h"
#include "kzr_terminal/terminal_touch_selection.h"
#include "mobile/src/mirrored_values.h"

#include <QObject>
#include <QString>

#include <functional>

namespace corvantic_mobile {

class Corvantic_mobile_terminal_input_owner {
public:
    virtual ~Corvantic_mobile_terminal_input_owner() = default;

    // With `control_armed`, a commit's first character that names a Ctrl combination is sent as
    // that combination.
    virtual bool send_terminal_input_method_event(QString const& preedit, QString const& commit,
        int replacement_start, int replacement_length, int cursor_position, bool control_armed) = 0;
    virtual bool send_terminal_text(QString const& text) = 0;
    virtual bool send_terminal_key(QString const& key) = 0;
    virtual bool backspace_terminal_input() = 0;
    virtual bool send_terminal_paste(QString const& text) = 0;
    // `done` is called later in `context`'s thread with the desktop's answer.
    virtual bool submit_terminal_mouse_click(Terminal_viewport_scroll_target const& target,
        kzr_terminal::terminal_mouse_click_request_t const& request, QObject* context,
        std::function<void(kzr_terminal::Terminal_mouse_click_result const&)> done) = 0;
    virtual bool submit_terminal_selection(
        kzr_terminal::Terminal_touch_selection_request const& request, QObject* context,
        std::function<void(kzr_terminal::Terminal_touch_selection_result const&)> done) = 0;
};

} // namespace corvantic_mobile

#define Corvantic_mobile_terminal_input_owner_iid                                                  \
    "com.corvantic.companion.Corvantic_mobile_terminal_input_owner/1.0"
Q_DECLARE_INTERFACE(corvantic_mobile::Corvantic_mobile_terminal_input_owner,
    Corvantic_mobile_terminal_input_owner_iid)
