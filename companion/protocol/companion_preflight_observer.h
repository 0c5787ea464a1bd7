#pragma once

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
    std::array<char, Capacity> buffer {};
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

// What the scan of one message learns that decoding needs: the type and event name before
// anything is parsed, and the lexemes of integers, which a parsed document no longer shows.
struct Companion_preflight_facts {
    Preflight_text_capture<16> type_capture;
    Preflight_text_capture<256> name_capture;
    Json_root_kind root_kind = Json_root_kind::other;
    std::array<Preflight_number_capture, 6> number_captures;
    bool capability_versions_exact = true;
    bool record_counters_exact = true;
    bool payload_session_counters_exact = true;

    // The capture of a root member named in captured_number_members; null for any other key.
    [[nodiscard]] Preflight_number_capture const* number_capture(QLatin1StringView key) const;
};

// Fills the facts of one call while preflight_json scans the message. Keeps one context code per
// open container, so its memory is bounded by the scan's depth limit.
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

    // The root member of a number that preflight refused, by the id it was classified with.
    [[nodiscard]] static std::optional<QLatin1StringView> captured_number_member(long long id);

private:
    Companion_preflight_facts* m_facts;
    QVarLengthArray<std::int32_t, 33> m_contexts;
};

} // namespace corvantic::companion
