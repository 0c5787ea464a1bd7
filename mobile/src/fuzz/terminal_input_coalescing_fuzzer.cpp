// Typed operations through the outbox's coalescing, request by request until the outbox is empty:
// every request holds at most 256 items and at most 32,768 bytes of the real compact JSON of its
// items, an unsupported key only ever heads a request, and the requests together carry every item
// once, in the order typed.
#include "companion/fuzz/fuzz_checks.h"
#include "mobile/src/detail/terminal_operation_rules.h"

#include <cstddef>
#include <cstdint>

namespace {

using corvantic::Terminal_input_item;
using Items = QList<Terminal_input_item>;

// Turns the fuzz input into choices. Past the end byte() yields 0, so an item begun on the last
// bytes is still completed.
class Reader {
public:
    Reader(std::uint8_t const* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    [[nodiscard]] bool empty() const { return m_offset >= m_size; }
    std::uint8_t byte() { return empty() ? 0 : m_data[m_offset++]; }
    int number(int modulo)
    {
        // The high byte is read in its own statement because the order of two reads within one
        // expression is unspecified. Bytes 0x01, 0x02 give 258 before the modulo.
        int const high = byte();
        return ((high << 8) | byte()) % modulo;
    }

private:
    std::uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
};

// Characters whose JSON takes one, two, six or several bytes.
QString characters(Reader& reader, int count)
{
    static constexpr char16_t alphabet[] = { u'a', u'"', u'\\', u'\n', u'\u00e9', u'\u4e2d',
        u'\u0001', u'/' };
    QString text;
    text.reserve(count);
    // Drawn before the loop and used at the positions that are not multiples of 7, so a
    // 24,576-character paste costs about 3,500 input bytes rather than one per character.
    char16_t const repeated = alphabet[reader.byte() % std::size(alphabet)];
    for (int index = 0; index < count; ++index)
        text.append(index % 7 == 0 ? alphabet[reader.byte() % std::size(alphabet)] : repeated);
    return text;
}

Terminal_input_item item(Reader& reader)
{
    Terminal_input_item value;
    switch (reader.byte() % 5) {
    case 0:
        value.text = characters(reader, 1 + reader.byte() % 64);
        break;
    case 1:
        value.key = reader.byte() % 4 == 0 ? QStringLiteral("f12") : QStringLiteral("enter");
        break;
    case 2:
        // Up to 24,576 characters. Filled with U+0001, six bytes each in JSON, that is 147,456
        // bytes, far over the request limit, so refused operations occur as well as accepted ones.
        value.paste = characters(reader, 1 + reader.number(24'576));
        break;
    case 3:
        value.input_method = true;
        value.commit = characters(reader, reader.byte() % 16);
        value.cursor_position = reader.byte() % 4;
        break;
    default:
        value.control = QStringLiteral("c");
        break;
    }
    return value;
}

// Serves both as the predicate handed to the coalescing and as the check on its result, so the two
// agree on which key is unsupported.
bool supported(Items const& items)
{
    for (Terminal_input_item const& value : items) {
        if (value.key == QStringLiteral("f12"))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using corvantic::companion::fuzz::require;
    using namespace corvantic_mobile::detail;
    Reader reader(data, size);
    QList<Items> outbox;
    Items typed;
    // Each pass consumes at least the count byte, so the loop ends even when operations are
    // skipped.
    while (!reader.empty() && outbox.size() < 64) {
        Items operation;
        int const count = 1 + reader.byte() % 64;
        for (int index = 0; index < count && !reader.empty(); ++index)
            operation.append(item(reader));
        // What submitting refuses never reaches the outbox.
        if (operation.isEmpty()
            || terminal_input_actions_json(operation).size() > k_terminal_input_byte_limit)
            continue;
        outbox.append(operation);
        typed.append(operation);
    }
    Items sent;
    while (!outbox.isEmpty()) {
        Terminal_input_coalescing const request = coalesce_terminal_input(outbox, supported);
        require(request.merged_operations >= 1 && request.merged_operations <= outbox.size());
        // Operations are never split, so the item limit binds merging only; a lone operation is
        // exempt here.
        require(
            request.items.size() <= k_terminal_input_item_limit || request.merged_operations == 1);
        require(request.actions == terminal_input_actions_json(request.items));
        require(request.actions.size() <= k_terminal_input_byte_limit);
        Items expected;
        for (qsizetype index = 0; index < request.merged_operations; ++index) {
            // An unsupported operation may be sent as the first of a request but must not be
            // merged behind another.
            require(index == 0 || supported(outbox[index]));
            expected.append(outbox[index]);
        }
        require(request.items == expected);
        sent.append(request.items);
        // The check above that at least one operation was merged guarantees that this shrinks the
        // outbox and the loop ends.
        outbox.remove(0, request.merged_operations);
    }
    require(sent == typed);
    return 0;
}
