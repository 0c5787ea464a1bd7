#pragma once

#include "companion/protocol/detail/session_record_proof.h"
#include "companion/protocol/json/detail/json_literal.h"
#include "companion/protocol/json/json_preflight.h"

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QVarLengthArray>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace corvantic::companion {

// Decoded bytes of one scanned value, kept while they fit; a value that does not fit is marked
// overflowed and keeps nothing more.
template <qsizetype Capacity> struct Preflight_capture {
    std::array<char, Capacity> buffer; // only the first `length` bytes are ever read
    qsizetype length = 0;
    bool overflow = false;

    void clear() noexcept
    {
        length = 0;
        overflow = false;
    }

    void append(QByteArrayView chunk) noexcept
    {
        if (overflow || chunk.isEmpty())
            return;
        if (chunk.size() > Capacity - length) {
            overflow = true;
            return;
        }
        std::memcpy(buffer.data() + length, chunk.data(), static_cast<std::size_t>(chunk.size()));
        length += chunk.size();
    }

    [[nodiscard]] QByteArrayView bytes() const noexcept { return { buffer.data(), length }; }
};

template <qsizetype Capacity> struct Preflight_text_capture : Preflight_capture<Capacity> {
    bool complete = false; // the closing quote was reached

    // A string value that was read whole: its decoded bytes are the member's text.
    [[nodiscard]] bool holds_text() const noexcept { return complete && !this->overflow; }
};

struct Preflight_number_capture : Preflight_capture<128> {
    bool present = false; // the value was a number
};

// The root integer members whose lexemes are captured, in capture order.
inline constexpr std::array<QLatin1StringView, 6> captured_number_members {
    QLatin1StringView("protocol_major"),
    QLatin1StringView("protocol_minor"),
    QLatin1StringView("server_time_ms"),
    QLatin1StringView("part_index"),
    QLatin1StringView("part_count"),
    QLatin1StringView("offset"),
};

// Root text members whose decoded text is captured besides "type" and "name", in capture order.
inline constexpr std::array<QLatin1StringView, 11> captured_text_members {
    QLatin1StringView("instance_epoch"),
    QLatin1StringView("stream_id"),
    QLatin1StringView("sequence"),
    QLatin1StringView("collection"),
    QLatin1StringView("request_id"),
    QLatin1StringView("operation"),
    QLatin1StringView("mutation_sequence"),
    QLatin1StringView("next_mutation_sequence"),
    QLatin1StringView("installation_id"),
    QLatin1StringView("client_id"),
    QLatin1StringView("credential_id"),
};

// Root members whose presence is noted, so that asking for an absent one needs no document.
inline constexpr std::array<QLatin1StringView, 9> noted_root_members {
    QLatin1StringView("capability_versions"),
    QLatin1StringView("records"),
    QLatin1StringView("payload"),
    QLatin1StringView("ok"),
    QLatin1StringView("result"),
    QLatin1StringView("error"),
    QLatin1StringView("capability"),
    QLatin1StringView("arguments"),
    QLatin1StringView("connection_attempt"),
};

// What the scan of one message learns that decoding needs: the type and event name before
// anything is parsed, the lexemes of integers, which a parsed document no longer shows, and what
// spares the decoder a lookup in the document: the texts of the root members, which root members
// there are, the root "ok", and whether the session records of the message are certainly valid.
struct Companion_preflight_facts {
    Preflight_text_capture<16> type_capture;
    Preflight_text_capture<256> name_capture;
    Json_root_kind root_kind = Json_root_kind::other;
    std::array<Preflight_number_capture, 6> number_captures;
    bool capability_versions_exact = true;
    bool record_counters_exact = true;
    bool payload_session_counters_exact = true;

    std::array<Preflight_text_capture<256>, 11> text_captures;
    std::uint64_t root_members = 0; // one bit per root member that has_root_member knows
    bool root_members_known = false; // the scan saw the root object
    std::optional<bool> ok_value; // the root "ok", when it was true or false
    bool records_proven = false; // "records" holds distinct complete session records
    bool payload_sessions_proven = false; // so does "payload"."sessions"

    // The capture of a root member named in captured_number_members; null for any other key.
    [[nodiscard]] Preflight_number_capture const* number_capture(QLatin1StringView key) const;
    // The capture of a root member named in captured_text_members or "name"; null for any other
    // key.
    [[nodiscard]] Preflight_text_capture<256> const* text_capture(QLatin1StringView key) const;
    // Whether the root has the member: known for "type", "name" and the members named above;
    // nothing for any other key.
    [[nodiscard]] std::optional<bool> has_root_member(QLatin1StringView key) const;

    // These facts with nothing that spares the decoder a look at the document: the texts, the
    // presence of members, "ok" and the proofs. Decoding with either gives the same result; the
    // checks that hold the decoder to that use it.
    [[nodiscard]] Companion_preflight_facts without_shortcuts() const;
};

// Fills the facts of one call while preflight_json scans the message. Keeps one context code per
// open container, so its memory is bounded by the scan's depth limit; the proof of session records
// keeps one session id per record of the array it follows.
class Companion_preflight_observer final : public Json_preflight_observer {
public:
    explicit Companion_preflight_observer(Companion_preflight_facts& facts)
        : m_facts(&facts)
    {
    }
    ~Companion_preflight_observer() override;

    void begin_container(long long id, Json_root_kind kind) override;
    void end_container() override;
    long long classify_member(int depth, QByteArrayView name) override;
    long long classify_array_item(int depth, long long index) override;
    void begin_value(long long id) override;
    void string_bytes(long long id, QByteArrayView chunk) override;
    void end_string(long long id) override;
    void number_value(long long id, QByteArrayView lexeme, bool is_integer) override;
    // Which literal a classified value was; the scan of scan_companion_message() tells.
    void literal_value(long long id, corvantic::detail::Json_literal literal);

    // The root member of a number that preflight refused, by the id it was classified with.
    [[nodiscard]] static std::optional<QLatin1StringView> captured_number_member(long long id);

private:
    Companion_preflight_facts* m_facts;
    QVarLengthArray<std::int32_t, 33> m_contexts;
    detail::Session_records_proof m_records;
};

// preflight_json of a message's JSON text with the companion message limits, telling `observer`
// everything, literals too, with its calls made directly.
[[nodiscard]] Json_preflight_result scan_companion_message(
    QByteArray const& json, Companion_preflight_observer& observer);

} // namespace corvantic::companion
