#pragma once

// What must hold of every decode_message outcome, whatever the input. Any breach aborts, which
// libFuzzer reports as a crash with its input.
#include "companion/fuzz/fuzz_checks.h"
#include "companion/protocol/binary_application_record.h"
#include "companion/protocol/message_decoding.h"
#include "companion/tests/protocol/scan_shortcuts.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cstdlib>

namespace corvantic::companion::fuzz {

inline void check_refused(Decode_result const& result)
{
    require(!result.message && !result.snapshot_part);
    require(result.admitted_wire_bytes == 0 && result.admitted_json_values == 0);
    require(!result.error.field.isEmpty() && !result.error.message.isEmpty());
}

inline void check_admitted(QByteArray const& input, Decode_result const& result)
{
    require(result.message.has_value());
    require(result.admitted_wire_bytes == input.size() && result.admitted_json_values > 0);
    auto const* part = std::get_if<Snapshot_part_message>(&*result.message);
    require(result.snapshot_part.has_value() == (part != nullptr));
    if (part) {
        require(result.snapshot_part->message() == *part);
        require(result.snapshot_part->admitted_wire_bytes() == result.admitted_wire_bytes);
        require(result.snapshot_part->admitted_json_values() == result.admitted_json_values);
    }

    // What was admitted is JSON that Qt's own parser reads as an object too.
    QByteArray json = input;
    if (has_binary_application_record_magic(input)) {
        std::optional<Binary_application_record_parts> const record =
            read_binary_application_record(input);
        require(record.has_value());
        auto const* event = std::get_if<Event_message>(&*result.message);
        require(event != nullptr && event->binary_payload == record->binary_payload);
        json = record->json.toByteArray();
    }
    QJsonParseError error {};
    require(QJsonDocument::fromJson(json, &error).isObject()
        && error.error == QJsonParseError::NoError);
}

// What the scan learns spares the decoder reading the document: decoding the same document
// without it gives the same message or the same first error.
inline void check_scan_shortcuts(QByteArray const& input)
{
    QByteArray json = input;
    if (has_binary_application_record_magic(input)) {
        std::optional<Binary_application_record_parts> const record =
            read_binary_application_record(input);
        if (!record)
            return;
        json = record->json.toByteArray();
    }
    if (std::optional<Decoded_both_ways> const decoded = decode_both_ways(json)) {
        require(decoded->quick.error == decoded->plain.error);
        require(decoded->quick.message == decoded->plain.message);
    }
}

// Decodes under both size classes and checks each outcome and how the two relate.
inline std::optional<Companion_message> decode_and_check(QByteArray const& input)
{
    check_scan_shortcuts(input);
    Decode_result const standard = decode_message(input, Message_size_class::standard);
    Decode_result const large = decode_message(input, Message_size_class::large);
    for (Decode_result const* result : { &standard, &large }) {
        if (result->error.ok())
            check_admitted(input, *result);
        else
            check_refused(*result);
    }
    // The larger class admits everything the smaller one does, as the same message.
    if (standard.error.ok())
        require(large.error.ok() && *large.message == *standard.message);
    return large.message;
}

} // namespace corvantic::companion::fuzz
