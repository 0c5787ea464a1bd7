/*
 * Converts the viewport presentation record to and from its JSON object. Both directions take the
 * policy through one table of names, where the index of a name is the number held in the record.
 * The decoder has three outcomes: refused, accepted with a record, and accepted without one
 * because a version differs from the one known here.
 */
#include "companion/canvas/terminal_presentation.h"

#include <QString>

#include <array>
#include <cmath>
#include <cstdint>

namespace corvantic::terminal_presentation {

namespace {

using namespace Qt::StringLiterals;

constexpr std::array<QLatin1StringView, 2> policy_names { "native"_L1, "content_tail"_L1 };
constexpr std::int64_t below_2_31 = std::int64_t { 1 } << 31;
constexpr int row_limit = 32768;

// A JSON number holding an integer in [0, 2^31).
std::optional<int> row_number(QJsonValue const& value)
{
    if (!value.isDouble())
        return std::nullopt;
    double const n = value.toDouble();
    // The finite test comes first, then the fraction and the range, so the cast below cannot
    // overflow: 7.5 fails on trunc, 2147483648 fails on the bound, and 2147483647 passes.
    if (!std::isfinite(n) || std::trunc(n) != n || n < 0 || n >= static_cast<double>(below_2_31))
        return std::nullopt;
    return static_cast<int>(n);
}

} // namespace

QJsonObject encode(kzr_terminal::Terminal_canvas_presentation const& presentation)
{
    // The policy is an index into policy_names, so this test also keeps the lookup below inside
    // the table; policy 1 is written as "content_tail".
    if (presentation.record_version != 2 || presentation.policy >= policy_names.size())
        return {};
    return QJsonObject {
        { "version"_L1, 1 },
        { "record_version"_L1, 2 },
        { "policy"_L1, policy_names[presentation.policy] },
        { "content_end_row_exclusive"_L1, presentation.content_end_row_exclusive },
        { "clear_page_start_row"_L1, presentation.clear_page_start_row },
        { "covered_rows"_L1, presentation.covered_rows },
        { "visible_rows"_L1, presentation.visible_rows },
        { "offset_from_tail"_L1, presentation.offset_from_tail },
        { "logical_cursor_visible"_L1, presentation.logical_cursor_visible },
        { "frozen"_L1, presentation.frozen },
    };
}

Decoded_presentation decode(QJsonValue const& value)
{
    if (!value.isObject())
        return {};
    QJsonObject const object = value.toObject();
    auto const version = row_number(object.value("version"_L1));
    auto const record_version = row_number(object.value("record_version"_L1));
    if (!version || !record_version)
        return {};
    // Decided before the other members are looked at, because another version may have different
    // ones: an object with just version 1 and record_version 3 is acceptable and carries nothing.
    if (*version != 1 || *record_version != 2)
        return { true, std::nullopt };

    auto const content_end = row_number(object.value("content_end_row_exclusive"_L1));
    auto const clear_page_start = row_number(object.value("clear_page_start_row"_L1));
    auto const covered = row_number(object.value("covered_rows"_L1));
    auto const visible = row_number(object.value("visible_rows"_L1));
    auto const offset = row_number(object.value("offset_from_tail"_L1));
    QJsonValue const cursor_visible = object.value("logical_cursor_visible"_L1);
    QJsonValue const frozen = object.value("frozen"_L1);
    QJsonValue const policy = object.value("policy"_L1);
    std::optional<std::uint8_t> policy_index;
    // A missing, non-string or unknown policy matches no name, leaves the index empty and is
    // refused below.
    for (std::size_t i = 0; i < policy_names.size(); ++i) {
        if (policy.isString() && policy.toString() == policy_names[i])
            policy_index = static_cast<std::uint8_t>(i);
    }
    // Ten members in all, with each of the ten known ones checked, leaves no room for an extra
    // one. The content end may equal the clear page start, and covered rows may be 0, but at least
    // one row must be visible.
    if (object.size() != 10 || !content_end || !clear_page_start || !covered || !visible || !offset
        || *content_end < *clear_page_start || *covered > row_limit || *visible < 1
        || *visible > row_limit || !cursor_visible.isBool() || !frozen.isBool() || !policy_index)
        return {};

    kzr_terminal::Terminal_canvas_presentation presentation;
    presentation.record_version = 2;
    presentation.policy = *policy_index;
    presentation.content_end_row_exclusive = *content_end;
    presentation.clear_page_start_row = *clear_page_start;
    presentation.covered_rows = *covered;
    presentation.visible_rows = *visible;
    presentation.offset_from_tail = *offset;
    presentation.logical_cursor_visible = cursor_visible.toBool();
    presentation.frozen = frozen.toBool();
    return { true, presentation };
}

} // namespace corvantic::terminal_presentation
