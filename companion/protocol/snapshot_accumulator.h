#pragma once

#include "companion/protocol/messages.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

// The desktop's whole state, assembled from the parts of one snapshot.
struct Logical_snapshot {
    QString instance_epoch;
    QString stream_id;
    std::uint64_t sequence = 0;
    std::int64_t server_time_ms = 0;
    QJsonArray sessions;
    QJsonArray repositories;
    std::optional<QJsonValue> repositories_capability;
    QJsonArray accounts;
    std::optional<QJsonValue> accounts_capability;
    QJsonArray launchers;
    std::optional<QJsonValue> launchers_capability;

    friend bool operator==(Logical_snapshot const&, Logical_snapshot const&) = default;
};

// The outcome of one append.
struct Snapshot_assembly_result {
    std::optional<Logical_snapshot> snapshot; // only when this part completed the snapshot
    Protocol_error error;
    std::int64_t admitted_wire_bytes = 0; // so far, this part included; 0 on error
    std::int64_t admitted_json_values = 0; // so far, this part included; 0 on error
};

// Checks that decoded snapshot parts form one consistent, ordered, complete snapshot within
// fixed bounds, and hands it out when its last part arrives. Any inconsistency discards
// everything gathered; the desktop must start again at part 0. Not synchronised.
class Snapshot_accumulator {
public:
    enum class Record_retention : std::int32_t {
        retain_records = 0,
        omit_optional_records = 1, // counted but not kept; refused for sessions parts
    };

    static constexpr std::int64_t maximum_json_values = 5'000'000;
    static constexpr std::int64_t maximum_wire_bytes = 314'572'800; // 300 MiB
    static constexpr qsizetype maximum_collection_records = 32'768;

    Snapshot_accumulator() = default;

    [[nodiscard]] Snapshot_assembly_result append(Decoded_snapshot_part const& part);
    // For optional collections once the caller's own budget for their records is spent.
    [[nodiscard]] Snapshot_assembly_result append_without_retaining_optional_records(
        Decoded_snapshot_part const& part);

    void discard_incomplete();
    [[nodiscard]] bool has_incomplete_snapshot() const noexcept { return m_in_progress; }

private:
    Snapshot_assembly_result append_impl(
        Decoded_snapshot_part const& part, Record_retention retention);
    Snapshot_assembly_result reject(
        Protocol_error_code code, QString const& field, QString const& message);
    Snapshot_assembly_result reject_transition(QString const& field, QString const& message);
    std::optional<Snapshot_assembly_result> check_continuation(Snapshot_part_message const& part);
    std::optional<Snapshot_assembly_result> take_fragment(
        Snapshot_part_message const& part, Record_retention retention);
    void start(Snapshot_part_message const& part);
    void enter_collection(Snapshot_collection collection);
    QJsonArray& current_records();
    std::optional<QJsonValue>* current_capability();

    Logical_snapshot m_snapshot;
    QString m_instance_epoch;
    QString m_stream_id;
    std::int64_t m_server_time_ms = 0;
    std::int64_t m_part_count = 0;
    std::int64_t m_next_part_index = 0;
    std::int64_t m_admitted_wire_bytes = 0;
    std::int64_t m_admitted_json_values = 0;
    QSet<QString> m_session_ids;
    Snapshot_collection m_collection = Snapshot_collection::sessions;
    qsizetype m_collection_records = 0;
    bool m_in_progress = false;
    bool m_collection_has_fragment = false;
    bool m_collection_declared_empty = false;
    bool m_collection_not_retained = false;
};

} // namespace corvantic::companion
