#pragma once

#include <QByteArrayView>

// The shared vocabularies read from the UTF-8 bytes of a value, as the preflight scan sees them,
// with the very tables and rules of the QString readers: every word is ASCII, so the bytes of a
// word are its Latin-1 text and anything else is no word.

namespace corvantic::companion::detail {

// As session_lifecycle_from_wire, session_phase_from_wire, ... giving a value.
[[nodiscard]] bool is_session_lifecycle_wire_bytes(QByteArrayView name) noexcept;
[[nodiscard]] bool is_session_phase_wire_bytes(QByteArrayView name) noexcept;
[[nodiscard]] bool is_session_outcome_wire_bytes(QByteArrayView name) noexcept;
[[nodiscard]] bool is_session_evidence_wire_bytes(QByteArrayView name) noexcept;

// The position of the name in the capability table, or -1 (is_allowed_capability_name).
[[nodiscard]] int capability_name_index(QByteArrayView name) noexcept;

} // namespace corvantic::companion::detail
