/*
 * Supplies the production hooks of the pairing controller, above all the attempt that pairs one
 * scanned payload. An attempt decodes the payload to learn the target desktop, gets that desktop's
 * storage root from the paired-desktop store, loads the client identity kept in that root and
 * checks for a conflict with what is already paired there. Only then does it start the local or
 * the relay pairing, both on the one client it owns. Results come back through the callbacks,
 * either from the client's signals or directly from a failed storage step. The separate target
 * check runs the same storage steps without pairing.
 */
#include "mobile/src/mobile_pairing_dependencies.h"

#include "companion/locator/system_locator_interfaces.h"
#include "companion/pairing/pairing_bundle.h"
#include "companion/pairing/relay_pairing_flow.h"
#include "companion/pairing/relay_pairing_records.h"
#include "companion/storage/profile_identifier.h"
#include "mobile/src/mobile_desktop_store.h"
#include "mobile/src/mobile_network_advice.h"
#include "mobile/src/mobile_pairing_device_label.h"
#include "mobile/src/paired_transport_identities.h"
#include "mobile/src/platform/device_model.h"

#include <QDateTime>

#include <utility>

namespace corvantic_mobile {

namespace {

using namespace Qt::Literals::StringLiterals;
using corvantic::companion::Pairing_wire_response;
using corvantic::companion::Relay_endpoints;
using corvantic::companion::Relay_invitation;
using Code = Companion_pairing_client::Error_code;
using Stage = Companion_pairing_client::Failure_stage;

// Runs the phone pairing client for a local bundle, or the relay pairing flow for a relay
// invitation, into the storage root the paired-desktop store gives the scanned desktop.
class Production_pairing_attempt final : public Mobile_pairing_attempt {
public:
    Production_pairing_attempt(
        Mobile_pairing_callbacks callbacks, QString storage_root, Relay_endpoints relay_endpoints)
        : m_callbacks(std::move(callbacks))
        , m_storage_root(std::move(storage_root))
        , m_relay_endpoints(std::move(relay_endpoints))
    {
        // The client is both sender and context of these connections, so they end with it. Each
        // callback is tested when its signal arrives, since the creator may leave it empty.
        QObject::connect(&m_client, &Companion_pairing_client::milestone_reached, &m_client,
            [this](QString const& stage, QString const& cause) {
                if (m_callbacks.progressed)
                    m_callbacks.progressed(stage, cause);
            });
        QObject::connect(&m_client, &Companion_pairing_client::succeeded, &m_client, [this] {
            if (m_callbacks.succeeded)
                m_callbacks.succeeded(m_client.terminal_disposition());
        });
        QObject::connect(&m_client, &Companion_pairing_client::failed, &m_client,
            [this](Code code, Stage stage, QString const& detail, QString const& target_address,
                quint16 target_port) {
                // The signal carries no disposition, so it is read from the client at the moment
                // of the failure.
                if (m_callbacks.failed)
                    m_callbacks.failed(code, stage, detail, target_address, target_port,
                        m_client.terminal_disposition());
            });
    }

    bool start(QByteArray const& payload) override
    {
        QString target;
        std::optional<Relay_invitation> invitation;
        // The local bundle is tried first and the relay invitation only if that fails. The
        // invitation is decoded against the current time in milliseconds. Both name the desktop,
        // which is needed before any storage can be chosen.
        if (std::optional const bundle = corvantic::companion::decode_pairing_bundle(payload)) {
            target = bundle->installation_id;
        } else {
            invitation = corvantic::companion::decode_relay_invitation(
                payload, QDateTime::currentMSecsSinceEpoch());
            if (invitation)
                target = invitation->binding.desktop_installation_id;
        }

        QString error;
        Mobile_desktop_store store(m_storage_root, Pairing_carrier::local);
        // Reserves an entry in the list for a new desktop. The root is kept in the member before
        // the later checks, so pairing_data_root() still reports it when one of them fails.
        m_pairing_data_root = store.pairing_data_root(target, &error);
        // Tests for a missing value, not for empty text: an empty root is valid and means the
        // standard locations.
        if (!m_pairing_data_root)
            return storage_failure(error);
        QString const& root = *m_pairing_data_root;
        std::optional<QString> const client_identity =
            corvantic::companion::load_or_create_companion_client_id(root);
        if (!client_identity)
            return storage_failure(u"the mobile client identity could not be loaded securely"_s);
        // Checked before either carrier starts, so a conflict is reported without contacting the
        // desktop. The identity and the paired records must come from the same root.
        QString const conflict = corvantic_mobile::pairing_target_error(
            read_paired_transport_identities(*client_identity, root), target, true);
        if (!conflict.isEmpty())
            return storage_failure(conflict);

        platform::Device_model const device = platform::device_model();
        QString const label = mobile_pairing_device_label(device.manufacturer, device.model);

        if (corvantic::companion::is_relay_invitation(payload)) {
            // Only an invitation that decoded above has a target with a root.
            if (!invitation)
                return false;
            // Cleared because its emptiness decides below whether the failure is reported from
            // here.
            error.clear();
            // The invitation is moved from here and must not be read afterwards; the target was
            // copied out of it earlier.
            if (corvantic::companion::start_relay_pairing(m_client, std::move(*invitation), label,
                    *client_identity, root, &error, m_relay_endpoints))
                return true;
            // With a text, the failure is reported here as a storage failure on the relay carrier.
            // Without one, start only returns false.
            if (!error.isEmpty())
                return storage_failure(error, Pairing_carrier::relay);
            return false;
        }
        // The credential function below gets its own copy of the endpoints, so it does not depend
        // on this attempt's lifetime.
        Relay_endpoints const endpoints = m_relay_endpoints;
        return m_client.start(payload, label, *client_identity, root,
            [endpoints](Pairing_wire_response const& response, QByteArrayView device_public_key) {
                return corvantic::companion::client_credential_for_optional_relay_response(
                    response, device_public_key, endpoints);
            });
    }

    void cancel() override { m_client.cancel(); }

    std::unique_ptr<Companion_application_channel> take_prepared_channel() override
    {
        return m_client.take_prepared_channel();
    }

    std::optional<QString> pairing_data_root() override { return m_pairing_data_root; }

    Pairing_terminal_disposition terminal_disposition() override
    {
        return m_client.terminal_disposition();
    }

private:
    // Nothing was sent: the store the pairing would go into could not be used.
    bool storage_failure(QString const& detail, Pairing_carrier carrier = Pairing_carrier::local)
    {
        // Runs inside start, so the callback arrives before start has returned. The address is
        // empty and the port 0 because no target was contacted, and the disposition is a fresh one
        // with just the carrier set, not the client's.
        if (m_callbacks.failed) {
            Pairing_terminal_disposition disposition;
            disposition.carrier = carrier;
            m_callbacks.failed(Code::STORAGE_UNAVAILABLE, Stage::CREDENTIAL_STORE, detail,
                QString(), 0, disposition);
        }
        // Returned so that start can report and give up in one statement.
        return false;
    }

    Mobile_pairing_callbacks m_callbacks;
    QString m_storage_root;
    std::optional<QString> m_pairing_data_root;
    Relay_endpoints m_relay_endpoints;
    Companion_pairing_client m_client; // last, so that it goes first and reports nothing then
};

} // namespace

// Not a pure query: asking about a new desktop reserves its entry in the list and may create the
// client identity in its root. An error text from either step is returned as the reason, in the
// same way as a conflict.
QString mobile_pairing_target_error(QString const& storage_root, QString const& installation_id)
{
    QString error;
    Mobile_desktop_store store(storage_root, Pairing_carrier::local);
    std::optional<QString> const root = store.pairing_data_root(installation_id, &error);
    if (!root)
        return error;
    std::optional<QString> const client_identity =
        corvantic::companion::load_or_create_companion_client_id(*root, &error);
    if (!client_identity)
        return error;
    return pairing_target_error(
        read_paired_transport_identities(*client_identity, *root), installation_id, true);
}

Mobile_pairing_dependencies make_mobile_pairing_dependencies(
    QString const& storage_root, QMap<Relay_environment, QUrl> const& relay_endpoints)
{
    Mobile_pairing_dependencies dependencies;
    dependencies.camera_permission = &mobile_camera_permission;
    dependencies.request_camera_permission = &request_mobile_camera_permission;
    // The storage root and endpoints are captured by value, since the hook outlives this call.
    // Each call builds a new attempt with its own client.
    dependencies.make_attempt =
        [storage_root, relay_endpoints](
            Mobile_pairing_callbacks callbacks) -> std::unique_ptr<Mobile_pairing_attempt> {
        return std::make_unique<Production_pairing_attempt>(
            std::move(callbacks), storage_root, relay_endpoints);
    };
    // Does nothing but can be called, unlike the hooks left unset here, which would throw if
    // called before they are filled.
    dependencies.reconcile_pending_credential =
        [](Pending_credential_reconciliation_request const&) { };
    dependencies.camera_enumeration_timeout_ms = 3000;
    // Reads the interfaces anew on each call, so the answer follows network changes. The list and
    // its diagnostics come from the same query and are matched by name.
    dependencies.discoverable_interfaces = [] {
        QList<corvantic::companion::Locator_system_interface_diagnostic> diagnostics;
        QList<Locator_interface> const interfaces =
            corvantic::companion::system_private_lan_locator_interfaces(&diagnostics);
        return mobile_pairing_discoverable_interfaces(interfaces, diagnostics);
    };
    dependencies.make_network_change_observer = &make_mobile_network_change_observer;
    // An attempt repeats this check in its start, because the paired records may have changed
    // since the hook was asked.
    dependencies.pairing_target_error = [storage_root](QString const& installation_id) {
        return mobile_pairing_target_error(storage_root, installation_id);
    };
    return dependencies;
}

} // namespace corvantic_mobile
