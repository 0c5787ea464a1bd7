#pragma once

#include "companion/channels/companion_application_channel.h"
#include "companion/channels/relay/relay_environment.h"
#include "companion/locator/locator_interface.h"
#include "companion/pairing/companion_pairing_client.h"
#include "companion/pairing/pairing_carrier.h"
#include "companion/pairing/pairing_terminal_disposition.h"
#include "companion/pairing/stored_client_credential.h"
#include "mobile/src/mobile_camera_permission.h"
#include "mobile/src/mobile_network_change_observer.h"
#include "mobile/src/mobile_pairing_types.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// Everything the pairing controller reaches outside itself, as hooks that tests fill with fakes:
// the camera permission, the pairing attempt, the phone's interfaces, the network observer, the
// check of a scanned desktop and the transport operations that take a pairing over.
namespace corvantic_mobile {

using corvantic::companion::Client_capability_store_disposition;
using corvantic::companion::Companion_application_channel;
using corvantic::companion::Companion_pairing_client;
using corvantic::companion::Locator_interface;
using corvantic::companion::Pairing_carrier;
using corvantic::companion::Pairing_terminal_disposition;
using corvantic::companion::Pairing_terminal_outcome;
using corvantic::companion::Relay_environment;

// What an attempt reports; an empty function is not called.
struct Mobile_pairing_callbacks {
    std::function<void(Pairing_terminal_disposition const& disposition)> succeeded;
    std::function<void(Companion_pairing_client::Error_code code,
        Companion_pairing_client::Failure_stage stage, QString const& detail,
        QString const& target_address, quint16 target_port,
        Pairing_terminal_disposition const& disposition)>
        failed;
    std::function<void(QString const& stage, QString const& cause)> progressed;
};

// One pairing for one scanned payload. It may report from inside `start` and `cancel`.
class Mobile_pairing_attempt {
public:
    virtual ~Mobile_pairing_attempt() = default;
    // False when the pairing could not begin.
    virtual bool start(QByteArray const& payload) = 0;
    virtual void cancel() = 0;
    // The channel a completed relay pairing left open, once; null otherwise.
    virtual std::unique_ptr<Companion_application_channel> take_prepared_channel() = 0;
    // The target desktop's pairing data root that `start` found, if any.
    virtual std::optional<QString> pairing_data_root() = 0;
    // The disposition now; the final one once the attempt has ended.
    virtual Pairing_terminal_disposition terminal_disposition() = 0;
};

// A finished or retained pairing, handed to the transport.
struct Pending_credential_reconciliation_request {
    std::uint64_t request_id = 0; // never 0; increasing per controller
    bool without_credential_id = true; // false only when a pending credential is staged
    QString credential_id; // the staged credential's identity, else empty
    Client_capability_store_disposition capability_store_disposition =
        Client_capability_store_disposition::no_locator_requested;
    Pairing_carrier carrier = Pairing_carrier::local;
    QString installation_id; // the target desktop, or empty when no pairing data root was known
    QString pairing_data_root;
    // The person waits for the result on the pairing screen. The transport reconciles a request
    // that is not interactive only for the selected desktop.
    bool interactive = true;

    friend bool operator==(Pending_credential_reconciliation_request const&,
        Pending_credential_reconciliation_request const&) = default;
};

struct Mobile_pairing_dependencies {
    std::function<Mobile_camera_permission()> camera_permission;
    // Calls `done` once, later or at once, unless `requester` has been destroyed.
    std::function<void(QObject* requester, std::function<void(Mobile_camera_permission)> done)>
        request_camera_permission;
    // May return null.
    std::function<std::unique_ptr<Mobile_pairing_attempt>(Mobile_pairing_callbacks)> make_attempt;
    std::function<void(Pending_credential_reconciliation_request const&)>
        reconcile_pending_credential;
    // How long the scanner waits for a camera to be reported; values below 1 count as 1.
    std::int32_t camera_enumeration_timeout_ms = 3000;
    // Forgets the selected paired desktop; true when it was forgotten.
    std::function<bool()> forget_desktop;
    std::function<QList<Locator_interface>()> discoverable_interfaces;
    // May return null.
    std::function<std::unique_ptr<Mobile_network_change_observer>()> make_network_change_observer;
    std::function<void(Pending_credential_reconciliation_request const&,
        std::unique_ptr<Companion_application_channel>)>
        reconcile_pending_credential_with_channel;
    // Empty when a code of this desktop may be paired now; otherwise the sentence to show.
    std::function<QString(QString const& installation_id)> pairing_target_error;
    std::function<void()> refresh_pairing_observations;
};

// The production bundle. An empty `storage_root` selects the paired-desktop store's default
// location. The hooks that reach the transport and the mirror (reconciliation, forgetting,
// refreshing) are left empty or inert for the start-up code to fill.
[[nodiscard]] Mobile_pairing_dependencies make_mobile_pairing_dependencies(
    QString const& storage_root, QMap<Relay_environment, QUrl> const& relay_endpoints);

// The production target check: empty when a code of `installation_id` may be paired into the
// root the paired-desktop store gives that desktop, else why not.
[[nodiscard]] QString mobile_pairing_target_error(
    QString const& storage_root, QString const& installation_id);

} // namespace corvantic_mobile
