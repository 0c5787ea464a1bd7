/*
 * Validates complete session records member by member and stops at the first failure, returning it
 * with the path of the offending member. A reader bound to one JSON object does the single checks
 * on presence, type, range and wording, and the free functions below run it over tables of field
 * specifications and fixed member names. The order of the calls decides which error a record with
 * several faults reports. Title sources and decimal texts have entry points of their own, which
 * the record check also reaches, so a nested value meets the same rules as one checked alone.
 */
#include "companion/protocol/session_record.h"

#include "companion/protocol/detail/session_record_fields.h"
#include "companion/protocol/json/canonical_decimal.h"
#include "companion/protocol/json/detail/utf8_length.h"
#include "companion/protocol/json/field_path.h"
#include "companion/protocol/session_wire_names.h"
#include "companion/protocol/vocabularies.h"

#include <QJsonArray>
#include <QLatin1StringView>
#include <QSet>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

using detail::maximum_json_safe_integer;
using detail::record_text_fields;
using detail::Session_field_kind;
using detail::Session_field_spec;
using detail::title_source_fields;

constexpr qsizetype maximum_text_utf8_bytes = detail::maximum_session_text_utf8_bytes;
constexpr qsizetype maximum_display_utf8_bytes = detail::maximum_session_display_utf8_bytes;
constexpr int title_sources_full_version = detail::title_sources_full_version;
constexpr qsizetype title_sources_full_members = detail::title_sources_full_members;

Protocol_error failure(Protocol_error_code code, QString field, QString message)
{
    return { code, std::move(field), std::move(message) };
}

Protocol_error missing(QString field)
{
    return failure(Protocol_error_code::missing_field, std::move(field),
        QStringLiteral("required field is missing"));
}

Protocol_error not_a_string(QString field)
{
    return failure(Protocol_error_code::invalid_field_type, std::move(field),
        QStringLiteral("field must be a string"));
}

Protocol_error invalid_unicode(QString field)
{
    return failure(Protocol_error_code::field_out_of_range, std::move(field),
        QStringLiteral("field must contain valid Unicode scalar values"));
}

// Reads the members of one object, reporting each at the object's path.
class Record_reader {
public:
    Record_reader(QJsonObject const& object, QString const& path)
        : m_object(object)
        , m_path(path)
    {
    }

    [[nodiscard]] QString path_of(QLatin1StringView name) const
    {
        return join_field_path(m_path, name);
    }

    [[nodiscard]] QJsonValue value(QLatin1StringView name) const { return m_object.value(name); }

    [[nodiscard]] Protocol_error text(Session_field_spec const& spec) const
    {
        QJsonValue const member = value(spec.name);
        // Only an absent member counts as missing. A JSON null is present, so it fails the string
        // check below even when the field is optional.
        if (member.isUndefined())
            return spec.required ? missing(path_of(spec.name)) : Protocol_error {};
        if (!member.isString())
            return not_a_string(path_of(spec.name));
        QString const text = member.toString();
        // Refuses lone surrogates before any length is measured, so the UTF-8 count below is taken
        // of well-formed text.
        if (!QStringView(text).isValidUtf16())
            return invalid_unicode(path_of(spec.name));
        if (text.isEmpty() && !spec.empty_allowed)
            return failure(Protocol_error_code::field_out_of_range, path_of(spec.name),
                QStringLiteral("field must not be empty"));
        // Counts UTF-16 code units, while the next check counts bytes. A euro sign is one unit
        // here and three bytes there, so text can pass one limit and still break the other.
        if (text.size() > spec.maximum_length)
            return failure(Protocol_error_code::string_limit_exceeded, path_of(spec.name),
                QStringLiteral("string value exceeds %1 characters").arg(spec.maximum_length));
        if (detail::utf8_length(text) > maximum_text_utf8_bytes)
            return failure(Protocol_error_code::string_limit_exceeded, path_of(spec.name),
                QStringLiteral("UTF-8 value exceeds %1 bytes").arg(maximum_text_utf8_bytes));
        // An empty text that the specification allows ends here. The kind check must not see it,
        // since a canonical decimal, for one, refuses empty text.
        if (text.isEmpty())
            return {};
        return check_kind(text, spec);
    }

    [[nodiscard]] Protocol_error integer(
        QLatin1StringView name, bool required, std::int64_t minimum, std::int64_t maximum) const
    {
        QJsonValue const member = value(name);
        if (member.isUndefined())
            return required ? missing(path_of(name)) : Protocol_error {};
        if (!member.isDouble())
            return failure(Protocol_error_code::invalid_field_type, path_of(name),
                QStringLiteral("field must be a JSON number"));
        // The bounds lie within 2^53, where doubles are exact, so comparing as double is safe.
        double const number = member.toDouble();
        // Truncation tells whole numbers from fractions: 3.0 passes because JSON numbers carry no
        // separate integer type here, while 3.5 is refused. Both bounds are inclusive.
        bool const in_range = std::isfinite(number) && std::trunc(number) == number
            && number >= static_cast<double>(minimum) && number <= static_cast<double>(maximum);
        if (!in_range)
            return failure(Protocol_error_code::field_out_of_range, path_of(name),
                QStringLiteral("field must be an integer in [%1, %2]").arg(minimum).arg(maximum));
        return {};
    }

    [[nodiscard]] Protocol_error boolean(QLatin1StringView name, bool required) const
    {
        QJsonValue const member = value(name);
        if (member.isUndefined())
            return required ? missing(path_of(name)) : Protocol_error {};
        if (!member.isBool())
            return failure(Protocol_error_code::invalid_field_type, path_of(name),
                QStringLiteral("field must be a boolean"));
        return {};
    }

    // A displayed summary of a value and whether it is the whole value: complete means the
    // display is all B bytes of it, incomplete means a preview of a longer one.
    [[nodiscard]] Protocol_error display_triplet(QLatin1StringView display_name,
        QLatin1StringView complete_name, QLatin1StringView bytes_name) const
    {
        // The three members are always required, and each is checked for type and range before the
        // byte count is compared with the display, so the comparison at the end can rely on them.
        QJsonValue const display = value(display_name);
        if (display.isUndefined())
            return missing(path_of(display_name));
        if (!display.isString())
            return not_a_string(path_of(display_name));
        QString const text = display.toString();
        if (!QStringView(text).isValidUtf16())
            return invalid_unicode(path_of(display_name));
        qsizetype const displayed_bytes = detail::utf8_length(text);
        if (displayed_bytes > maximum_display_utf8_bytes)
            return failure(Protocol_error_code::string_limit_exceeded, path_of(display_name),
                QStringLiteral("display value exceeds %1 UTF-8 bytes")
                    .arg(maximum_display_utf8_bytes));
        if (Protocol_error error = boolean(complete_name, true); !error.ok())
            return error;
        if (Protocol_error error = integer(bytes_name, true, 0, maximum_json_safe_integer);
            !error.ok())
            return error;
        // The conversion is exact, and it must follow the range check: casting a double that does
        // not fit the integer type is undefined behaviour.
        auto const value_bytes = static_cast<std::int64_t>(value(bytes_name).toDouble());
        // With 12 displayed bytes, a complete summary must state exactly 12 and an incomplete one
        // at least 13. An empty display marked incomplete therefore needs a count of 1 or more.
        if (value(complete_name).toBool()) {
            if (value_bytes != displayed_bytes)
                return failure(Protocol_error_code::invalid_message, path_of(bytes_name),
                    QStringLiteral("complete summary byte count must match displayed bytes"));
        } else if (value_bytes <= displayed_bytes) {
            return failure(Protocol_error_code::invalid_message, path_of(bytes_name),
                QStringLiteral("incomplete summary byte count must exceed displayed bytes"));
        }
        return {};
    }

    [[nodiscard]] Protocol_error capabilities() const
    {
        auto const name = "capabilities"_L1;
        QJsonValue const member = value(name);
        if (member.isUndefined())
            return missing(path_of(name));
        if (!member.isArray())
            return failure(Protocol_error_code::invalid_field_type, path_of(name),
                QStringLiteral("field must be an array"));
        QJsonArray const names = member.toArray();
        // Remembers the names met so far, so a repeat is reported at its later position: if
        // elements 0 and 2 are equal, the error names element 2. An empty array passes.
        QSet<QString> seen;
        for (qsizetype i = 0; i < names.size(); ++i) {
            QString const element_path = index_field_path(path_of(name), i);
            if (!names.at(i).isString())
                return failure(Protocol_error_code::invalid_field_type, element_path,
                    QStringLiteral("capability name must be a string"));
            QString const capability = names.at(i).toString();
            if (!is_allowed_capability_name(capability))
                return failure(Protocol_error_code::unknown_capability, element_path,
                    QStringLiteral("capability name is not supported"));
            if (seen.contains(capability))
                return failure(Protocol_error_code::invalid_message, element_path,
                    QStringLiteral("capability name must not be repeated"));
            seen.insert(capability);
        }
        return {};
    }

    // The member must read as a word of the shared session vocabulary.
    template <typename Reader>
    [[nodiscard]] Protocol_error vocabulary(
        QLatin1StringView name, Reader read, QString const& message) const
    {
        // An absent or non-string member reads as empty text, which is no word of these
        // vocabularies. It is therefore reported as an invalid message, not as a missing field or
        // a wrong type. The parsed value itself is dropped; only whether it could be read matters.
        if (!read(value(name).toString()).has_value())
            return failure(Protocol_error_code::invalid_message, path_of(name), message);
        return {};
    }

private:
    // Applies the format rule of the specification's kind. The caller has already ruled out empty,
    // malformed and overlong text.
    [[nodiscard]] Protocol_error check_kind(
        QString const& text, Session_field_spec const& spec) const
    {
        switch (spec.kind) {
        case Session_field_kind::plain:
            return {};
        case Session_field_kind::canonical_identity:
            if (!is_canonical_identity(text))
                return failure(Protocol_error_code::field_out_of_range, path_of(spec.name),
                    QStringLiteral("field must be a canonical identity"));
            return {};
        case Session_field_kind::canonical_decimal:
            return validate_canonical_decimal(text, path_of(spec.name));
        }
        // Reached only by a kind outside the cases above, which is then treated like plain text.
        return {};
    }

    // Both members are references, so the object and the path must outlive the reader. Binding it
    // to a temporary, such as the direct result of `toObject()`, would leave it dangling.
    QJsonObject const& m_object;
    QString const& m_path;
};

Protocol_error check_texts(Record_reader const& reader, std::span<Session_field_spec const> specs)
{
    // The order of the specifications decides which of several bad fields is reported.
    for (Session_field_spec const& spec : specs) {
        if (Protocol_error error = reader.text(spec); !error.ok())
            return error;
    }
    return {};
}

Protocol_error check_vocabulary(Record_reader const& reader)
{
    // The wire readers double as the test, so whatever they accept is valid here, including the
    // older lifecycle word "awaiting_input", which they read as running.
    if (auto error = reader.vocabulary("lifecycle"_L1, session_lifecycle_from_wire,
            QStringLiteral("lifecycle is outside the shared session vocabulary"));
        !error.ok())
        return error;
    if (auto error = reader.vocabulary("phase"_L1, session_phase_from_wire,
            QStringLiteral("phase is outside the shared session vocabulary"));
        !error.ok())
        return error;
    if (auto error = reader.vocabulary("outcome"_L1, session_outcome_from_wire,
            QStringLiteral("outcome is outside the shared session vocabulary"));
        !error.ok())
        return error;
    // The four evidence members share one reader and one message; the path in the error tells them
    // apart. Named sources such as "provider_event" pass as well as the plain grades.
    for (QLatin1StringView name : { "lifecycle_evidence"_L1, "phase_evidence"_L1,
             "outcome_evidence"_L1, "attention_evidence"_L1 }) {
        if (auto error = reader.vocabulary(name, session_evidence_from_wire,
                QStringLiteral("evidence is outside the shared session vocabulary"));
            !error.ok())
            return error;
    }
    return {};
}

Protocol_error check_counters(Record_reader const& reader)
{
    if (auto error = reader.integer("completed_task_count"_L1, true, 0, 4'096); !error.ok())
        return error;
    // The total is optional, but when present it starts at 1, so a sender with no total leaves the
    // member out instead of writing 0.
    if (auto error = reader.integer("task_count"_L1, false, 1, 4'097); !error.ok())
        return error;
    if (auto error = reader.boolean("read_only"_L1, false); !error.ok())
        return error;
    // Ages may each be absent. A present one must be a whole number of at least 0, so a negative
    // age is refused and not clamped.
    for (QLatin1StringView name :
        { "phase_age_ms"_L1, "activity_age_ms"_L1, "session_age_ms"_L1 }) {
        if (auto error = reader.integer(name, false, 0, maximum_json_safe_integer); !error.ok())
            return error;
    }
    return {};
}

} // namespace

Protocol_error validate_canonical_decimal(QString const& text, QString const& path)
{
    auto const refuse = [&path](QString message) {
        return failure(Protocol_error_code::invalid_decimal_sequence, path, std::move(message));
    };
    if (text.isEmpty())
        return refuse(QStringLiteral("decimal value must not be empty"));
    // The length test lets a lone "0" through to the later steps, while "007" is refused here.
    if (text.size() > 1 && text.front() == u'0')
        return refuse(QStringLiteral("decimal value must use canonical digits"));
    // Compares against the ASCII range because `QChar::isDigit` would also accept the decimal
    // digits of other scripts.
    if (!std::ranges::all_of(text, [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return refuse(QStringLiteral("decimal value must contain ASCII digits only"));
    // Zero passes the steps above but is refused here as well.
    std::optional<std::uint64_t> const value = parse_canonical_decimal(text);
    // Digits alone do not bound the value: 18446744073709551615 is the largest that fits 64 bits,
    // and one more has just as many digits.
    if (!value || *value == 0)
        return refuse(QStringLiteral("decimal value exceeds the unsigned 64-bit range"));
    return {};
}

Protocol_error validate_session_title_sources(QJsonValue const& value, QString const& path)
{
    if (value.isUndefined())
        return {};
    if (!value.isObject())
        return failure(Protocol_error_code::invalid_field_type, path,
            QStringLiteral("title sources must be an object"));
    QJsonObject const sources = value.toObject();
    // The reader keeps a reference to `sources`, which is why the object is held in a named local
    // for the rest of the function.
    Record_reader const reader(sources, path);
    if (auto error = reader.integer("version"_L1, true, 1, 65'535); !error.ok())
        return error;
    // Other versions carry titles this side does not know how to check.
    if (reader.value("version"_L1).toInt() != title_sources_full_version)
        return {};
    // The size counts every member, the version included, so a surplus member of any name is
    // refused before the titles themselves are looked at.
    if (sources.size() != title_sources_full_members)
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("title sources version 2 requires its four title strings"));
    return check_texts(reader, title_source_fields);
}

Protocol_error validate_complete_session_record(QJsonObject const& record, QString const& path)
{
    Record_reader const reader(record, path);
    // Texts come first, then title sources, vocabularies, flags, summaries, capabilities and
    // counters. Each step returns at once on failure, so later members go unchecked and the caller
    // learns of one fault at a time.
    if (auto error = check_texts(reader, record_text_fields); !error.ok())
        return error;
    // Passes the value even when the member is absent, since an undefined value is accepted there.
    // The joined path lets errors inside the object name the full way down to the title.
    if (auto error = validate_session_title_sources(
            reader.value("title_sources"_L1), reader.path_of("title_sources"_L1));
        !error.ok())
        return error;
    if (auto error = check_vocabulary(reader); !error.ok())
        return error;
    if (auto error = reader.boolean("attention"_L1, true); !error.ok())
        return error;
    if (auto error = reader.display_triplet("repository_path_display"_L1,
            "repository_path_complete"_L1, "repository_path_utf8_bytes"_L1);
        !error.ok())
        return error;
    if (auto error = reader.display_triplet(
            "diagnostic_preview"_L1, "diagnostic_complete"_L1, "diagnostic_utf8_bytes"_L1);
        !error.ok())
        return error;
    if (auto error = reader.capabilities(); !error.ok())
        return error;
    return check_counters(reader);
}

} // namespace corvantic::companion
