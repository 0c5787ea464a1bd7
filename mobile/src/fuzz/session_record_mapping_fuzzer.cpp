// Whatever the decoder admits as a snapshot part or a "sessions.upserted" event goes through the
// transport's session and repository mapping without fault: an admitted session record either
// maps with its own id and ages that are unknown or not negative, or is refused for a wire name;
// repository records map to a list as long as their array, sorted by id, or not at all.
#include "companion/fuzz/fuzz_checks.h"
#include "companion/protocol/message_decoding.h"
#include "mobile/src/corvantic_mobile_transport_source.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <limits>

using namespace Qt::StringLiterals;
using corvantic::companion::fuzz::require;

namespace {

constexpr qint64 largest_exact_age_ms = 9'007'199'254'740'991;

void check_age(qint64 age)
{
    require(age == -1 || (age >= 0 && age <= largest_exact_age_ms));
}

void check_sessions(QJsonArray const& records)
{
    for (qint64 const offset : { qint64(0), qint64(2'000), std::numeric_limits<qint64>::max() }) {
        for (QJsonValue const& element : records) {
            QJsonObject const record = element.toObject();
            corvantic_mobile::Mirrored_session session;
            session.title = u"untouched"_s;
            if (!corvantic_mobile::map_session_record(record, offset, &session)) {
                require(session.title == u"untouched"_s);
                continue;
            }
            require(session.session_id == record.value("session_id"_L1).toString());
            check_age(session.phase_age_ms);
            check_age(session.activity_age_ms);
            check_age(session.session_age_ms);
            require(session.attention_priority >= 1 && session.attention_priority <= 3);
            auto const [generation, revision] =
                corvantic_mobile::session_readiness_version(session);
            require(session.readiness.isEmpty() || (generation > 0 && revision > 0));
        }
    }
}

void check_repositories(QJsonArray const& records)
{
    QList<corvantic_mobile::Mirrored_repository> list;
    if (!corvantic_mobile::map_repository_records(records, &list)) {
        require(list.isEmpty());
        return;
    }
    require(list.size() == records.size());
    require(std::is_sorted(list.cbegin(), list.cend(),
        [](auto const& a, auto const& b) { return a.repository_id < b.repository_id; }));
    for (auto const& repository : list)
        require(!repository.repository_id.isEmpty() && !repository.name.isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace corvantic::companion;
    Decode_result const decoded =
        decode_message(fuzz::fuzz_input(data, size), Message_size_class::large);
    if (decoded.snapshot_part) {
        Snapshot_part_message const& part = decoded.snapshot_part->message();
        if (part.collection == Snapshot_collection::sessions)
            check_sessions(part.records);
        else if (part.collection == Snapshot_collection::repositories)
            check_repositories(part.records);
        return 0;
    }
    if (decoded.message) {
        if (auto const* event = std::get_if<Event_message>(&*decoded.message);
            event && event->name == "sessions.upserted"_L1)
            check_sessions(event->payload.value("sessions"_L1).toArray());
    }
    return 0;
}
