#pragma once

#include <QMetaType>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

namespace corvantic::companion {

// Outcomes of every locator operation. The numbers are fixed: the transport logs them.
enum class Locator_error_code : std::int32_t {
    none = 0,
    datagram_too_large = 1,
    // 2 is never produced and stays free.
    malformed_datagram = 3,
    root_not_object = 4,
    duplicate_member = 5,
    unknown_member = 6,
    missing_member = 7,
    invalid_member_type = 8,
    invalid_member_value = 9,
    unsupported_version = 10,
    unexpected_message_type = 11,
    invalid_settings = 12,
    round_expired = 13,
    retry_not_due = 14,
    query_budget_exhausted = 15,
    source_outside_private_lan = 16,
    installation_mismatch = 17,
    nonce_mismatch = 18,
    candidate_already_admitted = 19,
    candidate_budget_exhausted = 20,
    candidate_unknown = 21,
    candidate_already_tried = 22,
    connection_failed = 23,
    attempt_timed_out = 24,
    authentication_rejected = 25,
    candidate_already_selected = 26,
    duplicate_query = 27,
    source_rate_limited = 28,
    responder_capacity_exhausted = 29,
};

// `field` names a datagram member or an area ("datagram", "reply", "round", "source", ...).
// Field and message are empty on success.
struct Locator_error {
    Locator_error_code code = Locator_error_code::none;
    QString field;
    QString message;

    [[nodiscard]] bool ok() const noexcept { return code == Locator_error_code::none; }
    friend bool operator==(Locator_error const&, Locator_error const&) = default;
};

// `value` is present exactly when `error` is `none`.
template <typename T> struct Locator_result {
    std::optional<T> value;
    Locator_error error;

    [[nodiscard]] bool ok() const noexcept { return value.has_value(); }

    static Locator_result success(T result) { return {std::move(result), {}}; }
    static Locator_result failure(Locator_error failure)
    {
        return {std::nullopt, std::move(failure)};
    }
};

} // namespace corvantic::companion

Q_DECLARE_METATYPE(corvantic::companion::Locator_error_code)
