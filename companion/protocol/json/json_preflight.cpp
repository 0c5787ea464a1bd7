#include "companion/protocol/json/json_preflight.h"

#include "companion/protocol/json/detail/json_member_name_stack.h"

#include <QVarLengthArray>
#include <QtEndian>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace corvantic {

void Json_preflight_observer::begin_container(long long, Json_root_kind)
{
}
void Json_preflight_observer::end_container()
{
}
long long Json_preflight_observer::classify_array_item(int, long long)
{
    return -1;
}

namespace {

using Byte = unsigned char;

constexpr long long unclassified = -1;

bool is_whitespace(Byte c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(Byte c) noexcept
{
    return c >= '0' && c <= '9';
}

int hex_value(Byte c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Length (2 to 4) of the well-formed multi-byte UTF-8 character at `p`, or 0.
int utf8_sequence_length(Byte const* p, Byte const* end) noexcept
{
    Byte const lead = *p;
    std::ptrdiff_t const left = end - p;
    auto continuation = [&](std::ptrdiff_t at, Byte low, Byte high) {
        return at < left && p[at] >= low && p[at] <= high;
    };
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        Byte const low = lead == 0xE0 ? 0xA0 : 0x80;
        Byte const high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        Byte const low = lead == 0xF0 ? 0x90 : 0x80;
        Byte const high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF)
                && continuation(3, 0x80, 0xBF)
            ? 4
            : 0;
    }
    return 0;
}

constexpr std::uint64_t byte_ones = 0x0101010101010101ULL;
constexpr std::uint64_t byte_highs = 0x8080808080808080ULL;

// Eight input bytes with the first one lowest, whatever the machine's byte order.
std::uint64_t load_word(Byte const* p) noexcept
{
    return qFromLittleEndian<std::uint64_t>(p);
}

// The high bit of every byte of `word` that cannot be plain string content (below 0x20, '"',
// '\', 0x80 and above). Only the lowest flagged byte is exact: a borrow may flag bytes above it.
std::uint64_t string_stops(std::uint64_t word) noexcept
{
    std::uint64_t const quote = word ^ (byte_ones * '"');
    std::uint64_t const backslash = word ^ (byte_ones * '\\');
    return (((word - byte_ones * 0x20) & ~word) | ((quote - byte_ones) & ~quote)
               | ((backslash - byte_ones) & ~backslash) | word)
        & byte_highs;
}

// The first byte from `p` that is not plain string content: 0x20 to 0x7F except '"' and '\'.
Byte const* plain_run_end(Byte const* p, Byte const* end) noexcept
{
    while (end - p >= 8) {
        if (std::uint64_t const stops = string_stops(load_word(p)); stops != 0)
            return p + std::countr_zero(stops) / 8;
        p += 8;
    }
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\')
        ++p;
    return p;
}

int encode_utf8(char32_t code_point, char* out) noexcept
{
    if (code_point < 0x80) {
        out[0] = static_cast<char>(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code_point >> 6));
        out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code_point >> 12));
        out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code_point >> 18));
    out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 4;
}

bool integer_fits_int64(char const* lexeme, std::size_t size) noexcept
{
    bool const negative = lexeme[0] == '-';
    std::size_t at = negative ? 1 : 0;
    // Eighteen digits always fit; only longer lexemes need the exact comparison.
    if (size - at <= 18)
        return true;
    std::uint64_t const limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    std::uint64_t value = 0;
    for (; at < size; ++at) {
        std::uint64_t const digit = static_cast<std::uint64_t>(lexeme[at] - '0');
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// Whether a number is certainly a finite, representable double without parsing it: with no
// exponent, at most 300 characters stay far from overflow; with one, a mantissa of at most 20
// characters and an exponent below 280 in size keep far from both overflow and underflow.
bool is_plainly_finite(std::size_t mantissa_size, char const* exponent, char const* end) noexcept
{
    if (!exponent)
        return mantissa_size <= 300;
    if (*exponent == '+' || *exponent == '-')
        ++exponent;
    if (end - exponent > 3 || mantissa_size > 20)
        return false;
    int value = 0;
    for (; exponent < end; ++exponent)
        value = value * 10 + (*exponent - '0');
    return value < 280;
}

// `exponent` points just past the 'e' or 'E', or is null.
bool parses_as_finite_double(char const* lexeme, std::size_t size, char const* exponent) noexcept
{
    std::size_t const mantissa_size =
        exponent ? static_cast<std::size_t>(exponent - 1 - lexeme) : size;
    if (is_plainly_finite(mantissa_size, exponent, lexeme + size))
        return true;
    double value = 0;
    auto const [end, error] = std::from_chars(lexeme, lexeme + size, value);
    return error == std::errc() && end == lexeme + size && std::isfinite(value);
}

class Scanner {
public:
    Scanner(QByteArray const& bytes, Json_preflight_limits const& limits,
        Json_preflight_observer* observer)
        : m_begin(reinterpret_cast<Byte const*>(bytes.constData()))
        , m_end(m_begin + bytes.size())
        , m_at(m_begin)
        , m_limits(limits)
        , m_observer(observer)
    {
    }

    Json_preflight_result run()
    {
        if (m_limits.allow_byte_order_mark && m_end - m_at >= 3 && m_at[0] == 0xEF
            && m_at[1] == 0xBB && m_at[2] == 0xBF)
            m_at += 3;
        skip_whitespace();
        Json_root_kind const root_kind = at_end() ? Json_root_kind::other
            : *m_at == '{'                        ? Json_root_kind::object
            : *m_at == '['                        ? Json_root_kind::array
                                                  : Json_root_kind::other;
        if (!scan_document())
            return failure();
        skip_whitespace();
        if (!at_end()) {
            syntax_error();
            return failure();
        }
        Json_preflight_result result;
        result.root_kind = root_kind;
        result.value_count = m_values;
        return result;
    }

private:
    struct Container {
        std::int64_t count; // members or items begun
        std::int32_t depth;
        bool is_array;
        detail::Json_member_name_stack::Object names; // objects only
    };

    enum class Value_outcome { failed, complete, opened };

    // The whole nesting lives on m_stack: a value that opens a container is followed by that
    // container's first element in this loop, not by a nested call.
    bool scan_document()
    {
        long long id = unclassified;
        for (;;) {
            Value_outcome const outcome = scan_value(id);
            if (outcome == Value_outcome::failed)
                return false;
            if (outcome == Value_outcome::complete && !next_element())
                return !m_failed;
            if (!begin_element(id))
                return false;
        }
    }

    // After a complete value: closes what ends here, and tells whether another element of the
    // innermost open container follows (false also when the document is complete or broken).
    bool next_element()
    {
        while (!m_stack.isEmpty()) {
            skip_whitespace();
            if (at_end())
                return syntax_error();
            Container const& top = m_stack.back();
            Byte const c = *m_at;
            if (c == ',') {
                ++m_at;
                skip_whitespace();
                return true;
            }
            if (c != (top.is_array ? ']' : '}'))
                return syntax_error();
            ++m_at;
            close_container();
        }
        return false;
    }

    Value_outcome scan_value(long long id)
    {
        if (at_end())
            return fail_syntax();
        if (m_values >= m_limits.maximum_values)
            return fail(Json_preflight_error::value_limit_exceeded,
                QStringLiteral("JSON exceeds %1 values").arg(m_limits.maximum_values));
        ++m_values;
        bool const observed = id != unclassified && m_observer;
        if (observed)
            m_observer->begin_value(id);
        switch (*m_at) {
        case '"':
            ++m_at;
            if (!observed)
                return skip_string() ? Value_outcome::complete : Value_outcome::failed;
            return scan_string(id, nullptr) ? Value_outcome::complete : Value_outcome::failed;
        case '{':
        case '[':
            return open_container(id);
        case 't':
            return scan_literal("true");
        case 'f':
            return scan_literal("false");
        case 'n':
            return scan_literal("null");
        default:
            if (*m_at == '-' || is_digit(*m_at))
                return scan_number(id, observed);
            return fail_syntax();
        }
    }

    Value_outcome open_container(long long id)
    {
        bool const is_array = *m_at == '[';
        std::int32_t const depth = m_stack.isEmpty() ? 1 : m_stack.back().depth + 1;
        if (depth > m_limits.maximum_depth)
            return fail(Json_preflight_error::depth_exceeded,
                QStringLiteral("JSON depth exceeds %1").arg(m_limits.maximum_depth));
        if (m_observer)
            m_observer->begin_container(
                id, is_array ? Json_root_kind::array : Json_root_kind::object);
        ++m_at;
        skip_whitespace();
        if (!at_end() && *m_at == (is_array ? ']' : '}')) {
            ++m_at;
            if (m_observer)
                m_observer->end_container();
            return Value_outcome::complete;
        }
        m_stack.append({ 0, depth, is_array,
            is_array ? detail::Json_member_name_stack::Object {} : m_names.open() });
        return Value_outcome::opened;
    }

    void close_container()
    {
        if (m_observer)
            m_observer->end_container();
        if (!m_stack.back().is_array)
            m_names.close(m_stack.back().names);
        m_stack.removeLast();
    }

    // Reads what precedes the next member value or item of the innermost container.
    bool begin_element(long long& id)
    {
        Container& top = m_stack.back();
        if (top.is_array) {
            if (top.count >= m_limits.maximum_array_items)
                return fail_bool(Json_preflight_error::array_item_limit_exceeded,
                    QStringLiteral("array exceeds %1 items").arg(m_limits.maximum_array_items));
            id = m_observer ? m_observer->classify_array_item(top.depth, top.count) : unclassified;
            ++top.count;
            return true;
        }
        if (top.count >= m_limits.maximum_object_members)
            return fail_bool(Json_preflight_error::object_member_limit_exceeded,
                QStringLiteral("object exceeds %1 members").arg(m_limits.maximum_object_members));
        ++top.count;
        if (at_end() || *m_at != '"')
            return syntax_error();
        ++m_at;
        QByteArrayView name;
        std::uint64_t prefix = 0;
        bool stable = true;
        if (!scan_plain_name(name, prefix)) {
            m_name_buffer.clear();
            bool escaped = false;
            Byte const* const name_start = m_at;
            if (!scan_string(unclassified, &m_name_buffer, &escaped))
                return false;
            stable = !escaped;
            name = escaped ? QByteArrayView(m_name_buffer.constData(), m_name_buffer.size())
                           : QByteArrayView(name_start, m_at - 1 - name_start);
            prefix = detail::Json_member_name_stack::prefix_of(name);
        }
        if (!m_names.insert(top.names, name, prefix, stable))
            return fail_bool(Json_preflight_error::duplicate_member_name,
                QStringLiteral("object contains a duplicate decoded member name"));
        if (m_at < m_end && *m_at == ':') {
            ++m_at;
        } else {
            skip_whitespace();
            if (at_end() || *m_at != ':')
                return syntax_error();
            ++m_at;
        }
        skip_whitespace();
        id = m_observer ? m_observer->classify_member(top.depth, name) : unclassified;
        return true;
    }

    using Name_buffer = QVarLengthArray<char, 64>;

    // A member name that is one plain run and its closing quote, taken in one step, with the
    // prefix its name set wants; otherwise nothing is consumed and scan_string reads it.
    bool scan_plain_name(QByteArrayView& name, std::uint64_t& prefix) noexcept
    {
        Byte const* const start = m_at;
        Byte const* stop;
        if (m_end - start >= 8) {
            std::uint64_t const word = load_word(start);
            std::uint64_t const stops = string_stops(word);
            if (stops != 0) {
                int const length = std::countr_zero(stops) / 8;
                stop = start + length;
                prefix = length == 0 ? 0 : word & (~std::uint64_t { 0 } >> (64 - 8 * length));
            } else {
                stop = plain_run_end(start + 8, m_end);
                prefix = word;
            }
        } else {
            stop = plain_run_end(start, m_end);
            prefix = detail::Json_member_name_stack::prefix_of(QByteArrayView(start, stop - start));
        }
        if (stop == m_end || *stop != '"' || stop - start > m_limits.maximum_string_bytes)
            return false;
        name = QByteArrayView(start, stop - start);
        m_at = stop + 1;
        return true;
    }

    // An unobserved string value after its opening quote: most are one plain run and their
    // closing quote; any other is read on by scan_string from where the run stopped.
    bool skip_string()
    {
        Byte const* const stop = plain_run_end(m_at, m_end);
        std::int64_t const run = stop - m_at;
        if (stop != m_end && *stop == '"' && run <= m_limits.maximum_string_bytes) {
            m_at = stop + 1;
            return true;
        }
        return scan_string(unclassified, nullptr, nullptr, stop);
    }

    // After the opening quote. For a member name, `name` collects the decoded bytes once an
    // escape shows up (until then the name is a view into the input) and `escaped` tells which.
    // `first_run_end`, when given, is where the string's first plain run is known to stop.
    bool scan_string(long long id, Name_buffer* name, bool* escaped = nullptr,
        Byte const* first_run_end = nullptr)
    {
        bool const observed = id != unclassified && m_observer;
        Byte const* collected_to = m_at; // for names: input bytes not yet copied into `name`
        std::int64_t count = 0;
        auto over_limit = [&] { return count > m_limits.maximum_string_bytes; };
        auto string_limit = [&] {
            return fail_bool(Json_preflight_error::string_limit_exceeded,
                QStringLiteral("UTF-8 value exceeds %1 bytes").arg(m_limits.maximum_string_bytes));
        };
        auto deliver = [&](char const* data, qsizetype size) {
            if (observed)
                m_observer->string_bytes(id, QByteArrayView(data, size));
        };
        for (;;) {
            Byte const* const run_start = m_at;
            m_at = first_run_end ? first_run_end : plain_run_end(m_at, m_end);
            first_run_end = nullptr;
            count += m_at - run_start;
            if (over_limit())
                return string_limit();
            deliver(reinterpret_cast<char const*>(run_start), m_at - run_start);
            if (at_end())
                return syntax_error();
            Byte const c = *m_at;
            if (c == '"') {
                if (name && escaped && *escaped)
                    name->append(reinterpret_cast<char const*>(collected_to), m_at - collected_to);
                ++m_at;
                if (observed)
                    m_observer->end_string(id);
                return true;
            }
            if (c < 0x20)
                return syntax_error();
            if (c == '\\') {
                if (name) {
                    name->append(reinterpret_cast<char const*>(collected_to), m_at - collected_to);
                    *escaped = true;
                }
                char utf8[4];
                int const length = scan_escape(utf8);
                if (length == 0)
                    return false;
                collected_to = m_at;
                count += length;
                if (over_limit())
                    return string_limit();
                if (name)
                    name->append(utf8, length);
                deliver(utf8, length);
                continue;
            }
            int const length = utf8_sequence_length(m_at, m_end);
            if (length == 0)
                return utf8_error();
            count += length;
            if (over_limit())
                return string_limit();
            deliver(reinterpret_cast<char const*>(m_at), length);
            m_at += length;
        }
    }

    // At a backslash; writes the escaped code point as UTF-8 and returns its length, or 0.
    int scan_escape(char* utf8)
    {
        ++m_at;
        if (at_end())
            return syntax_error_int();
        char simple = 0;
        switch (*m_at) {
        case '"':
            simple = '"';
            break;
        case '/':
            simple = '/';
            break;
        case '\\':
            simple = '\\';
            break;
        case 'b':
            simple = '\b';
            break;
        case 'f':
            simple = '\f';
            break;
        case 'n':
            simple = '\n';
            break;
        case 'r':
            simple = '\r';
            break;
        case 't':
            simple = '\t';
            break;
        case 'u':
            break;
        default:
            return syntax_error_int();
        }
        if (*m_at != 'u') {
            ++m_at;
            utf8[0] = simple;
            return 1;
        }
        ++m_at;
        int unit = 0;
        if (!read_hex4(unit))
            return 0;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            m_at -= 4;
            return syntax_error_int();
        }
        char32_t code_point = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (at_end() || *m_at != '\\')
                return syntax_error_int();
            ++m_at;
            if (at_end() || *m_at != 'u')
                return syntax_error_int();
            ++m_at;
            int low = 0;
            if (!read_hex4(low))
                return 0;
            if (low < 0xDC00 || low > 0xDFFF) {
                m_at -= 4;
                return syntax_error_int();
            }
            code_point = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10)
                + (static_cast<char32_t>(low) - 0xDC00);
        }
        return encode_utf8(code_point, utf8);
    }

    bool read_hex4(int& value)
    {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            int const digit = at_end() ? -1 : hex_value(*m_at);
            if (digit < 0)
                return syntax_error();
            value = value * 16 + digit;
            ++m_at;
        }
        return true;
    }

    Byte const* skip_digits(Byte const* p) const noexcept
    {
        while (p < m_end && is_digit(*p))
            ++p;
        return p;
    }

    Value_outcome scan_number(long long id, bool observed)
    {
        Byte const* const start = m_at;
        Byte const* p = start;
        if (*p == '-')
            ++p;
        if (p == m_end || !is_digit(*p)) {
            m_at = p;
            return fail_syntax();
        }
        if (*p == '0') {
            ++p;
            if (p < m_end && is_digit(*p)) {
                m_at = p;
                return fail_syntax();
            }
        } else {
            p = skip_digits(p + 1);
        }
        bool is_integer = true;
        Byte const* exponent = nullptr;
        if (p < m_end && (*p == '.' || *p == 'e' || *p == 'E')) {
            is_integer = false;
            if (*p == '.') {
                Byte const* const digits = p + 1;
                p = skip_digits(digits);
                if (p == digits) {
                    m_at = p;
                    return fail_syntax();
                }
            }
            if (p < m_end && (*p == 'e' || *p == 'E')) {
                ++p;
                exponent = p;
                if (p < m_end && (*p == '+' || *p == '-'))
                    ++p;
                Byte const* const digits = p;
                p = skip_digits(digits);
                if (p == digits) {
                    m_at = p;
                    return fail_syntax();
                }
            }
        }
        m_at = p;
        auto const* const lexeme = reinterpret_cast<char const*>(start);
        auto const size = static_cast<std::size_t>(p - start);
        if (static_cast<std::int64_t>(size) > m_limits.maximum_number_bytes)
            return fail_number(id,
                QStringLiteral("JSON number exceeds %1 bytes").arg(m_limits.maximum_number_bytes));
        if (is_integer && m_limits.check_integer_range) {
            if (!integer_fits_int64(lexeme, size))
                return fail_number(
                    id, QStringLiteral("JSON integer is outside the signed 64-bit range"));
        } else if (!parses_as_finite_double(
                       lexeme, size, reinterpret_cast<char const*>(exponent))) {
            return fail_number(id, QStringLiteral("JSON number is outside the finite range"));
        }
        if (observed)
            m_observer->number_value(
                id, QByteArrayView(lexeme, static_cast<qsizetype>(size)), is_integer);
        return Value_outcome::complete;
    }

    template <std::size_t N> Value_outcome scan_literal(char const (&literal_text)[N])
    {
        constexpr std::size_t length = N - 1;
        if (static_cast<std::size_t>(m_end - m_at) >= length
            && std::memcmp(m_at, literal_text, length) == 0) {
            m_at += length;
            return Value_outcome::complete;
        }
        // Find the first byte that differs, for the error offset.
        char const* literal = literal_text;
        for (; *literal != 0; ++literal, ++m_at) {
            if (at_end() || *m_at != static_cast<Byte>(*literal))
                return fail_syntax();
        }
        return Value_outcome::complete;
    }

    bool at_end() const noexcept { return m_at >= m_end; }

    void skip_whitespace() noexcept
    {
        while (m_at < m_end && *m_at <= ' ' && is_whitespace(*m_at))
            ++m_at;
    }

    std::int64_t offset() const noexcept { return m_at - m_begin; }

    bool fail_bool(Json_preflight_error error, QString message, long long value_id = unclassified)
    {
        m_failed = true;
        m_error = error;
        m_message = std::move(message);
        m_value_id = value_id;
        return false;
    }

    Value_outcome fail(Json_preflight_error error, QString message)
    {
        fail_bool(error, std::move(message));
        return Value_outcome::failed;
    }

    Value_outcome fail_number(long long id, QString message)
    {
        fail_bool(Json_preflight_error::number_out_of_range, std::move(message), id);
        return Value_outcome::failed;
    }

    bool utf8_error()
    {
        return fail_bool(Json_preflight_error::invalid_utf8,
            QStringLiteral("message is not valid UTF-8 at byte %1").arg(offset()));
    }

    // A syntax error at a byte that is itself broken UTF-8 is reported as the UTF-8 error.
    bool syntax_error()
    {
        if (!at_end() && *m_at >= 0x80 && utf8_sequence_length(m_at, m_end) == 0)
            return utf8_error();
        return fail_bool(Json_preflight_error::invalid_syntax,
            QStringLiteral("invalid JSON syntax at byte %1").arg(offset()));
    }

    int syntax_error_int()
    {
        syntax_error();
        return 0;
    }

    Value_outcome fail_syntax()
    {
        syntax_error();
        return Value_outcome::failed;
    }

    Json_preflight_result failure() const
    {
        Json_preflight_result result;
        result.root_kind = Json_root_kind::other;
        result.error = m_error;
        result.message = m_message;
        result.value_id = m_value_id;
        result.value_count = 0;
        return result;
    }

    Byte const* const m_begin;
    Byte const* const m_end;
    Byte const* m_at;
    Json_preflight_limits const& m_limits;
    Json_preflight_observer* const m_observer;
    std::int64_t m_values = 0;
    // Inline room for the companion message depth, so that a scan allocates nothing for the
    // nesting of ordinary documents.
    QVarLengthArray<Container, 32> m_stack;
    detail::Json_member_name_stack m_names;
    Name_buffer m_name_buffer; // the decoded bytes of a member name written with escapes
    bool m_failed = false;
    Json_preflight_error m_error = Json_preflight_error::none;
    QString m_message;
    long long m_value_id = unclassified;
};

} // namespace

Json_preflight_result preflight_json(
    QByteArray const& bytes, Json_preflight_limits const& limits, Json_preflight_observer* observer)
{
    return Scanner(bytes, limits, observer).run();
}

} // namespace corvantic
