// Maps whatever usage publication the decoder accepts under each "quota.windows" version: every
// record of the value becomes one mirrored record, with as many points and quota windows as its
// arrays hold, and no mapping faults on what it reads.
//
// The input is one JSON object with the members of a publication: "accounts_capability",
// "accounts", "launchers_capability" and "launchers". The negotiated "usage.read" version is the
// accounts envelope's "version" (3 when it has none).
#include "companion/fuzz/fuzz_checks.h"
#include "companion/protocol/usage/usage_capability.h"
#include "companion/protocol/usage/usage_resource_limits.h"
#include "mobile/src/usage_value_mapping.h"

#include <QJsonDocument>

using namespace Qt::StringLiterals;
using corvantic::companion::fuzz::require;
using namespace corvantic_mobile;

namespace {

// All windows are read, or none when the quota's envelope was refused.
void check_quota(Mirrored_quota const& mapped, QJsonObject const& quota)
{
    auto const windows = quota.value("windows"_L1).toArray().size();
    bool const enveloped = quota.contains("name"_L1) || quota.contains("version"_L1);
    require(mapped.windows.size() == windows || (enveloped && mapped.windows.isEmpty()));
    require(mapped.source_launcher_id == quota.value("source_launcher_id"_L1).toString());
}

void check_mapping(corvantic::companion::Usage_capability_value const& value, int quota_version)
{
    Mirrored_accounts_launchers const mapped = map_companion_usage_value(value, quota_version);
    require(mapped.projection_revision == value.projection_revision);
    if (value.state == corvantic::companion::Usage_capability_state::unavailable) {
        require(mapped.state == 1 && mapped.accounts.isEmpty() && mapped.launchers.isEmpty());
        return;
    }
    require(mapped.state == 2);
    require(mapped.accounts.size() == value.accounts.size());
    require(mapped.launchers.size() == value.launchers.size());
    for (qsizetype i = 0; i < value.accounts.size(); ++i) {
        QJsonObject const account = value.accounts.at(i).toObject();
        QJsonObject const usage = account.value("usage"_L1).toObject();
        require(
            mapped.accounts.at(i).usage.points.size() == usage.value("points"_L1).toArray().size());
        check_quota(mapped.accounts.at(i).quota, account.value("quota"_L1).toObject());
    }
    for (qsizetype i = 0; i < value.launchers.size(); ++i) {
        QJsonObject const launcher = value.launchers.at(i).toObject();
        std::optional<Mirrored_quota> const& quota = mapped.launchers.at(i).quota;
        require(quota.has_value() == launcher.contains("quota"_L1));
        if (quota)
            check_quota(*quota, launcher.value("quota"_L1).toObject());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QJsonObject const publication =
        QJsonDocument::fromJson(corvantic::companion::fuzz::fuzz_input(data, size)).object();
    QJsonValue const accounts_envelope = publication.value("accounts_capability"_L1);
    int const usage_read_version = accounts_envelope.toObject().value("version"_L1).toInt(3);
    auto const decoded = corvantic::companion::decode_usage_capability_pair(accounts_envelope,
        publication.value("accounts"_L1).toArray(), publication.value("launchers_capability"_L1),
        publication.value("launchers"_L1).toArray(), usage_read_version,
        corvantic::companion::k_usage_read_production_policy.limits, u"snapshot.usage"_s);
    if (!decoded.value)
        return 0;
    for (int quota_version : { 0, 1, 2 })
        check_mapping(*decoded.value, quota_version);
    return 0;
}
