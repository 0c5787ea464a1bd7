#pragma once

#include <QString>

#include <cstdint>

namespace corvantic::companion {

enum class Connection_intent : std::int32_t {
    connect = 0,
    recover = 1,
    probe = 2,
};

// Identifies one connection attempt of the companion; carried by a hello and quoted by notices.
struct Connection_attempt {
    QString attempt_id;
    std::uint64_t generation = 0;
    Connection_intent intent = Connection_intent::connect;
    QString recovery_authority_id; // empty when absent

    friend bool operator==(Connection_attempt const&, Connection_attempt const&) = default;
};

} // namespace corvantic::companion
