/*
 * Turns the raw bytes of an inotify read into changes keyed by registration id. A first walk over
 * the records collects the two halves of renames, and a second walk uses those pairs to build
 * events and mark batches for rescan. Along the way the second walk keeps the watch table in step
 * with the kernel, dropping registrations whose watch has ended. Bytes that end inside a record
 * make the whole table invalid, because what followed is unknown.
 */
#include "filesystem_observation/detail/native_read.h"

#include "filesystem_observation/path_name.h"

#include <cstdint>
#include <cstring>
#include <sys/inotify.h>
#include <utility>

namespace kzr::filesystem_observation::detail {
namespace {

struct Record {
    int descriptor = 0;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    QByteArray name;
};

// Reads the record at `offset` if it lies whole within the bytes; `end` is where it ends.
bool record_at(QByteArrayView bytes, qsizetype offset, Record& record, qsizetype& end)
{
    // The buffer may be unaligned (fuzzer input), so the header is copied out.
    std::int32_t descriptor = 0;
    std::uint32_t length = 0;
    char const* header = bytes.data() + offset;
    std::memcpy(&descriptor, header, 4);
    std::memcpy(&record.mask, header + 4, 4);
    std::memcpy(&record.cookie, header + 8, 4);
    std::memcpy(&length, header + 12, 4);
    record.descriptor = descriptor;
    end = offset + inotify_record_header_bytes + static_cast<qsizetype>(length);
    if (end > bytes.size())
        return false;
    char const* name = header + inotify_record_header_bytes;
    // The kernel pads names with NUL bytes, so a field of 16 bytes holding "a.txt" gives a name of
    // 5. The bound also covers a field without a NUL.
    record.name = QByteArray(name, static_cast<qsizetype>(::strnlen(name, length)));
    return true;
}

struct Rename_pair {
    QByteArray old_name;
    QByteArray new_name;
};

using Pair_key = std::pair<int, std::uint32_t>;

constexpr std::uint32_t rename_bits = IN_MOVED_FROM | IN_MOVED_TO;
// Any of these bits means the watched directory itself is gone or moved, so its path no longer
// stands for the registration.
constexpr std::uint32_t self_loss_bits = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

QString joined(QString const& directory, QByteArray const& name)
{
    return kzr::path_name::normalized(directory + u'/' + QString::fromLocal8Bit(name));
}

// The first record that touches a registration creates its change; later records of the same read
// add to that one.
Direct_change& change_for(Native_read_outcome& outcome, unsigned long long id, QString const& root)
{
    auto found = outcome.changes.find(id);
    if (found == outcome.changes.end()) {
        Direct_change change;
        change.id = id;
        change.batch.root = root;
        change.batch.scope = root;
        found = outcome.changes.emplace(id, std::move(change)).first;
    }
    return found->second;
}

// The reason and text are written again after the mark, so the latest cause stands whatever an
// earlier record left in the batch.
void mark_replacing_text(Native_batch& batch, QString const& text, Native_reason reason)
{
    mark_native_rescan(batch, text, reason);
    batch.reason = reason;
    batch.reason_text = text;
}

// A record without a name concerns the watched directory itself, so it yields the directory's own
// path and type.
Event event_for(Record const& record, QString const& directory,
    std::map<Pair_key, Rename_pair> const& pairs, bool& adds_event)
{
    adds_event = true;
    Event event;
    event.path = record.name.isEmpty() ? directory : joined(directory, record.name);
    event.type = (record.mask & IN_ISDIR) || record.name.isEmpty() ? Event::directory : Event::file;
    if (record.mask & (rename_bits | IN_MOVE_SELF))
        event.kind = Event::moved;
    else if (record.mask & (IN_DELETE | IN_DELETE_SELF))
        event.kind = Event::removed;
    else if (record.mask & IN_CREATE)
        event.kind = Event::created;
    else
        event.kind = Event::modified;
    if (event.kind != Event::moved)
        return event;

    // A rename counts as paired only when both names were found under the same descriptor and
    // cookie. With cookie 7, "moved from a" then "moved to b" gives a single event: the first
    // record adds none, the second has path b and other path a.
    auto const pair = pairs.find({ record.descriptor, record.cookie });
    bool const paired = !record.name.isEmpty() && record.cookie != 0 && pair != pairs.end()
        && !pair->second.old_name.isEmpty() && !pair->second.new_name.isEmpty();
    if (paired && (record.mask & IN_MOVED_FROM)) {
        // The IN_MOVED_TO record of the pair carries both ends.
        adds_event = false;
    } else if (paired && (record.mask & IN_MOVED_TO)) {
        event.other_path = joined(directory, pair->second.old_name);
    } else if (record.mask & (IN_MOVED_FROM | IN_MOVE_SELF)) {
        // A source without its target has only an old place, so the path goes to the other end and
        // stays empty here. A target without its source keeps its path and leaves the other end
        // empty.
        event.other_path = std::move(event.path);
        event.path = QString();
    }
    return event;
}

} // namespace

void invalidate_native_watch_table(Native_watch_table& table, QString const& reason)
{
    // Retiring descriptors count too, since they are forgotten below along with the registrations.
    if (!table.registrations.isEmpty() || !table.retiring.isEmpty())
        table.registrations_changed = true;
    for (auto it = table.registrations.cbegin(); it != table.registrations.cend(); ++it) {
        Direct_change change;
        change.id = it.key();
        change.lost = true;
        change.batch.root = it->path;
        change.batch.scope = it->path;
        mark_native_rescan(change.batch, reason, Native_reason::identity_lost);
        table.pending.append(std::move(change));
    }
    table.registrations.clear();
    table.ids_by_descriptor.clear();
    table.retiring.clear();
}

Native_read_outcome process_native_read(Native_watch_table& table, QByteArrayView bytes)
{
    Native_read_outcome outcome;
    Record record;
    qsizetype end = 0;

    // Renames pair up only within one directory and one read.
    std::map<Pair_key, Rename_pair> pairs;
    for (qsizetype offset = 0; offset + inotify_record_header_bytes <= bytes.size(); offset = end) {
        // A cut-off record just ends this walk; the second walk meets the same record and
        // invalidates the table.
        if (!record_at(bytes, offset, record, end))
            break;
        if (record.name.isEmpty() || record.cookie == 0 || !(record.mask & rename_bits))
            continue;
        Rename_pair& pair = pairs[{ record.descriptor, record.cookie }];
        if (record.mask & IN_MOVED_FROM)
            pair.old_name = record.name;
        if (record.mask & IN_MOVED_TO)
            pair.new_name = record.name;
    }

    for (qsizetype offset = 0; offset + inotify_record_header_bytes <= bytes.size(); offset = end) {
        if (!record_at(bytes, offset, record, end)) {
            invalidate_native_watch_table(table, QStringLiteral("Truncated inotify notification"));
            outcome.invalidated = true;
            break;
        }
        if (record.mask & IN_Q_OVERFLOW) {
            // An overflow record belongs to no watch, and any directory may have lost
            // notifications, so all registrations are marked for rescan.
            ++outcome.overflows;
            for (auto it = table.registrations.cbegin(); it != table.registrations.cend(); ++it) {
                mark_replacing_text(change_for(outcome, it.key(), it->path).batch,
                    QStringLiteral("inotify queue overflow"), Native_reason::overflow);
            }
            continue;
        }
        if (record.mask & IN_IGNORED) {
            // An add in progress runs outside the lock, so its descriptor may not be in the table
            // yet; this set keeps the news for it.
            if (table.arming)
                table.ignored_while_arming.insert(record.descriptor);
            // This answers a removal the backend asked for itself, so no registration is reported
            // as lost.
            if (table.retiring.remove(record.descriptor)) {
                table.registrations_changed = true;
                continue;
            }
        }
        auto const ids = table.ids_by_descriptor.constFind(record.descriptor);
        if (ids == table.ids_by_descriptor.cend())
            continue;
        QSet<unsigned long long> const id_set = *ids;
        for (unsigned long long const id : id_set) {
            auto const registration = table.registrations.constFind(id);
            if (registration == table.registrations.cend())
                continue;
            QString const directory = registration->path;
            Direct_change& change = change_for(outcome, id, directory);
            if (record.mask & self_loss_bits) {
                change.lost = true;
                mark_replacing_text(change.batch,
                    QStringLiteral("Directory registration lost its identity"),
                    Native_reason::identity_lost);
            }
            // These two bits describe the watch rather than a change to a path, so the lost mark
            // is enough and no event is added.
            if (record.mask & (IN_UNMOUNT | IN_IGNORED))
                continue;
            bool adds_event = true;
            Event event = event_for(record, directory, pairs, adds_event);
            if (adds_event && !append_native_event(change.batch, std::move(event)))
                outcome.detail_dropped = true;
        }
        if (record.mask & IN_IGNORED) {
            // The kernel has dropped the watch.
            if (!id_set.isEmpty())
                table.registrations_changed = true;
            // Removal waits until the loop above has read the paths. Later records for this
            // descriptor then find no ids and are skipped.
            for (unsigned long long const id : id_set)
                table.registrations.remove(id);
            table.ids_by_descriptor.remove(record.descriptor);
        }
    }
    return outcome;
}

} // namespace kzr::filesystem_observation::detail
