/*
 * Reads the grant in one bounded scan: preflight_json() drives Grant_observer, which sorts the
 * top-level members by id and collects their text, and read_relay_authority_grant() then judges
 * what was collected. Route and endpoint are compared with the device's own, the expiry with the
 * clock, and the result passes through the rendezvous record encoder and decoder. A failure at any
 * step yields nothing, without saying which step refused.
 */
#include "mobile/src/relay_authority_grant.h"

#include "companion/base/secure_bytes.h"
#include "companion/protocol/json/json_preflight.h"

#include <QByteArrayView>

#include <array>
#include <charconv>
#include <system_error>

namespace corvantic_mobile {

namespace {

// The values index m_text and m_string, so those arrays need five places; members with another
// name share 0, and nothing is collected for them.
enum Member : long long { other = 0, route = 1, endpoint = 2, expires_at = 3, assertion = 4 };

// Picks the four members out of the top-level object while the preflight scans it.
class Grant_observer final : public corvantic::Json_preflight_observer {
public:
    // Reserved up front, so that growing never leaves an unwiped copy of the assertion behind.
    Grant_observer() { m_text[assertion].reserve(4'096); }
    ~Grant_observer() override { corvantic::secure_wipe(m_text[assertion]); }

    long long classify_member(int depth, QByteArrayView name) override
    {
        if (depth != 1)
            return -1;
        ++m_members;
        if (name == "route")
            return route;
        if (name == "endpoint")
            return endpoint;
        if (name == "expires_at")
            return expires_at;
        if (name == "assertion")
            return assertion;
        return other;
    }
    void begin_value(long long) override { }
    void string_bytes(long long id, QByteArrayView chunk) override
    {
        // Appends, because a string may arrive in several chunks; the test also keeps the id -1 of
        // nested members from being used as an index.
        if (id > other)
            m_text[id].append(chunk);
    }
    void end_string(long long id) override
    {
        if (id > other)
            m_string[id] = true;
    }
    void number_value(long long id, QByteArrayView lexeme, bool is_integer) override
    {
        if (id != expires_at || !is_integer)
            return;
        // from_chars reports an overflow as an error, and the end check demands that the whole
        // lexeme was read.
        std::int64_t value = 0;
        auto const [end, error] = std::from_chars(lexeme.begin(), lexeme.end(), value);
        if (error == std::errc() && end == lexeme.end()) {
            m_expires_at = value;
            m_integer = true;
        }
    }

    int m_members = 0;
    std::array<QByteArray, 5> m_text;
    std::array<bool, 5> m_string {};
    std::int64_t m_expires_at = 0;
    bool m_integer = false;
};

// Seconds whose milliseconds still fit a signed 64-bit value.
constexpr std::int64_t expires_at_limit = 9'223'372'036'854'776LL;

} // namespace

std::optional<corvantic::companion::Relay_rendezvous> read_relay_authority_grant(
    QByteArray const& body, Relay_grant_expectation const& expected)
{
    corvantic::Json_preflight_limits limits;
    limits.maximum_depth = 2;
    limits.maximum_values = 5;
    limits.maximum_object_members = 4;
    limits.maximum_array_items = 0;
    limits.maximum_string_bytes = 4'096;
    limits.maximum_number_bytes = 16;
    limits.allow_byte_order_mark = false;
    limits.check_integer_range = true;
    Grant_observer observer;
    corvantic::Json_preflight_result const scanned =
        corvantic::preflight_json(body, limits, &observer);
    // Four members in total, with three strings and one integer found under their names, leave no
    // room for an unknown or repeated member.
    if (!scanned.ok() || scanned.root_kind != corvantic::Json_root_kind::object
        || observer.m_members != 4 || !observer.m_string[route] || !observer.m_string[endpoint]
        || !observer.m_string[assertion] || !observer.m_integer)
        return std::nullopt;
    auto constexpr base64url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    // The comparison is by exact spelling: a route byte 0xff must arrive as "_w", not as "_w==".
    if (observer.m_text[route] != expected.route.toBase64(base64url)
        || observer.m_text[endpoint] != expected.endpoint.toEncoded(QUrl::FullyEncoded))
        return std::nullopt;
    // Rounds down for negative clocks too: -1 ms gives second -1, where plain division would give
    // 0.
    std::int64_t const now_s =
        expected.now_ms >= 0 ? expected.now_ms / 1'000 : -((-expected.now_ms + 999) / 1'000);
    if (observer.m_expires_at <= now_s || observer.m_expires_at >= expires_at_limit)
        return std::nullopt;

    corvantic::companion::Relay_rendezvous granted;
    granted.assertion = corvantic::companion::Pairing_secret_buffer(observer.m_text[assertion]);
    granted.expires_at_ms = observer.m_expires_at * 1'000;
    corvantic::companion::Pairing_secret_buffer const record =
        corvantic::companion::encode_relay_rendezvous(granted);
    if (record.empty())
        return std::nullopt;
    std::optional<corvantic::companion::Relay_rendezvous> decoded =
        corvantic::companion::decode_relay_rendezvous(record.view(), expected.now_ms);
    if (!decoded)
        return std::nullopt;
    // A usable time of 0 counts as unlimited here. With a deadline of 10'000, both 0 and 12'000
    // become 10'000, while 8'000 stays.
    if (expected.deadline_ms != 0
        && (decoded->usable_until_ms == 0 || decoded->usable_until_ms > expected.deadline_ms))
        decoded->usable_until_ms = expected.deadline_ms;
    return decoded;
}

} // namespace corvantic_mobile
