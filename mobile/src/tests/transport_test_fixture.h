#pragma once

// What the transport tests share: a temporary phone (its data location, keystore and profile
// root), the settings the application gives with a test network observer, a log of what the
// transport emitted, and the access to the steps no public operation reaches yet.
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/tests/support/phone_storage_seed.h"
#include "mobile/src/tests/support/run_until.h"
#include "mobile/src/tests/support/test_network_observer.h"
#include "platform/host/host_keystore.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

// Readable texts in failure messages.
inline void PrintTo(QString const& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace corvantic_mobile {

struct Transport_test_access {
    using Transport = Corvantic_mobile_transport_source;

    static bool reset_connection_state(Transport& transport, Connection_state state)
    {
        return transport.reset_connection_state(state);
    }
    static bool set_authorization_scope(Transport& transport, QString const& scope)
    {
        return transport.set_authorization_scope(scope);
    }
    static QString authorization_selection_identity(Transport const& transport)
    {
        return transport.authorization_selection_identity();
    }
    static void load_credential(
        Transport& transport, corvantic::companion::Stored_client_credential const& credential)
    {
        transport.m_credential = credential;
    }
    static void hold_relay_device(
        Transport& transport, corvantic::companion::Relay_paired_device device)
    {
        transport.m_relay_device = std::move(device);
    }
    static void set_carrier(Transport& transport, Connection_carrier carrier)
    {
        transport.m_settings.carrier = carrier;
    }
    static void revoke(Transport& transport, QString const& credential_id)
    {
        transport.m_revoked_credential_ids.insert(credential_id);
    }
    static void refresh_connection_choices(Transport& transport)
    {
        transport.refresh_connection_choices();
    }
    static void report_recovery_diagnostic(
        Transport& transport, QString const& event, QVariantMap const& fields)
    {
        transport.report_recovery_diagnostic(event, fields);
    }
    // Locator recovery: asking for a round, whether one runs, a change of network.
    static int begin_locator_recovery(
        Transport& transport, Locator_recovery_failure_class cause, QString const& notice)
    {
        return transport.begin_locator_recovery(cause, notice);
    }
    static bool locator_round_active(Transport const& transport)
    {
        return transport.m_locator_client != nullptr;
    }
    static void network_path_changed(Transport& transport, bool forced)
    {
        transport.network_path_changed(forced);
    }
    static Transport_phase phase(Transport const& transport) { return transport.m_phase; }
    static bool joint_recovery_active(Transport const& transport)
    {
        return transport.m_joint_recovery.has_value();
    }
    static quint64 generation(Transport const& transport)
    {
        return transport.m_connection_generation;
    }
    static bool protected_retry_pending(Transport const& transport)
    {
        return transport.m_protected_retry_timer.isActive();
    }
    // Whether any of the transport's timers runs.
    static bool any_timer_active(Transport const& transport)
    {
        QTimer const* const timers[] { &transport.m_reconnect_timer, &transport.m_handshake_timer,
            &transport.m_snapshot_progress_timer, &transport.m_heartbeat_timer,
            &transport.m_accounts_launchers_timer, &transport.m_return_to_tail_timer,
            &transport.m_sizing_deadline_timer, &transport.m_provider_presentation_retry_timer,
            &transport.m_local_preference_timer, &transport.m_local_handover_timer,
            &transport.m_joint_recovery_timer, &transport.m_relay_assertion_timer,
            &transport.m_presentation_retry_timer, &transport.m_terminal_input_reveal_timer,
            &transport.m_session_action_preparation_timer,
            &transport.m_session_action_observation_timer, &transport.m_presentation_timer,
            &transport.m_protected_retry_timer };
        static_assert(std::size(timers) == 18);
        for (QTimer const* timer : timers) {
            if (timer->isActive())
                return true;
        }
        return false;
    }
    // The relay: how long the authority is not asked again (0 once that passed), why the last
    // relay channel closed, and whether an assertion is kept.
    static qint64 relay_wait_ms(Transport const& transport)
    {
        return std::max<qint64>(
            0, transport.m_relay_not_before_ms - transport.m_monotonic_clock.elapsed());
    }
    static QString relay_close_reason(Transport const& transport)
    {
        return transport.m_relay_close_reason;
    }
    static bool relay_assertion_held(Transport const& transport)
    {
        return transport.m_relay_assertion.has_value();
    }
    static bool relay_request_in_flight(Transport const& transport)
    {
        return !transport.m_relay_authority_reply.isNull();
    }
    // Sends a revocation of `material`'s reconnect right, as forgetting a desktop does.
    static void revoke_reconnect(Transport& transport,
        corvantic::companion::Relay_reconnect_material const& material, QByteArray const& route)
    {
        transport.request_relay_authority(material, route, true);
    }
    static QAbstractSocket::SocketState local_carrier_state(Transport const& transport)
    {
        return transport.m_local_channel.carrier_state();
    }
    // Holds the desktop's session-action list as taken `age_ms` ago and publishes the sessions.
    static bool rebuild_with_held_list(
        Transport& transport, QList<Mirrored_session> const& held, qint64 age_ms)
    {
        transport.m_held_session_actions = held;
        transport.m_held_session_actions_taken_ms = transport.m_monotonic_clock.elapsed() - age_ms;
        transport.m_session_actions_held = true;
        return transport.rebuild_sessions();
    }
    // The reconnect timer's interval while it runs, else -1.
    static int reconnect_delay(Transport const& transport)
    {
        return transport.m_reconnect_timer.isActive() ? transport.m_reconnect_timer.interval() : -1;
    }
    // The channel the desktop's messages arrive on, for a reader beside the transport.
    static corvantic::companion::Local_client_application_channel& local_channel(
        Transport& transport)
    {
        return transport.m_local_channel;
    }
    // Another welcome may follow, as after a hello; parked, messages are dropped unread.
    static void set_phase(Transport& transport, Transport_phase phase)
    {
        transport.m_phase = phase;
    }

    // Mirrored state: an established connection with these capabilities, a follow, events.
    static void establish(Transport& transport, QMap<QString, int> const& capabilities)
    {
        transport.m_phase = Transport_phase::established;
        transport.m_negotiated_capabilities = capabilities;
        transport.publish_capabilities();
    }
    static void hold_follow(Transport& transport, QString const& session_id, quint64 generation)
    {
        transport.m_selected_session_id = session_id;
        transport.m_follow_session_id = session_id;
        transport.m_follow_generation = generation;
    }
    static void hold_repository_follow(
        Transport& transport, QString const& repository_id, quint64 generation)
    {
        transport.m_followed_repository_id = repository_id;
        transport.m_repository_follow_generation = generation;
    }
    static bool apply_event(Transport& transport, QString const& name, QJsonObject const& payload,
        QByteArray const& binary_payload = {}, quint64 wire_bytes = 1'000)
    {
        corvantic::companion::Event_message event;
        event.name = name;
        event.payload = payload;
        event.binary_payload = binary_payload;
        return transport.apply_event(event, wire_bytes);
    }
    static bool usage_pair_pending(Transport const& transport)
    {
        return transport.m_pending_usage_pair.has_value()
            && transport.m_accounts_launchers_timer.isActive();
    }
    static qsizetype observed_session_count(Transport const& transport)
    {
        return transport.m_observed_sessions.size();
    }
    static qsizetype queued_mutations(Transport const& transport)
    {
        return transport.m_mutation_queue.size();
    }
    static void hold_mutation_in_flight(Transport& transport)
    {
        Transport::Pending_mutation pending;
        pending.command = QStringLiteral("session.launch");
        pending.request_id = QStringLiteral("in-flight");
        transport.m_pending_mutation = pending;
        transport.m_mutation_state = Transport::Mutation_state::awaiting_response;
    }
    static quint64 next_event_sequence(Transport const& transport)
    {
        return transport.m_next_event_sequence;
    }
    // The provider image retry's delay while it waits, else -1.
    static int presentation_retry_delay(Transport const& transport)
    {
        return transport.m_provider_presentation_retry_timer.isActive()
            ? transport.m_provider_presentation_retry_timer.interval()
            : -1;
    }
    static QStringList usage_history_sources(Transport const& transport)
    {
        return transport.m_usage_history_sources;
    }
    static bool presentation_in_flight(Transport const& transport)
    {
        return !transport.m_canvas_presentation_request_id.isEmpty();
    }
    // The reveal timer of unconfirmed typed input: its interval while it runs, else -1.
    static int terminal_input_reveal_delay(Transport const& transport)
    {
        return transport.m_terminal_input_reveal_timer.isActive()
            ? transport.m_terminal_input_reveal_timer.interval()
            : -1;
    }
    // Every capability version this phone can speak, whatever a credential lets it offer.
    static QMap<QString, QList<int>> supported_capabilities(Transport const& transport)
    {
        return transport.m_supported_capabilities;
    }
    // A session restart the desktop has not settled yet.
    static void hold_session_restart(Transport& transport, bool held)
    {
        if (held)
            transport.m_pending_session_restart = Transport::Pending_session_restart {};
        else
            transport.m_pending_session_restart.reset();
    }
    // Pending pairings: whether an observation job runs.
    static bool pairing_observation_in_flight(Transport const& transport)
    {
        return transport.m_pairing_observation_in_flight;
    }
    // The endpoint file of a desktop on this device: whether it is observed, and its steps.
    static bool endpoint_observation_armed(Transport const& transport)
    {
        return transport.m_endpoint_delivery != nullptr;
    }
    static bool endpoint_acquisition_allowed(Transport const& transport)
    {
        return transport.endpoint_acquisition_allowed();
    }
    static void arm_endpoint_observation(Transport& transport)
    {
        transport.arm_endpoint_observation();
    }
    static void reconcile_loopback_endpoint(Transport& transport)
    {
        transport.reconcile_loopback_endpoint(std::nullopt);
    }
    static void set_manual_reconnect_required(Transport& transport, bool required)
    {
        transport.m_manual_reconnect_required = required;
    }
    // Reads the desktop's session-action targets again; the read's request id, empty when none
    // went out.
    static QString refresh_session_actions(Transport& transport)
    {
        transport.refresh_session_actions();
        return transport.m_session_actions_query_id;
    }
    // The presented canvas as if its frame had come with this runtime generation, which the
    // payload reader never lets through.
    static bool set_canvas_runtime_generation(Transport& transport, quint64 generation)
    {
        if (!transport.m_canvas_identity)
            return false;
        transport.m_canvas_identity->runtime_generation = generation;
        return true;
    }
    // The local handover: its stage while one exists, what it holds of the relay meanwhile.
    using Handover_stage = Transport::Local_handover_stage;
    static std::optional<Handover_stage> handover_stage(Transport const& transport)
    {
        if (!transport.m_local_handover)
            return std::nullopt;
        return transport.m_local_handover->stage;
    }
    static qsizetype handover_buffered_relay_messages(Transport const& transport)
    {
        return transport.m_local_handover ? transport.m_local_handover->relay_messages.size() : 0;
    }
    static bool relay_close_reason_held(Transport const& transport)
    {
        return transport.m_local_handover
            && transport.m_local_handover->saved_close_reason.has_value();
    }
    static bool stopped(Transport const& transport) { return transport.m_transport_stopped; }
    static bool local_preference_active(Transport const& transport)
    {
        return transport.m_local_preference_active;
    }
    // A joint recovery's local attempt waits for its candidate to become ready.
    static bool joint_local_attempt_timed(Transport const& transport)
    {
        return transport.m_joint_recovery && transport.m_joint_recovery->local_attempt_active
            && transport.m_joint_recovery->local_deadline_ms != 0;
    }
    // The relay side counts as ready, as when its readiness came while no claim could be made.
    static void note_joint_relay_ready(Transport& transport)
    {
        if (transport.m_joint_recovery)
            transport.m_joint_recovery->relay_ready = true;
    }
    static void joint_recovery_tick(Transport& transport) { transport.joint_recovery_tick(); }
    // The terminal presentation retry timer's interval while it runs, else -1.
    static int terminal_presentation_retry_delay(Transport const& transport)
    {
        return transport.m_presentation_retry_timer.isActive()
            ? transport.m_presentation_retry_timer.interval()
            : -1;
    }
};

namespace testing {

using namespace Qt::StringLiterals;

inline QString desktop_id(int n)
{
    return u"00000000-0000-4000-8000-%1"_s.arg(500 + n, 12, 10, QChar(u'0'));
}

// Each emission of the transport's signals as one line, in order.
class Transport_log {
public:
    explicit Transport_log(Corvantic_mobile_transport_source& transport)
    {
        using T = Corvantic_mobile_transport_source;
        QObject::connect(&transport, &T::connection_changed, &m_context,
            [this](Connection_state state, QString const& name, Connection_link const& link) {
                last_link = link;
                add(u"connection "_s + state_name(state)
                    + (name.isEmpty() ? u""_s : u" "_s + name));
            });
        QObject::connect(&transport, &T::desktop_selection_changed, &m_context,
            [this] { add(u"desktop selection"_s); });
        QObject::connect(&transport, &T::paired_desktops_changed, &m_context,
            [this] { add(u"paired desktops"_s); });
        QObject::connect(&transport, &T::authorization_scope_changed, &m_context,
            [this] { add(u"authorization scope"_s); });
        QObject::connect(
            &transport, &T::repository_notice, &m_context, [this](QString const& text) {
                notices.append(text);
                add(u"notice "_s + text);
            });
        QObject::connect(&transport, &T::forget_desktop_available_changed, &m_context,
            [this](bool available) { add(u"forget available %1"_s.arg(available)); });
        QObject::connect(&transport, &T::search_again_available_changed, &m_context,
            [this](bool available) { add(u"search again available %1"_s.arg(available)); });
        QObject::connect(&transport, &T::connection_monitoring_changed, &m_context,
            [this](bool requested) { add(u"monitoring %1"_s.arg(requested)); });
        QObject::connect(&transport, &T::connection_choices_changed, &m_context,
            [this](QStringList const& authorized, QStringList const& pending,
                QString const& selected, bool switch_available, bool) {
                authorized_carriers = authorized;
                pending_carriers = pending;
                add(u"choices [%1] [%2] %3 %4"_s.arg(authorized.join(u','), pending.join(u','),
                    selected, QString::number(switch_available)));
            });
        QObject::connect(&transport, &T::accounts_launchers_changed, &m_context,
            [this](Mirrored_accounts_launchers const& value) {
                add(u"accounts %1 %2"_s.arg(value.state).arg(value.error_display));
            });
        QObject::connect(&transport, &T::operation_capabilities_changed, &m_context,
            [this](Mirrored_operation_capabilities const&) { add(u"capabilities"_s); });
    }

    static QString state_name(Connection_state state)
    {
        switch (state) {
        case Connection_state::unpaired:
            return u"unpaired"_s;
        case Connection_state::connecting:
            return u"connecting"_s;
        case Connection_state::searching:
            return u"searching"_s;
        case Connection_state::online:
            return u"online"_s;
        case Connection_state::offline:
            return u"offline"_s;
        case Connection_state::revoked:
            return u"revoked"_s;
        case Connection_state::superseded:
            return u"superseded"_s;
        }
        return u"?"_s;
    }

    // The lines that start with `prefix`, in order.
    [[nodiscard]] QStringList matching(QString const& prefix) const
    {
        QStringList found;
        for (QString const& line : lines) {
            if (line.startsWith(prefix))
                found.append(line);
        }
        return found;
    }

    void clear()
    {
        lines.clear();
        notices.clear();
    }

    QStringList lines;
    QStringList notices;
    QStringList authorized_carriers;
    QStringList pending_carriers;
    Connection_link last_link;

private:
    void add(QString const& line) { lines.append(line); }

    QObject m_context;
};

class Transport_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temporary.isValid());
        m_saved_data_home = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_temporary.filePath(u"data-home"_s)));
        fresh_phone();
    }

    // Another phone: a new profile root and keystore, for the next case of a table.
    void fresh_phone()
    {
        ++m_phone;
        corvantic::host::set_host_keystore_locked(false);
        corvantic::host::set_host_keystore_directory(
            m_temporary.filePath(u"keystore%1"_s.arg(m_phone)));
        ASSERT_TRUE(QDir().mkpath(profile_root()));
    }

    void TearDown() override
    {
        corvantic::host::set_host_keystore_locked(false);
        corvantic::host::set_host_keystore_directory(QString());
        if (m_saved_data_home.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", m_saved_data_home);
    }

    [[nodiscard]] QString profile_root() const
    {
        return m_temporary.filePath(u"profile%1"_s.arg(m_phone));
    }

    // What the application gives, over this test's profile root.
    [[nodiscard]] Corvantic_mobile_transport_settings settings() const
    {
        Corvantic_mobile_transport_settings value;
        value.observation_service = service();
        value.desktop_storage_root = profile_root();
        value.network_change_observer_factory = test_network_observers(network);
        value.relay_authority_urls.insert(seeded_relay_environment(), seeded_relay_authority());
        return value;
    }

    [[nodiscard]] std::unique_ptr<Corvantic_mobile_transport_source> make_transport(
        Corvantic_mobile_transport_settings value) const
    {
        return std::make_unique<Corvantic_mobile_transport_source>(std::move(value), nullptr);
    }

    [[nodiscard]] std::unique_ptr<Corvantic_mobile_transport_source> make_transport() const
    {
        return make_transport(settings());
    }

    Seeded_desktop seed(Seeded_desktop_options const& options)
    {
        QString error;
        std::optional<Seeded_desktop> seeded = seed_paired_desktop(profile_root(), options, &error);
        EXPECT_TRUE(seeded) << error.toStdString();
        return seeded.value_or(Seeded_desktop {});
    }

    Seeded_desktop seed(int n, QString const& name = {})
    {
        Seeded_desktop_options options;
        options.installation_id = desktop_id(n);
        options.credential_number = n;
        options.display_name = name;
        return seed(options);
    }

    // A scripted desktop in a folder of its own. The folders stay to the end of the test, so that
    // the desktops of a table's earlier cases keep their files. Call under ASSERT_NO_FATAL_FAILURE.
    void start_desktop_peer(std::unique_ptr<corvantic::companion::test::Desktop_peer>& peer)
    {
        m_peer_roots.push_back(std::make_unique<QTemporaryDir>());
        ASSERT_TRUE(m_peer_roots.back()->isValid());
        peer = std::make_unique<corvantic::companion::test::Desktop_peer>(
            corvantic::companion::test::Desktop_peer_settings {
                m_peer_roots.back()->path(), {}, false });
        ASSERT_TRUE(peer->ready()) << peer->error().toStdString();
    }

    // Shared with every transport of the test, as the application shares its one service.
    [[nodiscard]] std::shared_ptr<kzr::filesystem_observation::Service> service() const
    {
        return m_service;
    }

    std::shared_ptr<Network_observer_probe> network = std::make_shared<Network_observer_probe>();

private:
    QTemporaryDir m_temporary;
    QByteArray m_saved_data_home;
    int m_phone = 0;
    std::vector<std::unique_ptr<QTemporaryDir>> m_peer_roots;
    std::shared_ptr<kzr::filesystem_observation::Service> m_service =
        std::make_shared<kzr::filesystem_observation::Service>(
            kzr::filesystem_observation::limits_t {});
};

} // namespace testing
} // namespace corvantic_mobile
