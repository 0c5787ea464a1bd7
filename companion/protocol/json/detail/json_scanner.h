#pragma once

// The scan behind preflight_json, as a template over the observer's type, so that a caller with
// an observer of its own class (the companion message decoder) has its calls made directly.

#include "companion/protocol/json/detail/json_literal.h"
#include "companion/protocol/json/detail/json_member_name_stack.h"
#include "companion/protocol/json/detail/json_plain_runs.h"
#include "companion/protocol/json/json_preflight.h"

#include <QVarLengthArray>
#include <QtEndian>
#include <QtGlobal>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace corvantic::detail {

namespace json_scan {

using Byte = unsigned char;

inline constexpr long long unclassified = -1;

inline bool is_whitespace(Byte c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool is_digit(Byte c) noexcept
{
    return c >= '0' && c <= '9';
}

inline int hex_value(Byte c) noexcept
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
inline int utf8_sequence_length(Byte const* p, Byte const* end) noexcept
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

inline int encode_utf8(char32_t code_point, char* out) noexcept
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

inline bool integer_fits_int64(char const* lexeme, std::size_t size) noexcept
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
inline bool is_plainly_finite(
    std::size_t mantissa_size, char const* exponent, char const* end) noexcept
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
inline bool parses_as_finite_double(
    char const* lexeme, std::size_t size, char const* exponent) noexcept
{
    std::size_t const mantissa_size =
        exponent ? static_cast<std::size_t>(exponent - 1 - lexeme) : size;
    if (is_plainly_finite(mantissa_size, exponent, lexeme + size))
        return true;
    double value = 0;
    auto const [end, error] = std::from_chars(lexeme, lexeme + size, value);
    return error == std::errc() && end == lexeme + size && std::isfinite(value);
}

// One scan. An observer of type Observer is told everything as it happens; with void there is
// none and its calls are not even compiled in. An observer of a final class is called directly,
// and one that has literal_value(id, Json_literal) also hears which literal a classified value
// was, the one thing the calls of Json_preflight_observer leave out.
template <typename Observer> class Json_scanner {
    static constexpr bool Observed = !std::is_void_v<Observer>;
    static constexpr bool hears_literals = [] {
        if constexpr (Observed)
            return requires(Observer& observer) { observer.literal_value(-1, Json_literal {}); };
        else
            return false;
    }();

public:
    Json_scanner(QByteArray const& bytes, Json_preflight_limits const& limits, Observer* observer)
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
        Byte closing; // ']' or '}'
        Json_member_name_stack::Object names; // objects only
    };

    // The whole nesting lives on m_stack: a value that opens a container is followed by that
    // container's first element in this loop, not by a nested call. The cursor and the innermost
    // container are locals, so that they can stay in registers; the rarer paths below take the
    // cursor over through m_at. Whitespace is looked for only where the expected byte is not
    // there, which finds it at the same places.
    bool scan_document()
    {
        Byte const* p = m_at;
        Byte const* const end = m_end;
        std::int64_t const maximum_values = m_limits.maximum_values;
        std::int64_t values = 0;
        Container* top = nullptr;
        long long id = unclassified;
        for (;;) {
            // A value is due at p.
            if (p == end)
                return syntax_error_at(p);
            Byte c = *p;
            if (c <= ' ' && is_whitespace(c)) {
                p = skip_whitespace(p);
                if (p == end)
                    return syntax_error_at(p);
                c = *p;
            }
            if (values >= maximum_values) {
                return refuse(p, Refusal::values);
            }
            ++values;
            if constexpr (Observed) {
                if (id != unclassified)
                    m_observer->begin_value(id);
            }
            bool opened = false;
            if (c == '"') {
                if constexpr (Observed)
                    p = id != unclassified ? observed_string(p + 1, id) : skip_string(p + 1);
                else
                    p = skip_string(p + 1);
            } else if (c == '{' || c == '[') {
                p = open_container(p, top, id, opened);
            } else if (c == '-' || is_digit(c)) {
                p = scan_number(p, id);
            } else if (c == 't') {
                p = scan_literal(p, "true", id, Json_literal::true_value);
            } else if (c == 'f') {
                p = scan_literal(p, "false", id, Json_literal::false_value);
            } else if (c == 'n') {
                p = scan_literal(p, "null", id, Json_literal::null_value);
            } else {
                return syntax_error_at(p);
            }
            if (!p)
                return false;

            if (!opened) {
                // Close what ends here, up to the next element.
                for (;;) {
                    if (!top) {
                        m_at = p;
                        m_values = values;
                        return true;
                    }
                    if (p == end)
                        return syntax_error_at(p);
                    c = *p;
                    if (c <= ' ' && is_whitespace(c)) {
                        p = skip_whitespace(p);
                        if (p == end)
                            return syntax_error_at(p);
                        c = *p;
                    }
                    if (c == ',') {
                        ++p;
                        break;
                    }
                    if (c != top->closing)
                        return syntax_error_at(p);
                    ++p;
                    top = close_container();
                }
            }

            // What precedes the next member value or item of the innermost container.
            if (top->closing == ']') {
                if (top->count >= m_limits.maximum_array_items) {
                    return refuse(p, Refusal::items);
                }
                id = unclassified;
                if constexpr (Observed)
                    id = m_observer->classify_array_item(top->depth, top->count);
                ++top->count;
                continue;
            }
            p = member_name(p, *top, id);
            if (!p)
                return false;
        }
    }

    Q_ALWAYS_INLINE Byte const* open_container(
        Byte const* p, Container*& top, long long id, bool& opened)
    {
        bool const is_array = *p == '[';
        std::int32_t const depth = top ? top->depth + 1 : 1;
        if (depth > m_limits.maximum_depth) {
            return refusal(p, Refusal::depth);
        }
        if constexpr (Observed)
            m_observer->begin_container(
                id, is_array ? Json_root_kind::array : Json_root_kind::object);
        Byte const closing = is_array ? ']' : '}';
        p = skip_whitespace(p + 1);
        if (p != m_end && *p == closing) {
            if constexpr (Observed)
                m_observer->end_container();
            return p + 1;
        }
        m_stack.push_back(
            { 0, depth, closing, is_array ? Json_member_name_stack::Object {} : m_names.open() });
        top = &m_stack[m_stack.size() - 1];
        opened = true;
        return p;
    }

    // Pops the innermost container; the one around it, or null at the root.
    Container* close_container()
    {
        if constexpr (Observed)
            m_observer->end_container();
        std::size_t const size = m_stack.size();
        Container const& closed = m_stack[size - 1];
        if (closed.closing == '}')
            m_names.close(closed.names);
        m_stack.truncate(size - 1);
        return size > 1 ? &m_stack[size - 2] : nullptr;
    }

    // From the position where a member name is due to where its value begins.
    Q_ALWAYS_INLINE Byte const* member_name(Byte const* p, Container& top, long long& id)
    {
        if (top.count >= m_limits.maximum_object_members)
            return refusal(p, Refusal::members);
        ++top.count;
        if (p == m_end)
            return syntax_refusal_at(p);
        if (*p != '"') {
            p = skip_whitespace(p);
            if (p == m_end || *p != '"')
                return syntax_refusal_at(p);
        }
        ++p;
        QByteArrayView name;
        if (auto const* expected = m_names.expected_name(top.names);
            expected && repeats(p, *expected)) {
            // In an array of like objects most names are the ones of the object before.
            name = QByteArrayView(p, expected->size);
            m_names.accept_expected(top.names, *expected);
            return after_member_name(p + expected->size + 1, top, name, id);
        }
        std::uint64_t prefix = 0;
        bool stable = true;
        if (Byte const* const after = plain_name(p, name, prefix)) {
            p = after;
        } else {
            m_at = p;
            m_name_buffer.clear();
            bool escaped = false;
            if (!scan_string(unclassified, &m_name_buffer, &escaped))
                return nullptr;
            stable = !escaped;
            name = escaped ? QByteArrayView(m_name_buffer.constData(), m_name_buffer.size())
                           : QByteArrayView(p, m_at - 1 - p);
            prefix = Json_member_name_stack::prefix_of(name);
            p = m_at;
        }
        if (!m_names.insert(top.names, name, prefix, stable))
            return refusal(p, Refusal::duplicate);
        return after_member_name(p, top, name, id);
    }

    // Whether the name from `p` has exactly the bytes of `expected` and its closing quote there.
    // Those bytes hold no quote, backslash or control byte and were read once already, so the
    // name is as good as read, with nothing to check.
    Q_ALWAYS_INLINE bool repeats(
        Byte const* p, Json_member_name_stack::Entry const& expected) const noexcept
    {
        std::uint32_t const size = expected.size;
        if (m_end - p < 8 || m_end - p <= size || p[size] != '"')
            return false;
        if (size < 8)
            return (load_json_word(p) & ((std::uint64_t { 1 } << (8 * size)) - 1))
                == expected.prefix;
        if (load_json_word(p) != expected.prefix)
            return false;
        if (size <= 16)
            return std::memcmp(p + size - 8, expected.data + size - 8, 8) == 0;
        return std::memcmp(p + 8, expected.data + 8, size - std::size_t { 8 }) == 0;
    }

    // From just after a member name's closing quote to where its value begins.
    Q_ALWAYS_INLINE Byte const* after_member_name(
        Byte const* p, Container& top, QByteArrayView name, long long& id)
    {
        if (p != m_end && *p == ':') {
            ++p;
        } else {
            p = skip_whitespace(p);
            if (p == m_end || *p != ':')
                return syntax_refusal_at(p);
            ++p;
        }
        id = unclassified;
        if constexpr (Observed)
            id = m_observer->classify_member(top.depth, name);
        return p;
    }

    using Name_buffer = QVarLengthArray<char, 64>;

    // A member name that is one plain run and its closing quote, with the prefix its name set
    // wants: the position after the quote, or null (nothing consumed) for any other name.
    Q_ALWAYS_INLINE Byte const* plain_name(
        Byte const* start, QByteArrayView& name, std::uint64_t& prefix) const noexcept
    {
        Byte const* stop;
        if (m_end - start >= 8) {
            std::uint64_t const word = load_json_word(start);
            int length;
#if defined(__SSE2__)
            if (m_end - start >= 16) {
                length = json_first_stop_of_16(start);
                stop = length < 16 ? start + length : json_plain_run_end(start + 16, m_end);
            } else
#endif
            {
                std::uint64_t const stops = json_string_stops(word);
                length = stops != 0 ? std::countr_zero(stops) / 8 : 8;
                stop = length < 8 ? start + length : json_plain_run_end(start + 8, m_end);
            }
            prefix = length >= 8 ? word : word & ((std::uint64_t { 1 } << (8 * length)) - 1);
        } else {
            stop = json_plain_run_end(start, m_end);
            prefix = Json_member_name_stack::prefix_of(QByteArrayView(start, stop - start));
        }
        if (stop == m_end || *stop != '"' || stop - start > m_limits.maximum_string_bytes)
            return nullptr;
        name = QByteArrayView(start, stop - start);
        return stop + 1;
    }

    // An unobserved string value after its opening quote: most are one plain run and their
    // closing quote; any other is read on by scan_string from where the run stopped.
    Q_ALWAYS_INLINE Byte const* skip_string(Byte const* p)
    {
        Byte const* const stop = json_plain_run_end(p, m_end);
        if (stop != m_end && *stop == '"' && stop - p <= m_limits.maximum_string_bytes)
            return stop + 1;
        m_at = p;
        return scan_string(unclassified, nullptr, nullptr, stop) ? m_at : nullptr;
    }

    // A classified string: a plain run and its closing quote reach the observer as one chunk,
    // as scan_string would hand them over; any other string is left to scan_string.
    Byte const* observed_string(Byte const* p, long long id)
    {
        Byte const* const stop = json_plain_run_end(p, m_end);
        if (stop != m_end && *stop == '"' && stop - p <= m_limits.maximum_string_bytes) {
            m_observer->string_bytes(
                id, QByteArrayView(reinterpret_cast<char const*>(p), stop - p));
            m_observer->end_string(id);
            return stop + 1;
        }
        m_at = p;
        return scan_string(id, nullptr, nullptr, stop) ? m_at : nullptr;
    }

    Q_ALWAYS_INLINE Byte const* skip_whitespace(Byte const* p) const noexcept
    {
        while (p != m_end && *p <= ' ' && is_whitespace(*p))
            ++p;
        return p;
    }

    Q_NEVER_INLINE bool syntax_error_at(Byte const* p)
    {
        m_at = p;
        return syntax_error();
    }

    Q_NEVER_INLINE Byte const* syntax_refusal_at(Byte const* p)
    {
        syntax_error_at(p);
        return nullptr;
    }

    // After the opening quote. For a member name, `name` collects the decoded bytes once an
    // escape shows up (until then the name is a view into the input) and `escaped` tells which.
    // `first_run_end`, when given, is where the string's first plain run is known to stop.
    bool scan_string(long long id, Name_buffer* name, bool* escaped = nullptr,
        Byte const* first_run_end = nullptr)
    {
        bool const observed = Observed && id != unclassified;
        Byte const* collected_to = m_at; // for names: input bytes not yet copied into `name`
        std::int64_t count = 0;
        auto over_limit = [&] { return count > m_limits.maximum_string_bytes; };
        auto string_limit = [&] { return refuse(m_at, Refusal::string_bytes); };
        auto deliver = [&](char const* data, qsizetype size) {
            if constexpr (Observed) {
                if (observed)
                    m_observer->string_bytes(id, QByteArrayView(data, size));
            }
        };
        for (;;) {
            Byte const* const run_start = m_at;
            m_at = first_run_end ? first_run_end : json_plain_run_end(m_at, m_end);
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
                if constexpr (Observed) {
                    if (observed)
                        m_observer->end_string(id);
                }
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

    // The position after the number at `p`, or null.
    Q_ALWAYS_INLINE Byte const* scan_number(Byte const* const start, long long id)
    {
        Byte const* p = start;
        if (*p == '-')
            ++p;
        if (p == m_end || !is_digit(*p))
            return syntax_refusal_at(p);
        if (*p == '0') {
            ++p;
            if (p != m_end && is_digit(*p))
                return syntax_refusal_at(p);
        } else {
            p = skip_digits(p + 1);
        }
        bool is_integer = true;
        Byte const* exponent = nullptr;
        if (p != m_end && (*p == '.' || *p == 'e' || *p == 'E')) {
            is_integer = false;
            p = number_tail(p, exponent);
            if (!p)
                return nullptr;
        }
        auto const* const lexeme = reinterpret_cast<char const*>(start);
        auto const size = static_cast<std::size_t>(p - start);
        if (static_cast<std::int64_t>(size) > m_limits.maximum_number_bytes)
            return refusal(p, Refusal::number_bytes, id);
        if (is_integer && m_limits.check_integer_range) {
            if (!integer_fits_int64(lexeme, size))
                return refusal(p, Refusal::integer_range, id);
        } else if (!parses_as_finite_double(
                       lexeme, size, reinterpret_cast<char const*>(exponent))) {
            return refusal(p, Refusal::finite_range, id);
        }
        if constexpr (Observed) {
            if (id != unclassified)
                m_observer->number_value(
                    id, QByteArrayView(lexeme, static_cast<qsizetype>(size)), is_integer);
        }
        return p;
    }

    // The fraction and exponent from `p` at '.', 'e' or 'E'; `exponent` is set past the letter.
    Byte const* number_tail(Byte const* p, Byte const*& exponent)
    {
        if (*p == '.') {
            Byte const* const digits = p + 1;
            p = skip_digits(digits);
            if (p == digits)
                return syntax_refusal_at(p);
        }
        if (p != m_end && (*p == 'e' || *p == 'E')) {
            ++p;
            exponent = p;
            if (p != m_end && (*p == '+' || *p == '-'))
                ++p;
            Byte const* const digits = p;
            p = skip_digits(digits);
            if (p == digits)
                return syntax_refusal_at(p);
        }
        return p;
    }

    template <std::size_t N>
    Q_ALWAYS_INLINE Byte const* scan_literal(
        Byte const* p, char const (&literal_text)[N], long long id, Json_literal literal)
    {
        constexpr std::size_t length = N - 1;
        if (static_cast<std::size_t>(m_end - p) >= length
            && std::memcmp(p, literal_text, length) == 0) {
            if constexpr (hears_literals) {
                if (id != unclassified)
                    m_observer->literal_value(id, literal);
            }
            return p + length;
        }
        // Find the first byte that differs, for the error offset.
        for (char const* literal_byte = literal_text; *literal_byte != 0; ++literal_byte, ++p) {
            if (p == m_end || *p != static_cast<Byte>(*literal_byte))
                return syntax_refusal_at(p);
        }
        return p;
    }

    bool at_end() const noexcept { return m_at >= m_end; }

    void skip_whitespace() noexcept
    {
        while (m_at < m_end && *m_at <= ' ' && is_whitespace(*m_at))
            ++m_at;
    }

    std::int64_t offset() const noexcept { return m_at - m_begin; }

    enum class Refusal {
        values,
        depth,
        members,
        items,
        string_bytes,
        number_bytes,
        integer_range,
        finite_range,
        duplicate,
    };

    // Records the first error; always false. Out of line, so that the scan's own code stays
    // small around the loop that runs it.
    Q_NEVER_INLINE bool refuse(Byte const* p, Refusal what, long long value_id = unclassified)
    {
        m_at = p;
        switch (what) {
        case Refusal::values:
            return fail_bool(Json_preflight_error::value_limit_exceeded,
                QStringLiteral("JSON exceeds %1 values").arg(m_limits.maximum_values));
        case Refusal::depth:
            return fail_bool(Json_preflight_error::depth_exceeded,
                QStringLiteral("JSON depth exceeds %1").arg(m_limits.maximum_depth));
        case Refusal::members:
            return fail_bool(Json_preflight_error::object_member_limit_exceeded,
                QStringLiteral("object exceeds %1 members").arg(m_limits.maximum_object_members));
        case Refusal::items:
            return fail_bool(Json_preflight_error::array_item_limit_exceeded,
                QStringLiteral("array exceeds %1 items").arg(m_limits.maximum_array_items));
        case Refusal::string_bytes:
            return fail_bool(Json_preflight_error::string_limit_exceeded,
                QStringLiteral("UTF-8 value exceeds %1 bytes").arg(m_limits.maximum_string_bytes));
        case Refusal::number_bytes:
            return fail_bool(Json_preflight_error::number_out_of_range,
                QStringLiteral("JSON number exceeds %1 bytes").arg(m_limits.maximum_number_bytes),
                value_id);
        case Refusal::integer_range:
            return fail_bool(Json_preflight_error::number_out_of_range,
                QStringLiteral("JSON integer is outside the signed 64-bit range"), value_id);
        case Refusal::finite_range:
            return fail_bool(Json_preflight_error::number_out_of_range,
                QStringLiteral("JSON number is outside the finite range"), value_id);
        case Refusal::duplicate:
            return fail_bool(Json_preflight_error::duplicate_member_name,
                QStringLiteral("object contains a duplicate decoded member name"));
        }
        return false;
    }

    Byte const* refusal(Byte const* p, Refusal what, long long value_id = unclassified)
    {
        refuse(p, what, value_id);
        return nullptr;
    }

    bool fail_bool(Json_preflight_error error, QString message, long long value_id = unclassified)
    {
        m_error = error;
        m_message = std::move(message);
        m_value_id = value_id;
        return false;
    }

    Q_NEVER_INLINE bool utf8_error()
    {
        return fail_bool(Json_preflight_error::invalid_utf8,
            QStringLiteral("message is not valid UTF-8 at byte %1").arg(offset()));
    }

    // A syntax error at a byte that is itself broken UTF-8 is reported as the UTF-8 error.
    Q_NEVER_INLINE bool syntax_error()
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
    Observer* const m_observer;
    std::int64_t m_values = 0;
    // Inline room for the companion message depth, so that a scan allocates nothing for the
    // nesting of ordinary documents.
    Spilling_array<Container, 32> m_stack;
    Json_member_name_stack m_names;
    Name_buffer m_name_buffer; // the decoded bytes of a member name written with escapes
    Json_preflight_error m_error = Json_preflight_error::none;
    QString m_message;
    long long m_value_id = unclassified;
};

} // namespace json_scan

template <typename Observer>
[[nodiscard]] Json_preflight_result scan_json(
    QByteArray const& bytes, Json_preflight_limits const& limits, Observer* observer)
{
    return json_scan::Json_scanner<Observer>(bytes, limits, observer).run();
}

} // namespace corvantic::detail
