#pragma once

// Decoding the JSON text of a message twice: with all that its preflight scan learned, and with
// the facts stripped of what spares the decoder a look at the document (texts of root members,
// their presence, the root "ok", the proof of session records). The two must always agree.
#include "companion/protocol/companion_preflight_observer.h"
#include "companion/protocol/message_kind_decoders.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <optional>

namespace corvantic::companion {

struct Decoded_both_ways {
    Decode_result quick; // as decode_message decodes the fields
    Decode_result plain; // from the document, with only the lexeme facts
};

// Nothing when the scan refuses the text or its root is not an object, or Qt cannot parse it.
[[nodiscard]] inline std::optional<Decoded_both_ways> decode_both_ways(QByteArray const& json)
{
    Companion_preflight_facts facts;
    Companion_preflight_observer observer(facts);
    Json_preflight_result const scan = scan_companion_message(json, observer);
    if (!scan.ok() || scan.root_kind != Json_root_kind::object)
        return std::nullopt;
    facts.root_kind = scan.root_kind;
    QJsonParseError error {};
    QJsonDocument const document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    Companion_preflight_facts const plain_facts = facts.without_shortcuts();
    return Decoded_both_ways { decode_message_fields(document.object(), &facts),
        decode_message_fields(document.object(), &plain_facts) };
}

} // namespace corvantic::companion
