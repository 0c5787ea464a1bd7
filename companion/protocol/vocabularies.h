#pragma once

#include "companion/protocol/messages.h"
#include "companion/protocol/protocol_basics.h"

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringView>

#include <cstdint>

namespace corvantic::companion {

// What the codecs need to know of one event name.
struct Event_descriptor {
    QLatin1StringView name;
    Message_size_class size_class = Message_size_class::standard;
    QLatin1StringView collection_member; // the payload member holding a record array; empty if none
    bool complete_session_records = false; // every record of that collection is a session record
    std::int64_t maximum_binary_payload_bytes = 0; // 0: the event carries no binary attachment
};

[[nodiscard]] QList<QString> allowed_capability_names();
[[nodiscard]] QList<QString> allowed_event_names();
[[nodiscard]] QList<QString> allowed_operation_names();

[[nodiscard]] bool is_allowed_capability_name(QString const& name);
[[nodiscard]] bool is_allowed_event_name(QString const& name);
[[nodiscard]] bool is_allowed_operation_name(QString const& name);
[[nodiscard]] bool is_mutating_operation(QString const& name);

// The event table's row for `name`, or null for a name not in it.
[[nodiscard]] Event_descriptor const* find_event_descriptor(QStringView name);

// Size class of an event by name; standard for a name not in the event table.
[[nodiscard]] Message_size_class event_message_size_class(QStringView name);
// The same over raw UTF-8 bytes, as captured before a message is parsed.
[[nodiscard]] Message_size_class event_message_size_class(QByteArrayView name);

// Largest binary attachment the event may carry; 0 for no attachment or an unknown name.
[[nodiscard]] std::int64_t maximum_event_binary_payload_bytes(QStringView name);

// Offers and selections are checked against the name grammar only, never against the table, so
// capabilities outside it negotiate like any other.
[[nodiscard]] Protocol_error validate_capability_version_offers(
    Capability_version_offers const& offers, QString const& field);
[[nodiscard]] Protocol_error validate_capability_version_selection(
    Capability_version_selection const& selection, QString const& field);

// Desktop side: for each capability the client offers and both name sets hold, the largest
// version that client and desktop have in common. Empty when the client's offer is invalid.
[[nodiscard]] Capability_version_selection select_capability_versions(
    Capability_version_offers const& client_offers, Capability_version_offers const& desktop_offers,
    QSet<QString> const& supported_names, QSet<QString> const& granted_names);

// Whether a welcome's selection answers the hello's offer: every selected version was offered.
[[nodiscard]] bool capability_selection_matches_offer(
    Capability_version_offers const& offers, Capability_version_selection const& selection);

} // namespace corvantic::companion
