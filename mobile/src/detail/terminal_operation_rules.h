#pragma once

// The arithmetic of the live terminal's requests, apart from the transport that sends them: how
// typed operations merge into one "terminal.input" request, how long a refused presentation waits,
// and which scroll steps and viewport sizes the desktop takes.
#include "companion/canvas/terminal_input_item.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

namespace corvantic_mobile::detail {

inline constexpr qsizetype k_terminal_input_item_limit = 256;
inline constexpr qsizetype k_terminal_input_byte_limit = 32'768;

// The compact JSON array of the items' objects, as a request's "actions" carries it.
[[nodiscard]] QByteArray terminal_input_actions_json(
    QList<corvantic::Terminal_input_item> const& items);

struct Terminal_input_coalescing {
    qsizetype merged_operations = 0; // leading operations taken whole into `items`
    QList<corvantic::Terminal_input_item> items;
    QByteArray actions; // terminal_input_actions_json(items)
};

// The first operation, then each following one in order until one would bring the items above
// 256, is not `supported`, or would make the array longer than 32,768 bytes. The first operation
// is taken whatever it holds (the outbox asks about it first); nothing for an empty list.
[[nodiscard]] Terminal_input_coalescing coalesce_terminal_input(
    QList<QList<corvantic::Terminal_input_item>> const& operations,
    std::function<bool(QList<corvantic::Terminal_input_item> const&)> const& supported);

// `text` without its last character: a whole surrogate pair, else one UTF-16 unit.
[[nodiscard]] QString without_last_character(QString const& text);

// The wait before a refused presentation is asked again, after one of `delay_ms`:
// 250, 500, 1,000, 2,000, 4,000, then 5,000 for good.
[[nodiscard]] int next_presentation_retry_delay_ms(int delay_ms);

// Whether a presentation of `rows` fits a canvas of `columns`: 32,768 cells at most.
[[nodiscard]] bool presentation_rows_fit(int rows, int columns);

// One scroll update: 1 to 64 steps either way.
[[nodiscard]] bool scroll_steps_in_range(int wheel_steps);
// Whether a gesture's running sum may take `wheel_steps` more: within ±(2^53 − 1), which a JSON
// number carries exactly.
[[nodiscard]] bool scroll_total_in_range(std::int64_t total_steps, int wheel_steps);

// A logical viewport the desktop sizes to: 13 to 4,096 wide, 1 to 4,096 high.
[[nodiscard]] bool viewport_size_in_range(int logical_width, int logical_height);

} // namespace corvantic_mobile::detail
