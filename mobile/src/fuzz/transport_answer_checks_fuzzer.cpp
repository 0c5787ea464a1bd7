// A JSON document read as a session action and its outcome, and as the two presentation reads:
// an accepted merge keeps what was settled in front, unchanged, names each target at most once
// and only targets of the action; a refused one says why and gives nothing. The presentation
// checks give one record per element or an error and nothing.
#include "companion/fuzz/fuzz_checks.h"
#include "mobile/src/transport_answer_checks.h"

#include <QJsonDocument>
#include <QSet>

using namespace Qt::StringLiterals;
using corvantic::companion::fuzz::require;

namespace {

// {"action", "phase", "target_keys", "settled", "outcomes"} of the input, each as it comes.
void check_merge(QJsonObject const& input)
{
    QString const action = input.value("action"_L1).toString();
    QString const phase = input.value("phase"_L1).toString();
    QStringList target_keys;
    for (QJsonValue const& key : input.value("target_keys"_L1).toArray())
        target_keys.append(key.toString());
    QJsonArray const settled = input.value("settled"_L1).toArray();
    corvantic_mobile::Session_action_outcome_merge const merge =
        corvantic_mobile::merge_session_action_outcomes(
            action, phase, target_keys, settled, input.value("outcomes"_L1));
    if (!merge.error.isEmpty()) {
        require(merge.outcomes.isEmpty());
        return;
    }
    require(merge.outcomes.size() >= settled.size());
    for (qsizetype i = 0; i < settled.size(); ++i)
        require(merge.outcomes.at(i) == settled.at(i));
    QSet<QString> added;
    for (qsizetype i = settled.size(); i < merge.outcomes.size(); ++i) {
        QString const key = merge.outcomes.at(i).toObject().value("target_key"_L1).toString();
        require(target_keys.contains(key));
        require(!added.contains(key));
        added.insert(key);
    }
    QJsonArray const filled = corvantic_mobile::fill_session_action_outcomes(
        target_keys, settled, phase, input.value("message"_L1).toString());
    require(filled.size() == target_keys.size());
}

void check_presentations(corvantic_mobile::Presentation_read_check const& check,
    QJsonObject const& input, QLatin1StringView member)
{
    if (!check.error.isEmpty()) {
        require(check.records.isEmpty());
        return;
    }
    require(input.size() == 1);
    require(check.records.size() == input.value(member).toArray().size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QJsonObject const input =
        QJsonDocument::fromJson(corvantic::companion::fuzz::fuzz_input(data, size)).object();
    check_merge(input);
    if (input.value("phase"_L1).toString() == "indeterminate"_L1)
        require(corvantic_mobile::session_action_outcome_uncertain(input));
    check_presentations(corvantic_mobile::check_session_presentations(input), input, "sessions"_L1);
    check_presentations(
        corvantic_mobile::check_repository_presentations(input), input, "repositories"_L1);
    return 0;
}
