/*
 * Works out how much queued typing goes into one request and checks the numbers of the other
 * terminal requests. Nothing is kept between calls: the queue, the last delay and the running
 * scroll total come in as arguments. Merging encodes one operation at a time and splices the
 * texts, so the byte limit is measured on the joined array itself.
 */
#include "mobile/src/detail/terminal_operation_rules.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace corvantic_mobile::detail {

QByteArray terminal_input_actions_json(QList<corvantic::Terminal_input_item> const& items)
{
    QJsonArray array;
    for (corvantic::Terminal_input_item const& item : items)
        array.append(corvantic::terminal_input_item_object(item));
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

Terminal_input_coalescing coalesce_terminal_input(
    QList<QList<corvantic::Terminal_input_item>> const& operations,
    std::function<bool(QList<corvantic::Terminal_input_item> const&)> const& supported)
{
    Terminal_input_coalescing merged;
    if (operations.isEmpty())
        return merged;
    merged.items = operations.first();
    merged.actions = terminal_input_actions_json(merged.items);
    merged.merged_operations = 1;
    for (qsizetype index = 1; index < operations.size(); ++index) {
        QList<corvantic::Terminal_input_item> const& next = operations[index];
        // The count is tested first, so `supported` is not asked about an operation that would not
        // fit. Stopping here instead of skipping keeps the input in order.
        if (merged.items.size() + next.size() > k_terminal_input_item_limit || !supported(next))
            break;
        QByteArray const next_actions = terminal_input_actions_json(next);
        // "[a]" and "[b]" make "[a,b]": the brackets of one go, a comma comes.
        if (merged.actions.size() + next_actions.size() - 1 > k_terminal_input_byte_limit)
            break;
        merged.items.append(next);
        merged.actions.chop(1);
        merged.actions.append(',');
        merged.actions.append(next_actions.mid(1));
        ++merged.merged_operations;
    }
    return merged;
}

QString without_last_character(QString const& text)
{
    if (text.isEmpty())
        return text;
    qsizetype const size = text.size();
    // The size test must come first, as it keeps the index size - 2 in range.
    bool const pair =
        size >= 2 && text[size - 1].isLowSurrogate() && text[size - 2].isHighSurrogate();
    return text.first(size - (pair ? 2 : 1));
}

int next_presentation_retry_delay_ms(int delay_ms)
{
    if (delay_ms < 125)
        return 250;
    if (delay_ms < 2'500) // twice it stays below 4,999
        return 2 * delay_ms;
    return 5'000;
}

bool presentation_rows_fit(int rows, int columns)
{
    // Dividing avoids the overflow that rows * columns could have. With 80 columns the quotient is
    // 409, so 409 rows fit and 410 do not.
    return rows >= 0 && columns >= 1 && rows <= 32'768 / columns;
}

bool scroll_steps_in_range(int wheel_steps)
{
    return wheel_steps != 0 && wheel_steps >= -64 && wheel_steps <= 64;
}

bool scroll_total_in_range(std::int64_t total_steps, int wheel_steps)
{
    constexpr std::int64_t limit = (std::int64_t { 1 } << 53) - 1;
    // The sum cannot overflow while total_steps is itself within the limit.
    std::int64_t const total = total_steps + wheel_steps;
    return total >= -limit && total <= limit;
}

bool viewport_size_in_range(int logical_width, int logical_height)
{
    return logical_width >= 13 && logical_width <= 4'096 && logical_height >= 1
        && logical_height <= 4'096;
}

} // namespace corvantic_mobile::detail
