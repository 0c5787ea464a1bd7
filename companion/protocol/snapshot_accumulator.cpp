/*
 * Assembles a logical snapshot from parts that must arrive strictly in order. The first part opens
 * the assembly and fixes its identity, each later one is checked against that state, and its
 * records are then added to the collection it belongs to. The four collections come in one fixed
 * order, and each needs at least one fragment, even if empty. Progress, totals and the partial
 * snapshot live in the object between calls. A refusal throws all of it away, and so does
 * completion, after the finished snapshot has been moved into the result.
 */
#include "companion/protocol/snapshot_accumulator.h"

#include "companion/protocol/json/field_path.h"

#include <utility>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// Launchers have no successor. The empty result compares unequal to every collection, so no other
// collection can follow them.
std::optional<Snapshot_collection> next_collection(Snapshot_collection collection)
{
    switch (collection) {
    case Snapshot_collection::sessions:
        return Snapshot_collection::repositories;
    case Snapshot_collection::repositories:
        return Snapshot_collection::accounts;
    case Snapshot_collection::accounts:
        return Snapshot_collection::launchers;
    case Snapshot_collection::launchers:
        break;
    }
    return std::nullopt;
}

// `total + added > limit`, without overflowing for any added count.
bool exceeds(std::int64_t total, std::int64_t added, std::int64_t limit)
{
    // With a limit of 10 and a total of 7, 3 more fit and 4 do not. Since the total is kept
    // between 0 and the limit, the subtraction cannot overflow, whereas the sum could.
    return added > limit - total;
}

} // namespace

Snapshot_assembly_result Snapshot_accumulator::append(Decoded_snapshot_part const& part)
{
    return append_impl(part, Record_retention::retain_records);
}

Snapshot_assembly_result Snapshot_accumulator::append_without_retaining_optional_records(
    Decoded_snapshot_part const& part)
{
    return append_impl(part, Record_retention::omit_optional_records);
}

// Replaces the whole object, so the session ids, totals and partial records go together and the
// next part must again be part 0.
void Snapshot_accumulator::discard_incomplete()
{
    *this = Snapshot_accumulator();
}

Snapshot_assembly_result Snapshot_accumulator::append_impl(
    Decoded_snapshot_part const& decoded, Record_retention retention)
{
    Snapshot_part_message const& part = decoded.message();
    if (retention == Record_retention::omit_optional_records
        && part.collection == Snapshot_collection::sessions)
        return reject_transition(
            u"collection"_s, u"the common sessions collection must be retained"_s);
    // Both budgets cover the whole snapshot, not one part, and are tested before this part changes
    // anything.
    if (exceeds(m_admitted_json_values, decoded.admitted_json_values(), maximum_json_values))
        return reject(Protocol_error_code::json_value_limit_exceeded, u"snapshot"_s,
            u"logical snapshot exceeds %1 admitted JSON values"_s.arg(maximum_json_values));
    if (exceeds(m_admitted_wire_bytes, decoded.admitted_wire_bytes(), maximum_wire_bytes))
        return reject(Protocol_error_code::message_too_large, u"snapshot"_s,
            u"logical snapshot exceeds %1 admitted wire bytes"_s.arg(maximum_wire_bytes));

    if (!m_in_progress) {
        if (part.part_index != 0)
            return reject_transition(u"part_index"_s, u"logical snapshot must start at part 0"_s);
        if (part.collection != Snapshot_collection::sessions)
            return reject_transition(
                u"collection"_s, u"logical snapshot must start with sessions"_s);
        if (part.offset != 0)
            return reject_transition(u"offset"_s, u"collection must start at offset 0"_s);
        // Sets the expected index and offset to 0, so the first part then runs through the same
        // fragment step as later ones.
        start(part);
    } else if (auto refused = check_continuation(part)) {
        return std::move(*refused);
    }

    // May fail after some session ids were already stored. No rollback is needed, because a
    // refusal resets the entire object.
    if (auto refused = take_fragment(part, retention))
        return std::move(*refused);
    m_admitted_wire_bytes += decoded.admitted_wire_bytes();
    m_admitted_json_values += decoded.admitted_json_values();
    ++m_next_part_index;

    Snapshot_assembly_result result;
    result.admitted_wire_bytes = m_admitted_wire_bytes;
    result.admitted_json_values = m_admitted_json_values;
    // Indexes start at 0 and have no gaps, so with a count of 5 the part at index 4 proves that
    // all have arrived. As a part holds a single collection, a snapshot that reaches launchers has
    // at least four parts.
    if (part.part_index + 1 == m_part_count) {
        if (m_collection != Snapshot_collection::launchers)
            return reject_transition(
                u"collection"_s, u"logical snapshot omitted a required collection"_s);
        // The snapshot must be moved out first, since the reset replaces it. The totals were
        // copied into the result above for the same reason.
        result.snapshot = std::move(m_snapshot);
        discard_incomplete();
    }
    return result;
}

std::optional<Snapshot_assembly_result> Snapshot_accumulator::check_continuation(
    Snapshot_part_message const& part)
{
    if (part.part_index != m_next_part_index)
        return reject_transition(
            u"part_index"_s, u"snapshot parts must be contiguous and ordered"_s);
    if (part.part_count != m_part_count)
        return reject_transition(u"part_count"_s, u"snapshot part count changed during assembly"_s);
    if (part.instance_epoch != m_instance_epoch)
        return reject_transition(u"instance_epoch"_s, u"snapshot epoch changed during assembly"_s);
    if (part.stream_id != m_stream_id)
        return reject_transition(u"stream_id"_s, u"snapshot stream changed during assembly"_s);
    if (part.server_time_ms != m_server_time_ms)
        return reject_transition(
            u"server_time_ms"_s, u"snapshot server time changed during assembly"_s);
    if (part.collection == m_collection) {
        // An empty collection consists of exactly one fragment; after it, only the next collection
        // may follow.
        if (m_collection_declared_empty)
            return reject_transition(
                u"collection"_s, u"empty collection already has its fragment"_s);
        return std::nullopt;
    }
    if (part.collection != next_collection(m_collection))
        return reject_transition(
            u"collection"_s, u"snapshot collections must use canonical order"_s);
    // Puts the record count back to 0, so the fragment check that follows demands offset 0 from
    // the new collection.
    enter_collection(part.collection);
    return std::nullopt;
}

std::optional<Snapshot_assembly_result> Snapshot_accumulator::take_fragment(
    Snapshot_part_message const& part, Record_retention retention)
{
    // The offset must equal the records already taken: after fragments of 3 and 2 records the next
    // one starts at 5. This catches both gaps and overlaps.
    if (part.offset != m_collection_records)
        return reject_transition(u"offset"_s, u"snapshot fragment offset is not contiguous"_s);
    if (m_collection == Snapshot_collection::sessions) {
        for (qsizetype i = 0; i < part.records.size(); ++i) {
            // A record without a textual id reads as empty text, so a second such record is
            // refused as a repeat. The set spans all session fragments, not just this one.
            QString const session_id =
                part.records.at(i).toObject().value("session_id"_L1).toString();
            if (m_session_ids.contains(session_id))
                return reject(Protocol_error_code::invalid_message,
                    join_field_path(index_field_path(u"records"_s, i), u"session_id"_s),
                    u"session_id must be unique in the snapshot"_s);
            m_session_ids.insert(session_id);
        }
    }
    if (part.capability) {
        // A later fragment of the same collection that carries an envelope replaces the earlier
        // one.
        std::optional<QJsonValue>* slot = current_capability();
        if (!slot)
            return reject(Protocol_error_code::invalid_message, u"capability"_s,
                u"the common sessions slot cannot carry a capability envelope"_s);
        *slot = part.capability;
    }
    if (part.records.isEmpty()) {
        // The flag is still unset for the collection's first fragment, so an empty one is accepted
        // there and refused after any other.
        if (m_collection_has_fragment)
            return reject_transition(
                u"collection"_s, u"zero-length fragment is only valid for an empty collection"_s);
        m_collection_declared_empty = true;
    } else {
        if (part.records.size() > maximum_collection_records - m_collection_records)
            return reject(Protocol_error_code::collection_limit_exceeded, u"records"_s,
                u"logical snapshot collection exceeds %1 records"_s.arg(
                    maximum_collection_records));
        // Grows even when the records are not kept, because the offset check and the record limit
        // follow what was sent, not what was stored.
        m_collection_records += part.records.size();
        QJsonArray& records = current_records();
        if (retention == Record_retention::omit_optional_records) {
            // Also drops what earlier fragments of this collection left, and the flag keeps later
            // ones out, even if they are appended with retention. The collection thus ends up
            // either whole or empty, not partial.
            records = QJsonArray();
            m_collection_not_retained = true;
        } else if (!m_collection_not_retained) {
            for (QJsonValue const& record : part.records)
                records.append(record);
        }
    }
    m_collection_has_fragment = true;
    return std::nullopt;
}

void Snapshot_accumulator::start(Snapshot_part_message const& part)
{
    m_snapshot = Logical_snapshot();
    m_snapshot.instance_epoch = part.instance_epoch;
    m_snapshot.stream_id = part.stream_id;
    m_snapshot.sequence = 0;
    m_snapshot.server_time_ms = part.server_time_ms;
    // The identity is held apart from the snapshot as the reference that later parts are compared
    // with.
    m_instance_epoch = part.instance_epoch;
    m_stream_id = part.stream_id;
    m_server_time_ms = part.server_time_ms;
    m_part_count = part.part_count;
    m_next_part_index = 0;
    m_admitted_wire_bytes = 0;
    m_admitted_json_values = 0;
    m_session_ids.clear();
    enter_collection(Snapshot_collection::sessions);
    m_in_progress = true;
}

// Clears the state that belongs to a single collection, so omitting the records of one does not
// carry over to the next.
void Snapshot_accumulator::enter_collection(Snapshot_collection collection)
{
    m_collection = collection;
    m_collection_records = 0;
    m_collection_has_fragment = false;
    m_collection_declared_empty = false;
    m_collection_not_retained = false;
}

Snapshot_assembly_result Snapshot_accumulator::reject(
    Protocol_error_code code, QString const& field, QString const& message)
{
    // Any refusal ends the assembly, and even the correct next part is then turned away: the
    // sender has to begin again at part 0.
    discard_incomplete();
    Snapshot_assembly_result result;
    result.error = { code, field, message };
    return result;
}

Snapshot_assembly_result Snapshot_accumulator::reject_transition(
    QString const& field, QString const& message)
{
    return reject(Protocol_error_code::invalid_state_transition, field, message);
}

QJsonArray& Snapshot_accumulator::current_records()
{
    switch (m_collection) {
    case Snapshot_collection::repositories:
        return m_snapshot.repositories;
    case Snapshot_collection::accounts:
        return m_snapshot.accounts;
    case Snapshot_collection::launchers:
        return m_snapshot.launchers;
    case Snapshot_collection::sessions:
        break;
    }
    return m_snapshot.sessions;
}

// Null marks the sessions collection, which has no slot for an envelope; the caller must test for
// it before writing.
std::optional<QJsonValue>* Snapshot_accumulator::current_capability()
{
    switch (m_collection) {
    case Snapshot_collection::repositories:
        return &m_snapshot.repositories_capability;
    case Snapshot_collection::accounts:
        return &m_snapshot.accounts_capability;
    case Snapshot_collection::launchers:
        return &m_snapshot.launchers_capability;
    case Snapshot_collection::sessions:
        break;
    }
    return nullptr;
}

} // namespace corvantic::companion
