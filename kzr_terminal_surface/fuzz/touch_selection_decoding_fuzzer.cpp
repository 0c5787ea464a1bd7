// Reads arbitrary bytes as JSON and hands the root and every member of a root object to each
// touch selection decoder. Whatever decodes must encode again within 40960 bytes of compact
// JSON and decode to an equal value.
#include "companion/fuzz/fuzz_checks.h"
#include "kzr_terminal/touch_selection_codec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

namespace {

namespace codec = kzr_terminal::touch_selection_codec;
using corvantic::companion::fuzz::fuzz_input;
using corvantic::companion::fuzz::require;

// QJsonDocument takes only an object or an array as its root, so other values are measured by
// hand.
qsizetype compact_size(const QJsonValue& value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).size();
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).size();
    // UTF-8 bytes plus the two quotes: the counter string 123 measures 5.
    return value.toString().toUtf8().size() + 2;
}

// Encoded again: within the bound, and decoding to the same value.
template <typename Value, typename Encode, typename Decode>
void require_round_trip(const Value& decoded, Encode encode, Decode decode)
{
    const QJsonValue encoded = encode(decoded);
    require(compact_size(encoded) <= codec::k_max_encoded_bytes);
    // The decoded values are compared, not the JSON, so an input may be spelled differently from
    // what the encoder writes, as long as the meaning survives.
    const auto again = decode(encoded);
    // has_value comes first, because dereferencing an empty optional is undefined.
    require(again.has_value() && *again == decoded);
}

// The decoders are tried independently, not as alternatives: a value that several accept must
// round-trip through each of them.
void decode_every_way(const QJsonValue& value)
{
    // Encoded as a decimal string, which keeps all 64 bits; a double would turn 9007199254740993
    // into 9007199254740992.
    if (const auto counter = codec::counter(value)) {
        require_round_trip(
            *counter, [](std::uint64_t v) { return QJsonValue(QString::number(v)); },
            [](const QJsonValue& v) { return codec::counter(v); });
    }
    if (const auto source = codec::decode_source(value)) {
        require_round_trip(
            *source, [](const auto& v) { return QJsonValue(codec::encode_source(v)); },
            [](const QJsonValue& v) { return codec::decode_source(v); });
    }
    if (const auto row = codec::decode_row(value)) {
        require_round_trip(
            *row, [](const auto& v) { return QJsonValue(codec::encode_row(v)); },
            [](const QJsonValue& v) { return codec::decode_row(v); });
    }
    if (const auto marker = codec::decode_word_query_marker(value)) {
        require_round_trip(
            *marker, [](std::uint16_t v) { return QJsonValue(codec::word_query_marker(v)); },
            [](const QJsonValue& v) { return codec::decode_word_query_marker(v); });
    }
    if (const auto presentation = codec::decode_presentation(value)) {
        require_round_trip(
            *presentation, [](const auto& v) { return QJsonValue(codec::encode_presentation(v)); },
            [](const QJsonValue& v) { return codec::decode_presentation(v); });
    }
    if (const auto overlay = codec::decode_frame(value)) {
        // Checked ahead of the round trip, so a frame that decodes but encodes to nothing stops
        // here and not at the later comparison.
        require(!codec::encode_frame(*overlay).isEmpty());
        require_round_trip(
            *overlay, [](const auto& v) { return QJsonValue(codec::encode_frame(v)); },
            [](const QJsonValue& v) { return codec::decode_frame(v); });
    }
    if (const auto request = codec::decode_request(value)) {
        require_round_trip(
            *request, [](const auto& v) { return QJsonValue(codec::encode_request(v)); },
            [](const QJsonValue& v) { return codec::decode_request(v); });
    }
    if (const auto result = codec::decode_result(value)) {
        require_round_trip(
            *result, [](const auto& v) { return QJsonValue(codec::encode_result(v)); },
            [](const QJsonValue& v) { return codec::decode_result(v); });
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Malformed JSON gives a null document, which is neither object nor array, so such input ends
    // without a check.
    const QJsonDocument document = QJsonDocument::fromJson(fuzz_input(data, size));
    if (document.isObject()) {
        const QJsonObject object = document.object();
        // The root is tried whole before its members, since a complete message may be the root
        // itself or sit under a key.
        decode_every_way(object);
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            decode_every_way(it.value());
    } else if (document.isArray()) {
        // Items get the same treatment as members, one level down only: for [[1]] the root and the
        // inner [1] are tried, but not the 1. Anything deeper is reached only through a decoder
        // that reads it.
        const QJsonArray array = document.array();
        decode_every_way(array);
        for (const QJsonValue& item : array)
            decode_every_way(item);
    }
    return 0;
}
