/*
 * Turns an input item into JSON by testing its fields in a fixed order and returning at the first
 * match, so other filled fields are left out.
 */
#include "companion/canvas/terminal_input_item.h"

namespace corvantic {

using namespace Qt::StringLiterals;

QJsonObject terminal_input_item_object(Terminal_input_item const& item)
{
    if (!item.paste.isEmpty())
        return QJsonObject { { "paste"_L1, item.paste } };
    // Chosen by flag, not content: an edit with empty strings and zero offsets is still sent.
    if (item.input_method)
        return QJsonObject { { "input_method"_L1,
            QJsonObject {
                { "preedit"_L1, item.preedit },
                { "commit"_L1, item.commit },
                { "replacement_start"_L1, item.replacement_start },
                { "replacement_length"_L1, item.replacement_length },
                { "cursor_position"_L1, item.cursor_position },
            } } };
    if (!item.text.isEmpty())
        return QJsonObject { { "text"_L1, item.text } };
    if (!item.key.isEmpty())
        return QJsonObject { { "key"_L1, item.key } };
    return QJsonObject { { "control"_L1, item.control } };
}

} // namespace corvantic
