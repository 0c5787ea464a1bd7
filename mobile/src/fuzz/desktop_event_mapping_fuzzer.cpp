// Whatever the decoder admits as a "session_log.reset", "repository_detail.replaced" or
// "repository_commits.replaced" event goes through the transport's log, detail and commits
// mapping without fault: a reset maps whole, one entry per element with the event's session, or
// not at all; detail and commits keep the payload's identity and list as many branches, workflows,
// points and commits as the payload has, whether the payload passed its checks or not.
#include "companion/fuzz/fuzz_checks.h"
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/repository/repository_commits.h"
#include "companion/protocol/repository/repository_detail_payload.h"
#include "mobile/src/desktop_event_mapping.h"

#include <QJsonArray>
#include <QJsonObject>

using namespace Qt::StringLiterals;
using corvantic::companion::fuzz::require;

namespace {

// Reads the payload a second time, apart from the mapping, and compares the two. A member that is
// missing or of another type reads as an empty string or array here.
void check_log_reset(QJsonObject const& payload)
{
    QString const session_id = payload.value("session_id"_L1).toString();
    QJsonArray const entries = payload.value("entries"_L1).toArray();
    std::optional<QList<corvantic_mobile::Mirrored_session_log_entry>> const mapped =
        corvantic_mobile::map_session_log_entries(
            session_id, payload.value("generation"_L1).toString(), entries);
    // A refusal ends the check, since nothing here tells whether the payload deserved it.
    if (!mapped)
        return;
    // Equal sizes rule out a mapping that drops a bad element and keeps the rest.
    require(mapped->size() == entries.size());
    for (corvantic_mobile::Mirrored_session_log_entry const& entry : *mapped) {
        require(entry.session_id == session_id);
        require(entry.kind == 0 || entry.kind == 4);
        require(entry.timestamp_ms >= 0 && !entry.text.isEmpty() && !entry.entry_id.isEmpty());
        require(entry.tool_name.isEmpty() && !entry.streaming);
    }
}

// Maps the same payload with `control` off and on, as both must keep its identity and counts. The
// validator's verdict is dropped at the end: it runs just to show that it copes with the payload.
void check_detail(QJsonObject const& payload)
{
    for (bool const control : { false, true }) {
        corvantic_mobile::Mirrored_repository_detail const detail =
            corvantic_mobile::map_repository_detail(payload, control);
        require(detail.repository_id == payload.value("repository_id"_L1).toString());
        // A payload without a usable generation must map to 0 and not to some leftover value.
        require(detail.generation == corvantic_mobile::payload_generation(payload).value_or(0));
        // The counts are those of the raw arrays, so an element the mapping cannot make sense of
        // still needs its entry, and a member that is no array must give an empty list.
        require(detail.branches.size() == payload.value("branches"_L1).toArray().size());
        require(detail.workflows.size() == payload.value("workflows"_L1).toArray().size());
        require(detail.line_count_history.size()
            == payload.value("line_count_history"_L1).toArray().size());
        // With `control` off, the history control must stay unsupported whatever the payload says;
        // with it on, either answer passes.
        require(control || !detail.line_count_history_control.supported);
        for (corvantic_mobile::Mirrored_branch const& branch : detail.branches)
            require(branch.location >= 1 && branch.location <= 3);
    }
    (void)corvantic::companion::validate_repository_detail_payload(payload, 4, u"payload"_s);
}

// The commits have no variants to try, so one mapping is enough. As with the detail, the
// validator's result does not matter, and a payload it refuses must still map with all its
// commits.
void check_commits(QJsonObject const& payload)
{
    corvantic_mobile::Mirrored_repository_commits const commits =
        corvantic_mobile::map_repository_commits(payload);
    require(commits.repository_id == payload.value("repository_id"_L1).toString());
    require(commits.commits.size() == payload.value("commits"_L1).toArray().size());
    (void)corvantic::companion::validate_repository_commits_payload(payload, 4, u"payload"_s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace corvantic::companion;
    Decode_result const decoded =
        decode_message(fuzz::fuzz_input(data, size), Message_size_class::large);
    if (!decoded.message)
        return 0;
    // The pointer refers into `decoded`, which must outlive the checks below; it is null when the
    // message is not an event.
    auto const* event = std::get_if<Event_message>(&*decoded.message);
    if (!event)
        return 0;
    // Events of other names pass through unchecked.
    if (event->name == "session_log.reset"_L1)
        check_log_reset(event->payload);
    else if (event->name == "repository_detail.replaced"_L1)
        check_detail(event->payload);
    else if (event->name == "repository_commits.replaced"_L1)
        check_commits(event->payload);
    return 0;
}
