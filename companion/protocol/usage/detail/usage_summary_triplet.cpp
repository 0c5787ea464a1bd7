/*
 * Summarises a long text as three JSON members and checks such members on arrival. Writer and
 * checker build the member names with the same helper and use the same display bound, so the two
 * sides change together. The checker settles the types first and then whether the three values
 * agree with one another.
 */
#include "companion/protocol/usage/detail/usage_summary_triplet.h"

#include "companion/protocol/json/detail/utf8_length.h"
#include "companion/protocol/usage/bounded_utf8_text_preview.h"
#include "companion/protocol/usage/detail/usage_text_forms.h"

#include <QJsonValue>

namespace corvantic::companion::detail {

namespace {

using namespace Qt::StringLiterals;

struct Triplet_names {
    QString display;
    QString complete;
    QString utf8_bytes;
};

Triplet_names triplet_names(QStringView prefix)
{
    QString const stem = prefix.toString();
    return { stem + "_display"_L1, stem + "_complete"_L1, stem + "_utf8_bytes"_L1 };
}

} // namespace

Protocol_error check_summary_triplet(
    QJsonObject const& record, QStringView prefix, QString const& field_path)
{
    Triplet_names const names = triplet_names(prefix);
    QJsonValue const display = record.value(names.display);
    QJsonValue const complete = record.value(names.complete);
    QJsonValue const utf8_bytes = record.value(names.utf8_bytes);
    // A missing member reads as undefined and fails its type test here, so absence and a wrong
    // type give the same error.
    if (!display.isString() || !complete.isBool() || !utf8_bytes.isDouble())
        return { Protocol_error_code::invalid_field_type, field_path,
            QStringLiteral("summary triplet is invalid") };
    QString const text = display.toString();
    std::int64_t const shown = utf8_length(text);
    // A number that is no exact integer becomes -1, which is below any shown length and so fails
    // the test that follows.
    std::int64_t const total = exact_json_integer(utf8_bytes).value_or(-1);
    // With 1,024 bytes shown and a total of 3,000, the triplet passes as incomplete but fails if
    // it claims to be complete.
    bool const truthful = is_well_formed_text(text) && shown <= summary_display_bytes
        && total >= shown && (!complete.toBool() || total == shown);
    if (!truthful)
        return { Protocol_error_code::field_out_of_range, field_path,
            QStringLiteral("summary does not preserve its bounded truth") };
    return {};
}

void write_summary_triplet(QJsonObject& record, QStringView prefix, QString const& text)
{
    Triplet_names const names = triplet_names(prefix);
    Bounded_utf8_text_preview const preview =
        bounded_utf8_text_preview(text, summary_display_bytes);
    record.insert(names.display, preview.text);
    record.insert(names.complete, preview.complete);
    record.insert(names.utf8_bytes, static_cast<qint64>(preview.utf8_bytes));
}

} // namespace corvantic::companion::detail
