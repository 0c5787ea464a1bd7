#pragma once

#include "companion/channels/relay/relay_environment.h"
#include "companion/locator/locator_interface.h"
#include "companion/locator/locator_round.h"
#include "companion/pairing/pairing_carrier.h"
#include "companion/protocol/presentation/presentation_records.h"
#include "companion/protocol/push_configuration.h"
#include "companion/protocol/usage/usage_resource_limits.h"
#include "filesystem_observation/service.h"
#include "mobile/src/mirrored_values.h"
#include "mobile/src/mobile_network_change_observer.h"

#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace corvantic_mobile {

using corvantic::companion::Pairing_carrier;

// The one pair of conversions between the carrier a pairing was stored with and the carrier the
// transport connects over: relay is relay, everything else is the local network.
[[nodiscard]] Pairing_carrier pairing_carrier_of(Connection_carrier carrier) noexcept;
[[nodiscard]] Connection_carrier connection_carrier_of(Pairing_carrier carrier) noexcept;

// What the transport is built with. The defaults are the values the application starts with;
// only `carrier` and `desktop_storage_root` change later, in the transport's own copy. Durations
// are milliseconds.
struct Corvantic_mobile_transport_settings {
    // Shared with the application; required.
    std::shared_ptr<kzr::filesystem_observation::Service> observation_service;
    kzr::filesystem_observation::Configuration observation_configuration;
    int handshake_timeout_ms = 5'000;
    int snapshot_progress_timeout_ms = 30'000;
    int accounts_launchers_timeout_ms = 5'000;
    int return_to_tail_timeout_ms = 5'000;
    int viewport_sizing_timeout_ms = 5'000;
    int heartbeat_interval_ms = 10'000;
    int heartbeat_timeout_ms = 30'000;
    int reconnect_initial_delay_ms = 250;
    int reconnect_maximum_delay_ms = 5'000;
    int sparse_retry_after_failures = 3;
    int sparse_retry_interval_ms = 120'000;
    corvantic::companion::Locator_round_limits locator_round_limits { 3, 8, 250, 1'000, 5'000 };
    // 0 turns locator recovery off.
    int locator_episode_maximum_rounds = 3;
    int locator_candidate_timeout_ms = 3'000;
    int mutation_queue_limit = 16;
    int terminal_input_reveal_delay_ms = 2'000;
    int terminal_input_outbox_limit = 256;
    // Milliseconds that only move forward, for how long typed input and clicks have waited;
    // empty: the transport's own. Tests hand in a clock they move.
    std::function<qint64()> monotonic_clock;
    QString endpoint_descriptor_root; // empty: the standard per-user location
    // The selected desktop's root; empty: the application's local data location.
    QString desktop_storage_root;
    // `none` selects no carrier; the application never starts with it.
    Connection_carrier carrier = Connection_carrier::local;
    // When set, persists a new carrier choice; false refuses the change.
    std::function<bool(Pairing_carrier)> save_carrier;
    // Empty: the platform's observer.
    std::function<std::unique_ptr<Mobile_network_change_observer>()>
        network_change_observer_factory;
    bool push_enabled = false;
    QNetworkAccessManager* push_network_access_manager = nullptr; // not owned
    // Where push registrations may be revoked; the built-in endpoints unless a test serves its own.
    corvantic::companion::Push_service_settings push_service;
    QMap<corvantic::companion::Relay_environment, QUrl> relay_authority_urls;
    QNetworkAccessManager* relay_network_access_manager = nullptr; // not owned; null: its own
    // Trusted for relay channels besides the system's authorities; empty in the application.
    QList<QSslCertificate> relay_additional_ca_certificates;
    // Milliseconds since the epoch, for expiries the desktop or the relay authority issued;
    // empty: the system clock.
    std::function<qint64()> wall_clock;
    // Empty: the system's private-LAN interfaces.
    std::function<QList<corvantic::companion::Locator_interface>()> locator_interfaces_provider;
    corvantic::companion::Usage_read_policy usage_read_policy =
        corvantic::companion::k_usage_read_production_policy;
    corvantic::companion::Provider_presentation_policy provider_presentation_policy =
        corvantic::companion::k_provider_presentation_production_policy;
};

} // namespace corvantic_mobile
