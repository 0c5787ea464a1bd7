/*
 * Puts a paired phone's records on disk so that a test can start from that state. Seeding goes in
 * a fixed order: reserve the desktop's storage root, load or create the client id in it, stage the
 * credential as pending, promote it, reload the store, then set carrier and name. Later steps take
 * the root and client id that earlier ones returned, and the first failure ends the run without
 * undoing what was written. The numbered helpers give the values that go into a built credential,
 * so a test can ask for the same ones.
 */
#include "mobile/src/tests/support/phone_storage_seed.h"

#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/relay_pairing_records.h"
#include "companion/storage/profile_identifier.h"
#include "companion/tests/pairing/relay_pairing_samples.h"
#include "mobile/src/mobile_desktop_store.h"

#include <QDateTime>

namespace corvantic_mobile::testing {

namespace {

using namespace Qt::StringLiterals;
namespace companion = corvantic::companion;
namespace relay_samples = companion::relay_samples;

// `error` may be null. The callers here ignore the false and return nothing themselves.
bool fail(QString* error, QString const& text)
{
    if (error)
        *error = text;
    return false;
}

companion::Stored_client_credential credential_for(Seeded_desktop_options const& options)
{
    if (options.credential)
        return *options.credential;
    // Each value adds the number to a base of its own: number 1 passes 51 for the credential, 10
    // for the certificate hash and 1001 for the id, number 2 passes 52, 11 and 1002.
    int const n = options.credential_number;
    companion::Stored_client_credential credential;
    credential.credential_id = seeded_credential_id(n);
    credential.credential = relay_samples::base64url(relay_samples::bytes_of(32, 50 + n));
    credential.capability_scope = options.capability_scope;
    credential.installation_id = options.installation_id;
    credential.leaf_certificate_sha256 = relay_samples::bytes_of(32, 9 + n);
    if (options.endpoint)
        credential.endpoint = QUrl(u"wss://10.0.0.2:47000/companion"_s);
    if (!options.relay)
        return credential;

    // Widened before the capability copies it below, so that credential and capability name the
    // same scope; the result can therefore hold more than `options.capability_scope`.
    credential.capability_scope.unite(relay_samples::relay_scope());
    companion::Relay_pairing_capability capability = relay_samples::capability();
    capability.binding.desktop_installation_id = options.installation_id;
    capability.binding.route = seeded_relay_route(n);
    // The path ends in the same route that the binding holds, so the two must change together.
    capability.binding.relay_url = QUrl(u"wss://relay.example.net/relay/v1/routes/"_s
        + relay_samples::base64url(capability.binding.route));
    capability.credential_id = credential.credential_id;
    capability.capability_scope = credential.capability_scope;
    companion::Relay_reconnect_material material;
    material.reconnect_url = QUrl(seeded_relay_authority().toString() + u"/reconnect"_s);
    material.reconnect_secret = companion::Pairing_secret_buffer(seeded_reconnect_secret(n));
    capability.relay_access = encode_relay_reconnect_material(material);
    credential.locator = companion::Locator_capability { 1, 47'002 };
    credential.optional_relay = encode_optional_relay_capability(capability);
    return credential;
}

} // namespace

QUrl seeded_relay_authority()
{
    return relay_samples::authority();
}

companion::Relay_environment seeded_relay_environment()
{
    return relay_samples::binding().environment;
}

QByteArray seeded_reconnect_secret(int credential_number)
{
    return relay_samples::bytes_of(32, 13 + credential_number);
}

QByteArray seeded_relay_route(int credential_number)
{
    return relay_samples::bytes_of(32, 200 + credential_number);
}

QString seeded_credential_id(int credential_number)
{
    return relay_samples::identity(1'000 + credential_number);
}

std::optional<Seeded_desktop> seed_paired_desktop(
    QString const& profile_root, Seeded_desktop_options const& options, QString* error)
{
    // Checked before the store is touched, so a mismatch leaves nothing on disk.
    if (options.credential && options.credential->installation_id != options.installation_id) {
        fail(error, u"the given credential belongs to another installation"_s);
        return std::nullopt;
    }
    Mobile_desktop_store store(profile_root, Pairing_carrier::local);
    std::optional<QString> const root = store.pairing_data_root(options.installation_id, error);
    if (!root)
        return std::nullopt;
    std::optional<QString> const client =
        companion::load_or_create_companion_client_id(*root, error);
    if (!client)
        return std::nullopt;

    Seeded_desktop seeded { options.installation_id, *root, *client, credential_for(options) };
    bool const relay =
        options.credential ? seeded.credential.optional_relay.has_value() : options.relay;
    if (relay && seeded.credential.optional_relay->material.isEmpty()) {
        fail(error, u"the relay capability of the seeded credential does not encode"_s);
        return std::nullopt;
    }
    // 86'400'000 ms is 24 hours: the pending record carries a time one day ahead.
    companion::Pending_client_credential const pending { seeded.credential,
        QDateTime::currentMSecsSinceEpoch() + 86'400'000, false };
    if (!companion::stage_pending_client_credential(pending, *client, *root, error))
        return std::nullopt;
    // Returns before the promotion, so the carrier and display name in the options have no effect
    // on a pending desktop.
    if (options.pending)
        return seeded;

    auto const disposition = relay
        ? companion::Client_capability_store_disposition::joint_persisted
        : companion::Client_capability_store_disposition::no_locator_requested;
    // The callback accepts whatever credential it is given, so it never blocks the promotion.
    if (!companion::promote_pending_client_credential(seeded.credential.credential_id, disposition,
            *client, *root, error, nullptr,
            [](companion::Stored_client_credential const&) { return true; }))
        return std::nullopt;
    // The next load confirms the entry, as it does after every pairing.
    if (!store.load(error))
        return std::nullopt;
    // The store was opened for the local carrier, so only another one has to be selected, once the
    // credential is in place.
    if (options.carrier != Pairing_carrier::local
        && !store.select_desktop(options.installation_id, options.carrier, error))
        return std::nullopt;
    if (!options.display_name.isEmpty()
        && !store.update_desktop_name(options.installation_id, options.display_name, error))
        return std::nullopt;
    return seeded;
}

} // namespace corvantic_mobile::testing
