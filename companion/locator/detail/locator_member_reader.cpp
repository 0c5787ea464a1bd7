/*
 * Turns the bytes of one locator datagram into a map of member names to strings or 64-bit
 * integers, or into a single error. After the size check a reader walks the bytes with one
 * position that only moves forward, and each successful step leaves it just past what it consumed.
 * A failing step stores its error in a shared field and returns false or an empty optional, and
 * the main loop hands that error on. Strings made of plain ASCII are converted directly; others go
 * through the preflight JSON scanner. Nested objects, arrays, true, false and null are refused as
 * member values.
 */
#include "companion/locator/detail/locator_member_reader.h"

#include "companion/protocol/json/json_preflight.h"

#include <limits>
#include <optional>
#include <utility>

namespace corvantic::companion::detail {

namespace {

using namespace Qt::Literals::StringLiterals;

Locator_error malformed_at(qsizetype offset)
{
    return {Locator_error_code::malformed_datagram, u"datagram"_s,
            u"locator datagram is malformed at byte %1"_s.arg(offset)};
}

bool is_json_whitespace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Printable ASCII without quote or backslash reads the same as Latin-1 as it does as JSON.
bool is_plain_ascii(QByteArrayView text) noexcept
{
    for (char const c : text) {
        // Where char is signed, bytes from 0x80 up are negative, so the range tests need the
        // unsigned value.
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || c == '\\' || c == '"')
            return false;
    }
    return true;
}

// Collects the decoded bytes of the one string in "[<quoted>]".
class String_collector final : public corvantic::Json_preflight_observer {
public:
    long long classify_member(int, QByteArrayView) override { return -1; }
    long long classify_array_item(int, long long index) override { return index == 0 ? 1 : -1; }
    void begin_value(long long) override {}
    // Appending keeps the text whole even if the scanner delivers it in several chunks.
    void string_bytes(long long, QByteArrayView chunk) override { bytes.append(chunk); }
    void end_string(long long) override {}
    void number_value(long long, QByteArrayView, bool) override {}

    QByteArray bytes;
};

// Decodes a quoted JSON string, quotes included, with the strict JSON scanner (escapes, surrogate
// pairs and UTF-8 checked).
std::optional<QString> decode_json_string(QByteArrayView quoted)
{
    // Needs both quotes present, so at least two bytes; read_string passes nothing shorter. An
    // empty string gives empty content, which counts as plain and decodes to an empty QString, not
    // to a failure.
    QByteArrayView const content = quoted.sliced(1, quoted.size() - 2);
    if (is_plain_ascii(content))
        return QString::fromLatin1(content);
    QByteArray wrapped;
    wrapped.reserve(quoted.size() + 2);
    // The brackets make the string item 0 of an array, the one item that the collector gives a
    // non-negative result.
    wrapped.append('[').append(quoted).append(']');
    corvantic::Json_preflight_limits const limits{1, 2,     0,   1, maximum_locator_datagram_bytes,
                                                  0, false, true};
    String_collector collector;
    if (!corvantic::preflight_json(wrapped, limits, &collector).ok())
        return std::nullopt;
    // QString::fromUtf8 replaces bad sequences instead of failing, so this must come after the
    // scanner has accepted the bytes.
    return QString::fromUtf8(collector.bytes);
}

// Holds a view, not a copy, so the datagram must outlive the reader. One reader serves one call of
// read, which moves the members or the error out.
class Member_reader {
public:
    explicit Member_reader(QByteArrayView datagram)
        : m_data(datagram)
    {
    }

    Locator_result<Locator_member_map> read()
    {
        skip_whitespace();
        // Here and below, at_end is tested before peek, because peek does no bounds check of its
        // own.
        if (at_end() || peek() != '{')
            return fail({Locator_error_code::root_not_object, u"datagram"_s,
                         u"locator datagram root must be an object"_s});
        ++m_position;
        skip_whitespace();
        // The empty object is handled before the loop, since the loop demands a member each time
        // round. That also refuses a trailing comma: in {"a":1,} the reader wants a quote after
        // the comma, finds the brace and reports byte 7.
        if (!at_end() && peek() == '}') {
            ++m_position;
            return finish();
        }
        for (;;) {
            if (!read_member())
                return fail(std::move(m_error));
            skip_whitespace();
            if (at_end())
                return fail(malformed_at(m_data.size()));
            // Whatever follows a value is judged here, so an integer needs no check of its own for
            // stray letters: {"a":12x} reads 12 and then fails at byte 7.
            char const next = peek();
            if (next == '}') {
                ++m_position;
                return finish();
            }
            if (next != ',')
                return fail(malformed_at(m_position));
            ++m_position;
            skip_whitespace();
        }
    }

private:
    static Locator_result<Locator_member_map> fail(Locator_error error)
    {
        return Locator_result<Locator_member_map>::failure(std::move(error));
    }

    Locator_result<Locator_member_map> finish()
    {
        // Whitespace may follow the closing brace, but any other byte makes the whole datagram
        // malformed and the collected members are dropped.
        skip_whitespace();
        if (!at_end())
            return fail(malformed_at(m_position));
        return Locator_result<Locator_member_map>::success(std::move(m_members));
    }

    bool read_member()
    {
        std::optional<QString> name = read_string();
        if (!name)
            return false;
        // A repeated name is refused before its value is looked at.
        if (m_members.contains(*name)) {
            m_error = {Locator_error_code::duplicate_member, *name,
                       u"locator datagram contains a duplicate member"_s};
            return false;
        }
        skip_whitespace();
        if (at_end()) {
            m_error = malformed_at(m_data.size());
            return false;
        }
        if (peek() != ':') {
            m_error = malformed_at(m_position);
            return false;
        }
        ++m_position;
        skip_whitespace();
        std::optional<Locator_member_value> value = read_value(*name);
        if (!value)
            return false;
        // The name is moved only now, because read_value still needs it for its error text. The
        // insertion cannot collide, as the name was found absent above.
        m_members.emplace(std::move(*name), std::move(*value));
        return true;
    }

    std::optional<Locator_member_value> read_value(QString const& name)
    {
        if (!at_end() && peek() == '"') {
            std::optional<QString> text = read_string();
            if (!text)
                return std::nullopt;
            return Locator_member_value(std::move(*text));
        }
        // Everything that does not start with a quote is tried as an integer. So true, null, a
        // nested object and even a datagram that ends right after the colon are reported as a
        // wrong type for this name, not as malformed at an offset.
        std::optional<std::int64_t> integer = read_canonical_integer();
        if (!integer) {
            m_error = {Locator_error_code::invalid_member_type, name,
                       u"locator members must be strings or canonical integers"_s};
            return std::nullopt;
        }
        return Locator_member_value(*integer);
    }

    // Scans a string that starts at the current position and decodes it; on failure `m_error`
    // names the offset where the scan stopped.
    std::optional<QString> read_string()
    {
        if (at_end() || peek() != '"') {
            m_error = malformed_at(m_position);
            return std::nullopt;
        }
        qsizetype const start = m_position;
        qsizetype at = start + 1;
        while (at < m_data.size()) {
            auto const byte = static_cast<unsigned char>(m_data[at]);
            if (byte == '\\') {
                // Skips the backslash and the byte after it, so an escaped quote does not end the
                // string. Whether the escape is valid is left to the decoder. A backslash as the
                // last byte moves the index one past the size, which is why the end test below
                // uses >=.
                at += 2;
                continue;
            }
            if (byte == '"')
                break;
            if (byte < 0x20) {
                // The offset counts the refused control byte as consumed: one at index 3 is
                // reported as 4.
                m_error = malformed_at(at + 1);
                return std::nullopt;
            }
            ++at;
        }
        if (at >= m_data.size()) {
            m_error = malformed_at(m_data.size());
            return std::nullopt;
        }
        // Moved on before decoding, so a decoding failure names the offset just past the closing
        // quote.
        m_position = at + 1;
        std::optional<QString> decoded = decode_json_string(m_data.sliced(start, at + 1 - start));
        if (!decoded)
            m_error = malformed_at(m_position);
        return decoded;
    }

    // An optional "-", then "0" or a digit 1-9 with more digits; no fraction or exponent may
    // follow, and the value must fit 64 signed bits.
    std::optional<std::int64_t> read_canonical_integer()
    {
        // Works on a local index; the shared position moves only when the whole integer is
        // accepted.
        qsizetype at = m_position;
        bool const negative = at < m_data.size() && m_data[at] == '-';
        if (negative)
            ++at;
        if (at >= m_data.size() || !is_digit(m_data[at]))
            return std::nullopt;
        qsizetype const digits_start = at;
        // Unsigned, because the magnitude of the smallest signed value, 2^63, does not fit a
        // signed 64-bit integer.
        std::uint64_t magnitude = 0;
        constexpr std::uint64_t limit = std::uint64_t{1} << 63; // |INT64_MIN|
        while (at < m_data.size() && is_digit(m_data[at])) {
            auto const digit = static_cast<std::uint64_t>(m_data[at] - '0');
            // Tests before multiplying that the result stays within 2^63. With 922337203685477580
            // read so far, a next digit 8 gives (limit - 8) / 10 = 922337203685477580 and passes,
            // while 9 gives 922337203685477579 and is refused.
            if (magnitude > (limit - digit) / 10)
                return std::nullopt;
            magnitude = magnitude * 10 + digit;
            ++at;
        }
        // Each number has one accepted spelling: 0 passes, while 007 and -0 are refused.
        bool const leading_zero = m_data[digits_start] == '0' && at - digits_start > 1;
        if (leading_zero || (negative && magnitude == 0))
            return std::nullopt;
        // Without this test 1.5 would be read as 1 and the rest reported as malformed; here the
        // member gets a type error instead.
        if (at < m_data.size() && (m_data[at] == '.' || m_data[at] == 'e' || m_data[at] == 'E'))
            return std::nullopt;
        // The loop admits 2^63 for the sake of the negative case; without a minus sign it is one
        // too large.
        if (!negative && magnitude == limit)
            return std::nullopt;
        m_position = at;
        // 2^63 has no positive signed counterpart to negate, so the minimum is returned directly.
        if (negative)
            return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
        return static_cast<std::int64_t>(magnitude);
    }

    void skip_whitespace()
    {
        while (!at_end() && is_json_whitespace(peek()))
            ++m_position;
    }

    bool at_end() const noexcept { return m_position >= m_data.size(); }
    char peek() const noexcept { return m_data[m_position]; }

    QByteArrayView m_data;
    // Index of the next unread byte, from 0 up to and including the size.
    qsizetype m_position = 0;
    Locator_member_map m_members;
    // Meaningful only after read_member, read_string or read_value has reported failure.
    Locator_error m_error;
};

} // namespace

Locator_result<Locator_member_map> read_locator_members(QByteArrayView datagram)
{
    // Exactly 512 bytes are still accepted; anything longer is refused before a byte is parsed.
    if (datagram.size() > maximum_locator_datagram_bytes)
        return Locator_result<Locator_member_map>::failure(
            {Locator_error_code::datagram_too_large, u"datagram"_s,
             u"locator datagram exceeds %1 bytes"_s.arg(maximum_locator_datagram_bytes)});
    return Member_reader(datagram).read();
}

} // namespace corvantic::companion::detail
