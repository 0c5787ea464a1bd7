#pragma once

#include <QStringView>

#include <array>

namespace corvantic::companion {

// Key names beyond the nine basic ones, in protocol order.
inline constexpr std::array<QStringView, 17> k_terminal_input_extended_key_names {
    u"home",
    u"end",
    u"page_up",
    u"page_down",
    u"insert",
    u"f1",
    u"f2",
    u"f3",
    u"f4",
    u"f5",
    u"f6",
    u"f7",
    u"f8",
    u"f9",
    u"f10",
    u"f11",
    u"f12",
};

// Whether the terminal input version a welcome selected can be spoken.
[[nodiscard]] bool is_terminal_input_version_supported(int version);

// A base key name, optionally once prefixed by "shift+".
[[nodiscard]] bool is_terminal_input_key_name(QStringView name);

// Typed text: 1 to 1,024 UTF-8 bytes, no C0 control or DEL, valid Unicode.
[[nodiscard]] bool is_terminal_input_text(QStringView text);

// A paste: not empty, at most 24,576 UTF-8 bytes, valid Unicode; control characters allowed.
[[nodiscard]] bool is_terminal_input_paste(QStringView text);

// An input-method edit. `cursor_position` counts UTF-16 code units of the preedit.
[[nodiscard]] bool is_terminal_input_method_event(QStringView preedit, QStringView commit,
    int replacement_start, int replacement_length, int cursor_position);

// The character of a Ctrl combination: one of a–z, space, ?, @, [, \, ], ^ or _.
[[nodiscard]] bool is_terminal_input_control_character(QStringView text);

} // namespace corvantic::companion
