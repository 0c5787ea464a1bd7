#pragma once

#include "companion/protocol/messages.h"

#include <QByteArray>

#include <cstdint>
#include <utility>

namespace corvantic::companion {

// A snapshot part whose producer validated its content, with what it measured of it.
class Validated_companion_snapshot_part {
public:
    Validated_companion_snapshot_part(Snapshot_part_message message,
        std::int64_t certified_wire_bytes, std::uint64_t certified_json_values)
        : m_message(std::move(message))
        , m_certified_wire_bytes(certified_wire_bytes)
        , m_certified_json_values(certified_json_values)
    {
    }

    [[nodiscard]] Snapshot_part_message const& message() const noexcept { return m_message; }
    [[nodiscard]] std::int64_t certified_wire_bytes() const noexcept
    {
        return m_certified_wire_bytes;
    }
    [[nodiscard]] std::uint64_t certified_json_values() const noexcept
    {
        return m_certified_json_values;
    }

private:
    Snapshot_part_message m_message;
    std::int64_t m_certified_wire_bytes;
    std::uint64_t m_certified_json_values;
};

// An event whose producer validated its content, with what it measured of it.
class Validated_companion_event {
public:
    Validated_companion_event(Event_message message, std::int64_t certified_wire_bytes,
        std::uint64_t certified_json_values, Message_size_class certified_size_class)
        : m_message(std::move(message))
        , m_certified_wire_bytes(certified_wire_bytes)
        , m_certified_json_values(certified_json_values)
        , m_certified_size_class(certified_size_class)
    {
    }

    [[nodiscard]] Event_message const& message() const noexcept { return m_message; }
    [[nodiscard]] std::int64_t certified_wire_bytes() const noexcept
    {
        return m_certified_wire_bytes;
    }
    [[nodiscard]] std::uint64_t certified_json_values() const noexcept
    {
        return m_certified_json_values;
    }
    [[nodiscard]] Message_size_class certified_size_class() const noexcept
    {
        return m_certified_size_class;
    }

private:
    Event_message m_message;
    std::int64_t m_certified_wire_bytes;
    std::uint64_t m_certified_json_values;
    Message_size_class m_certified_size_class;
};

// The wire bytes of a message: compact JSON, or a binary application record for an event with an
// attachment. Nothing is written that the receiver's decoders would refuse: the built object is
// bounded and decoded again first. Empty on failure; `error`, when given, always receives the
// outcome.
[[nodiscard]] QByteArray encode_message(Companion_message const& message, Protocol_error* error);

// The outcome of encode_message without its bytes.
[[nodiscard]] Protocol_error validate_message(Companion_message const& message);

// Desktop side: certified content is built and serialised without being checked again; what is
// written must still match what was certified.
[[nodiscard]] QByteArray encode_message(
    Validated_companion_snapshot_part const& part, Protocol_error* error);
[[nodiscard]] QByteArray encode_message(
    Validated_companion_event const& event, Protocol_error* error);

} // namespace corvantic::companion
