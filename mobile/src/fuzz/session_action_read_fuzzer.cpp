// Whatever the decoder admits as a response goes through the checks of a session-action read, as
// the answer to a read at three floors: a header is taken only with a canonical next sequence not
// below the floor and at most 1,024 targets; a publication is taken whole, one session and one
// map per target, each key once, each session in the group its lifecycle allows, or not at all.
#include "companion/fuzz/fuzz_checks.h"
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/protocol_basics.h"
#include "mobile/src/transport_answer_checks.h"

#include <QJsonArray>
#include <QSet>

#include <limits>

using namespace Qt::StringLiterals;
using corvantic::companion::fuzz::require;

namespace {

void check(QJsonObject const& result, quint64 floor, bool readiness)
{
    corvantic_mobile::Session_action_read_check const read =
        corvantic_mobile::check_session_action_read(result, floor, readiness);
    QJsonValue const targets_value = result.value("targets"_L1);
    require(read.targets_array == targets_value.isArray());
    require(read.target_count == (targets_value.isArray() ? targets_value.toArray().size() : 0));
    if (read.next)
        require(
            QString::number(*read.next) == result.value("next_mutation_sequence"_L1).toString());
    if (!read.header_valid) {
        require(
            !read.next || *read.next < floor || !read.targets_array || read.target_count > 1'024);
        require(read.sessions.isEmpty() && read.targets.isEmpty());
        return;
    }
    require(read.next && *read.next >= floor && read.target_count <= 1'024);
    if (read.target_index >= 0) {
        require(read.target_index < read.target_count && !read.field.isEmpty());
        require(read.sessions.isEmpty() && read.targets.isEmpty());
        return;
    }
    require(read.sessions.size() == read.target_count && read.targets.size() == read.target_count);
    QSet<QString> keys;
    for (qsizetype i = 0; i < read.sessions.size(); ++i) {
        corvantic_mobile::Mirrored_session const& session = read.sessions.at(i);
        require(corvantic::companion::is_canonical_identity(session.action_target_key));
        require(!keys.contains(session.action_target_key));
        keys.insert(session.action_target_key);
        bool const live = session.session_group == "live"_L1;
        require(live || session.session_group == "resumable"_L1
            || session.session_group == "non_resumable"_L1);
        require(live == corvantic_mobile::session_lifecycle_is_running(session.lifecycle));
        require(session.attention_priority >= 1 && session.attention_priority <= 3);
        if (!readiness)
            require(session.readiness.isEmpty());
        QVariantMap const target = read.targets.at(i).toMap();
        require(!target.contains(u"session"_s));
        require(target.value(u"target_key"_s).toString() == session.action_target_key);
        // Closing choices are offered for live sessions only.
        if (!live)
            require(!target.value(u"close_remember_enabled"_s).toBool()
                && !target.value(u"close_forget_enabled"_s).toBool());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    corvantic::companion::Decode_result const decoded =
        corvantic::companion::decode_message(corvantic::companion::fuzz::fuzz_input(data, size),
            corvantic::companion::Message_size_class::large);
    if (!decoded.message)
        return 0;
    auto const* response = std::get_if<corvantic::companion::Response_message>(&*decoded.message);
    if (!response || !response->ok)
        return 0;
    QJsonObject const& result = response->result;
    check(result, 0, true);
    check(result, 0, false);
    if (std::optional<quint64> const next =
            corvantic_mobile::check_session_action_read(result, 0, true).next) {
        check(result, *next, true);
        if (*next < std::numeric_limits<quint64>::max()) {
            // One above what the desktop says it reached: never taken.
            require(
                !corvantic_mobile::check_session_action_read(result, *next + 1, true).header_valid);
        }
    }
    return 0;
}
