#pragma once

#include <QString>
#include <QVariant>

#include <array>
#include <cstdint>

namespace corvantic {

// A provider's token count broken down by category; a category the provider did not report
// stays unknown rather than zero.
struct token_usage_breakdown_t {
    std::uint64_t input_tokens = 0;
    bool input_tokens_known = false;
    std::uint64_t output_tokens = 0;
    bool output_tokens_known = false;
    std::uint64_t cache_read_input_tokens = 0;
    bool cache_read_input_tokens_known = false;
    std::uint64_t cache_creation_input_tokens = 0;
    bool cache_creation_input_tokens_known = false;

    friend bool operator==(
        token_usage_breakdown_t const&, token_usage_breakdown_t const&) = default;
};

namespace token_usage_breakdown_detail {

// One category: its wire key and the two members of the breakdown that hold it.
struct Field {
    QString key;
    std::uint64_t token_usage_breakdown_t::* tokens;
    bool token_usage_breakdown_t::* known;
};

// Input, output, cache read, cache creation: the fixed order of the categories.
extern std::array<Field, 4> const k_fields;

} // namespace token_usage_breakdown_detail

// On which calendar day the tokens of a usage history were counted.
struct token_usage_date_attribution_t {
    bool event_date = false; // on the date of the event or turn that produced them
    bool accumulated_date = false; // accumulated per source record, on that record's date
    bool unknown_date = false; // some records do not say which convention their date follows
    bool metadata_unavailable = false; // the attribution could not be established for some usage

    friend bool operator==(
        token_usage_date_attribution_t const&, token_usage_date_attribution_t const&) = default;
};

// The "date_attribution" member of a ready combined history, converted to a QVariant (invalid
// when absent). Anything but the exact version-1 form says only that the metadata is
// unavailable.
[[nodiscard]] token_usage_date_attribution_t decode_token_usage_date_attribution(
    QVariant const& value);

// The paragraph shown beside the combined usage; empty when no flag is set.
[[nodiscard]] QString token_usage_date_explanation(
    token_usage_date_attribution_t const& attribution);

} // namespace corvantic
