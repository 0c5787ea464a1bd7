// Whatever the decoder admits as a response goes through the mutation answer rules for pending
// mutations around its sequences: an answer is accepted only when it carries the pending
// sequence and was consumed by the rule of its kind (a replay only with the next sequence it was
// sent with), and no answer but a resynchronisation moves the next sequence below the one sent.
#include "companion/fuzz/fuzz_checks.h"
#include "companion/protocol/message_decoding.h"
#include "mobile/src/corvantic_mobile_transport_source.h"

#include <limits>

using namespace Qt::StringLiterals;
using corvantic::companion::fuzz::require;
using corvantic_mobile::transport_detail::Mutation_answer_kind;
using Pending = corvantic_mobile::Corvantic_mobile_transport_source::Pending_mutation;

namespace {

void check(Pending const& pending, corvantic::companion::Response_message const& response)
{
    corvantic_mobile::transport_detail::Mutation_answer const answer =
        corvantic_mobile::transport_detail::classify_mutation_response(pending, response);
    if (answer.kind == Mutation_answer_kind::inconsistent)
        return;
    require(response.mutation_sequence && response.next_mutation_sequence);
    quint64 const r = *response.mutation_sequence;
    quint64 const n = *response.next_mutation_sequence;
    require(r == pending.mutation_sequence);
    if (answer.kind == Mutation_answer_kind::accepted) {
        require(response.ok);
        if (pending.replay)
            require(r < pending.expected_next_sequence && n == pending.expected_next_sequence);
        else
            require(r != std::numeric_limits<quint64>::max() && n == r + 1);
    } else {
        require(!response.ok && response.error);
    }
    if (answer.kind != Mutation_answer_kind::resynchronize)
        require(answer.next_sequence >= pending.mutation_sequence);
    if (pending.retried)
        require(answer.kind != Mutation_answer_kind::resynchronize
            && answer.kind != Mutation_answer_kind::resend);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    corvantic::companion::Decode_result const decoded = corvantic::companion::decode_message(
        corvantic::companion::fuzz::fuzz_input(data, size),
        corvantic::companion::Message_size_class::standard);
    if (!decoded.message)
        return 0;
    auto const* response = std::get_if<corvantic::companion::Response_message>(&*decoded.message);
    if (!response)
        return 0;
    quint64 const r = response->mutation_sequence.value_or(0);
    quint64 const n = response->next_mutation_sequence.value_or(0);
    for (QString const& command : { u"session.launch"_s, u"workflows.dispatch"_s,
             u"sessions.readiness.attend"_s, u"terminal.input"_s, u"terminal.mouse_click"_s,
             u"terminal.selection"_s }) {
        for (quint64 const sequence : { r, r - 1, r + 1 }) {
            for (quint64 const expected : { sequence, n, n + 1 }) {
                for (int flags = 0; flags < 4; ++flags) {
                    Pending pending;
                    pending.command = command;
                    pending.arguments = response->result;
                    pending.mutation_sequence = sequence;
                    pending.expected_next_sequence = expected;
                    pending.replay = (flags & 1) != 0;
                    pending.retried = (flags & 2) != 0;
                    check(pending, *response);
                }
            }
        }
    }
    return 0;
}
