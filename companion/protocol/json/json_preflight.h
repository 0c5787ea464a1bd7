#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>

namespace corvantic {

// Bounds that a JSON text must keep before any parser sees it.
struct Json_preflight_limits {
    std::int32_t maximum_depth = 0;           // the root container has depth 1
    std::int64_t maximum_values = 0;          // scalars and containers, the root included
    std::int64_t maximum_object_members = 0;
    std::int64_t maximum_array_items = 0;
    std::int64_t maximum_string_bytes = 0;    // decoded UTF-8 bytes of a string or member name
    std::int64_t maximum_number_bytes = 0;    // lexeme length, sign included
    bool allow_byte_order_mark = false;
    bool check_integer_range = true;          // integer lexemes must fit a signed 64-bit value
};

enum class Json_root_kind : std::int32_t {
    object = 0,
    array = 1,
    other = 2,
};

enum class Json_preflight_error : std::int32_t {
    none = 0,
    invalid_utf8 = 1,
    invalid_syntax = 2,
    depth_exceeded = 3,
    object_member_limit_exceeded = 4,
    array_item_limit_exceeded = 5,
    value_limit_exceeded = 6,
    string_limit_exceeded = 7,
    number_out_of_range = 8,
    duplicate_member_name = 9,
};

struct Json_preflight_result {
    Json_root_kind root_kind = Json_root_kind::other;
    Json_preflight_error error = Json_preflight_error::none;
    QString message;
    std::int64_t value_id = -1;   // for number_out_of_range: the failing number's id
    std::int64_t value_count = 0; // on success: the number of values scanned

    [[nodiscard]] bool ok() const noexcept { return error == Json_preflight_error::none; }
};

// Lets a caller pick out a few fields during the scan. Values are classified by an id; -1 means
// of no interest, and only values with another id reach begin_value and the content calls.
class Json_preflight_observer {
public:
    virtual ~Json_preflight_observer() = default;

    virtual void begin_container(long long id, Json_root_kind kind);
    virtual void end_container();
    // `depth` is the depth of the object that holds the member; `name` is decoded.
    virtual long long classify_member(int depth, QByteArrayView name) = 0;
    virtual long long classify_array_item(int depth, long long index);
    virtual void begin_value(long long id) = 0;
    // Decoded UTF-8 content of a classified string, in pieces that may be empty.
    virtual void string_bytes(long long id, QByteArrayView chunk) = 0;
    virtual void end_string(long long id) = 0;
    // The lexeme as written; `is_integer` when it has neither fraction nor exponent.
    virtual void number_value(long long id, QByteArrayView lexeme, bool is_integer) = 0;
};

// One forward pass over `bytes`; builds no document. `observer` may be null.
[[nodiscard]] Json_preflight_result preflight_json(QByteArray const& bytes,
                                                   Json_preflight_limits const& limits,
                                                   Json_preflight_observer* observer);

} // namespace corvantic
