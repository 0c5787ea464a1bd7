#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

#include <cstdint>

namespace corvantic {

// One queued piece of terminal input: typed text, a key, a Ctrl combination, a paste or an
// input-method edit. Which members may hold what is checked before an item is queued.
struct Terminal_input_item {
    QString text;
    QString key; // a terminal key name
    QString control; // the character of a Ctrl combination
    QString preedit;
    QString commit;
    std::int32_t replacement_start = 0;
    std::int32_t replacement_length = 0;
    std::int32_t cursor_position = 0; // in UTF-16 code units of the preedit
    bool input_method = false;
    QString paste;

    friend bool operator==(Terminal_input_item const&, Terminal_input_item const&) = default;
};

// The item's one-member object in the "actions" of a "terminal.input" mutation. A paste wins
// over an input-method edit, that over text, text over a key; what is left is a control.
[[nodiscard]] QJsonObject terminal_input_item_object(Terminal_input_item const& item);

} // namespace corvantic

Q_DECLARE_METATYPE(corvantic::Terminal_input_item)
