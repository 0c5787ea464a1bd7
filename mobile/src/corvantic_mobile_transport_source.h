#pragma once

// The phone's one link to the selected paired desktop, and the state source the mirror reads. One
// object on the GUI thread for the whole process; it opens nothing before start().
#include "companion/canvas/terminal_canvas_event_payload.h"
#include "companion/canvas/terminal_images_assembler.h"
#include "companion/channels/companion_websocket_target.h"
#include "companion/channels/local_client_application_channel.h"
#include "companion/channels/loopback_endpoint_descriptor.h"
#include "companion/locator/companion_locator_client.h"
#include "companion/pairing/relay_paired_device.h"
#include "companion/pairing/relay_pairing_records.h"
#include "companion/pairing/stored_client_credential.h"
#include "companion/protocol/channel_control.h"
#include "companion/protocol/messages.h"
#include "companion/protocol/push_configuration.h"
#include "companion/protocol/snapshot_accumulator.h"
#include "filesystem_observation/delivery_channel.h"
#include "filesystem_observation/service.h"
#include "filesystem_observation/subscription.h"
#include "mobile/src/corvantic_mobile_provider_presentation.h"
#include "mobile/src/corvantic_mobile_push_client.h"
#include "mobile/src/corvantic_mobile_state_source.h"
#include "mobile/src/corvantic_mobile_transport_settings.h"
#include "mobile/src/mobile_desktop_store.h"
#include "mobile/src/mobile_network_change_observer.h"
#include "mobile/src/mobile_pairing_dependencies.h"
#include "mobile/src/mobile_pairing_types.h"
#include "mobile/src/paired_transport_identities.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;

namespace corvantic_mobile {

// Where the transport stands in connecting. The published connection state is set separately.
enum class Transport_phase : std::int32_t {
    idle = 0,
    searching = 1,
    opening = 2,
    hello_sent = 3,
    synchronizing = 4,
    established = 5,
    waiting = 6, // no channel and no timer: waits for a network change, a search or the relay
    parked = 7, // handed back to its owner; nothing reconnects by itself
    ended = 8, // superseded by a newer process of the desktop
    trust_rejected = 9,
};

// Why a connection was lost, as far as searching the local network could help.
enum class Locator_recovery_failure_class : std::int32_t {
    connection_failure = 0,
    handshake_timeout = 1,
    pre_established_disconnect = 2,
    pre_established_protocol_failure = 3,
    active_network_disconnect = 4,
    heartbeat_timeout = 5,
    network_changed = 6,
    user_search = 7,
};

namespace transport_detail {

// A 64-bit number in base 10 exactly as it prints back: no sign, no padding, no spaces.
[[nodiscard]] std::optional<quint64> canonical_decimal(QString const& text);

} // namespace transport_detail

// One desktop session record as the mirror lists it; false, `out` untouched, when one of its
// wire enumerations is unknown. `age_offset_ms` is how long the record has waited on the phone.
[[nodiscard]] bool map_session_record(
    QJsonObject const& record, qint64 age_offset_ms, Mirrored_session* out);
// The repository records sorted by id; false, `out` untouched, when one is not an object or lacks
// its id or name.
[[nodiscard]] bool map_repository_records(
    QJsonArray const& records, QList<Mirrored_repository>* out);
// The readiness map's generation and revision, 0 when absent or unreadable.
[[nodiscard]] std::pair<quint64, quint64> session_readiness_version(
    Mirrored_session const& session);

class Corvantic_mobile_transport_source : public Corvantic_mobile_state_source {
    Q_OBJECT

public:
    // Throws std::invalid_argument without an observation service or with an observation
    // interval outside 1 ms to 24 hours.
    Corvantic_mobile_transport_source(
        Corvantic_mobile_transport_settings settings, QObject* parent);
    ~Corvantic_mobile_transport_source() override;

    void start() override;
    void stop() override;
    bool search_again() override;
    bool reconnect() override;
    [[nodiscard]] QVariantList paired_desktops() const override;
    [[nodiscard]] QString installation_profile_name() const override;
    [[nodiscard]] QString selected_desktop_id() const override;
    bool select_paired_desktop(QString const& installation_id) override;
    [[nodiscard]] QString authorization_scope() const override;
    bool select_connection_carrier(QString const& carrier) override;
    void select_session(QString const& session_id) override;
    void select_repository(QString const& repository_id) override;
    bool submit_launch_request(QString const& launcher_id, QString const& repository_id) override;
    bool submit_workflow_dispatch(QString const& repository_id, QString const& workflow_id,
        QString const& reference) override;
    bool begin_terminal_viewport_scroll(Terminal_viewport_scroll_target const& target) override;
    bool submit_terminal_viewport_scroll(
        Terminal_viewport_scroll_target const& target, int wheel_steps) override;
    void end_terminal_viewport_scroll() override;
    void request_terminal_canvas_presentation(int rows) override;
    bool submit_terminal_viewport_return_to_tail() override;
    bool submit_terminal_viewport_sizing(
        QString const& intent, int logical_width, int logical_height) override;
    bool submit_terminal_input(Terminal_input_operation const& operation) override;
    bool submit_terminal_input_backspace() override;
    bool resume_terminal_input() override;
    void discard_terminal_input() override;
    bool submit_terminal_mouse_click(Terminal_viewport_scroll_target const& target,
        kzr_terminal::terminal_mouse_click_request_t const& request, QObject* receiver,
        std::function<void(kzr_terminal::Terminal_mouse_click_result const&)> done) override;
    bool submit_terminal_selection(kzr_terminal::Terminal_touch_selection_request const& request,
        QObject* receiver,
        std::function<void(kzr_terminal::Terminal_touch_selection_result const&)> done) override;
    [[nodiscard]] QString session_actions_epoch() const override;
    [[nodiscard]] QVariantList session_action_observations() const override;
    bool check_session_action_status(QString const& request_id) override;
    bool acknowledge_session_action(QString const& request_id) override;
    QString submit_session_action(QString const& action, QStringList const& target_keys,
        Session_action_admission admission) override;

    // Connected to the application's state changes, and called once at start-up.
    void apply_application_state(Qt::ApplicationState state);
    // Whether the application should keep its background connection.
    [[nodiscard]] bool connection_monitoring_requested() const;
    void apply_protected_data_availability(bool available);
    void queue_protected_credential_retry();
    void set_push_notification_preferences(QByteArray const& device_token,
        QString const& environment, bool enabled, bool default_enabled, int minimum_minutes,
        QVariantMap const& session_overrides);
    // Restarts the run after the stored credential changed.
    void reload_paired_credential();
    // The pairing controller's way to forget the selected desktop.
    bool forget_paired_desktop();
    // The pairing controller hands over a pairing that left a pending credential; the answer is
    // pending_credential_reconciled. `prepared_channel` is a relay channel the pairing opened.
    void reconcile_pending_credential(Pending_credential_reconciliation_request const& request,
        std::unique_ptr<corvantic::companion::Companion_application_channel> prepared_channel = {});

    // The capability versions the next hello offers.
    [[nodiscard]] QMap<QString, QList<int>> connection_capability_offers() const;

    // One mutation waiting in the queue.
    struct Mutation_intent {
        QString command;
        QJsonObject arguments;
    };

    // The one mutation taken from the queue, until its outcome is known or given up.
    struct Pending_mutation {
        QString command;
        QJsonObject arguments;
        QString request_id; // fresh at every send; empty until sent and after a reconnect
        QString instance_epoch; // the desktop's when it left the queue
        quint64 mutation_sequence = 0;
        quint64 expected_next_sequence = 0; // the next sequence as known at the last send
        bool replay = false; // the desktop may have applied it: ask for its retained result
        bool retried = false; // the one automatic retry is used
        bool retry_exhausted = false; // in flight at a second unplanned loss
    };

    enum class Mutation_state : std::int32_t {
        ready = 0,
        awaiting_response = 1,
        awaiting_resend = 2,
        resynchronizing = 3, // waits for a reconnect and a fresh snapshot
        stopped = 4, // only a change of desktop recovers
    };

Q_SIGNALS:
    void push_notification_status_changed(QString const& status);
    void recovery_diagnostic(QString const& event, QVariantMap const& fields);
    void pending_credential_reconciled(quint64 key,
        corvantic_mobile::pairing_types::Pending_credential_reconciliation_result result);

private:
    // Lets the tests reach the steps that no public operation reaches yet.
    friend struct Transport_test_access;

    // Identity and geometry of the last applied canvas frame; held exactly while a frame has been
    // applied since the canvas was last cleared.
    struct Canvas_identity {
        QString session_id;
        quint64 follow_generation = 0;
        quint64 runtime_generation = 0;
        quint64 surface_id = 0;
        quint64 revision = 0;
        corvantic::companion::Terminal_sizing_authority sizing_authority =
            corvantic::companion::Terminal_sizing_authority::desktop;
        quint64 sizing_epoch = 0;
        int logical_width = 0;
        int logical_height = 0;
        int rows = 0;
        int columns = 0;
        double font_size = 0;
        double cell_width = 0;
        double cell_height = 0;
        bool mouse_input = false;
        std::optional<kzr_terminal::terminal_mouse_source_t> mouse_source;
        bool selection = false;
        std::optional<kzr_terminal::terminal_selection_source_t> selection_source;
        bool alternate_buffer = false;
        bool restart_available = false;
    };

    struct Observed_session_record {
        QJsonObject record; // as received
        qint64 observed_at_ms = 0;
    };

    // How far a handover of the relay connection to a local candidate got.
    enum class Local_handover_stage : std::int32_t {
        connecting_candidate = 0,
        preparing = 1, // "prepare" sent on the candidate
        greeting = 2, // the hello sent on the candidate
        settling = 3, // the candidate welcomed; sends paused, "status" polled
        promoting = 4, // "promote" sent; the commit is unresolved
        confirming = 5, // "status" asked again to learn what the promote did
    };

    // A local candidate for the connection the relay carries, until it takes over or is dropped.
    struct Local_handover {
        corvantic::companion::Companion_websocket_target target;
        Local_handover_stage stage = Local_handover_stage::connecting_candidate;
        QString request_id; // the "connection.handover" request awaiting its answer
        std::optional<corvantic::companion::Welcome_message> welcome;
        qint64 deadline_ms = 0;
        QList<QByteArray> candidate_messages; // from the candidate after the promote
        QList<QByteArray> relay_messages; // from the relay while the commit is unresolved
        std::optional<QString> saved_close_reason; // the relay's, while the commit is unresolved
        qint64 buffered_bytes = 0; // of both lists together
    };

    struct Joint_recovery {
        corvantic::companion::Stored_client_credential credential; // as loaded at the start
        corvantic::companion::Companion_websocket_target local_target;
        // not owned; the local or the relay channel once claimed
        corvantic::companion::Companion_application_channel* claimed_channel = nullptr;
        int local_failures = 0;
        int relay_failures = 0;
        bool sparse = false;
        bool local_attempt_active = false;
        bool relay_attempt_active = false;
        bool local_ready = false;
        bool relay_ready = false;
        qint64 next_local_attempt_ms = 0;
        qint64 next_relay_attempt_ms = 0;
        qint64 local_deadline_ms = 0;
        qint64 relay_deadline_ms = 0;
    };

    struct Relay_assertion {
        corvantic::companion::Relay_rendezvous rendezvous;
        std::uint64_t generation = 0;
        bool admission_unconsumed = false;
    };

    // A reconnect right still to be revoked at the relay authority. Its secret is wiped with it.
    struct Relay_revocation {
        corvantic::companion::Relay_reconnect_material material;
        QByteArray route;
    };

    struct Pending_credential_reconciliation {
        quint64 reconciliation_id = 0;
        bool deferral_reported = false;
        Pending_credential_reconciliation_request request;
        QString observed_credential_id;
    };

    struct Pending_pairing_abandonment {
        Pending_pairing_observation observation;
        quint64 generation = 0;
        QString storage_root;
        quint64 terminated_reconciliation_id = 0;
        bool reconciliation_terminated = false; // it took a running reconciliation over
    };

    struct Pending_desktop_pairing {
        Pending_pairing_observation observation;
        QString storage_root;
        QString display_name;
    };

    // Typed input: one queued operation, the terminal it is pinned to, and what a desktop keeps
    // per session while another session (or desktop) is shown.
    struct Terminal_input_outbox_entry {
        Terminal_input_operation operation;
        qint64 enqueued_at_ms = 0;
    };

    struct Terminal_input_target {
        QString instance_epoch;
        QString session_id;
        quint64 runtime_generation = 0;
        quint64 surface_id = 0;

        friend bool operator==(
            Terminal_input_target const&, Terminal_input_target const&) = default;
    };

    struct Retained_terminal_input_batch {
        QList<Terminal_input_outbox_entry> entries;
        std::optional<Terminal_input_target> target;
        bool owner_removed = false;
        bool indeterminate = false;
        QString title;
    };

    // Who waits for a click or a selection sent through the mutation queue, by command id.
    struct Mouse_click_completion {
        kzr_terminal::terminal_mouse_click_request_t request;
        QPointer<QObject> receiver;
        std::function<void(kzr_terminal::Terminal_mouse_click_result const&)> done;
        Terminal_viewport_scroll_target target;
        qint64 registered_at_ms = 0;
    };

    struct Selection_completion {
        kzr_terminal::Terminal_touch_selection_request request;
        QPointer<QObject> receiver;
        std::function<void(kzr_terminal::Terminal_touch_selection_result const&)> done;
        QString session_id;
        quint64 follow_generation = 0;
        quint64 runtime_generation = 0;
        quint64 surface_id = 0;
        quint64 connection_generation = 0;
    };

    // The one return to newest output asked for: the canvas it was asked on, and how far it got.
    struct Pending_terminal_viewport_return_to_tail {
        QString request_id;
        quint64 connection_generation = 0;
        QString session_id;
        quint64 follow_generation = 0;
        quint64 runtime_generation = 0;
        quint64 surface_id = 0;
        quint64 revision = 0;
        int phase = 1; // 1 awaiting the answer, 2 accepted and awaiting the tail frame
        bool tail_frame_seen = false; // a newer tail frame came before the answer
    };

    // The terminal a sizing intent applies to; `sizing_authority` 0 desktop, 1 this companion,
    // 2 another companion.
    struct Terminal_viewport_sizing_target {
        quint64 connection_generation = 0;
        QString session_id;
        quint64 follow_generation = 0;
        quint64 runtime_generation = 0;
        quint64 surface_id = 0;
        quint64 ownership_epoch = 0;
        int sizing_authority = 0;

        friend bool operator==(Terminal_viewport_sizing_target const&,
            Terminal_viewport_sizing_target const&) = default;
    };

    struct Terminal_viewport_sizing_intent {
        Terminal_viewport_sizing_target target;
        QString intent; // "claim", "resize" or "release"
        int logical_width = 0;
        int logical_height = 0;
    };

    struct Pending_terminal_viewport_sizing {
        QString request_id;
        Terminal_viewport_sizing_intent intent;
    };

    // The scroll gesture under way, pinned to the canvas it began on.
    struct Terminal_viewport_scroll_gesture {
        QString gesture_id;
        Terminal_viewport_scroll_target target;
        std::int64_t total_steps = 0; // of the updates sent
        QString cause; // the first interruption; empty while none
    };

    // One session action of the person, from its submission until the desktop settles it.
    struct Pending_session_action {
        QString request_id;
        QString desktop_epoch;
        QString action;
        QStringList target_keys;
        quint64 mutation_sequence = 0;
        bool offered = false;
        QJsonArray settled_outcomes;
        QString authorization_scope;
        QVariantList targets; // the target maps as the person chose them
        quint64 authority_sequence = 0; // the desktop must have reached it to be trusted
    };

    // An action kept for the person to check again or acknowledge.
    struct Session_action_observation {
        Pending_session_action session_action;
        QJsonObject outcome;
        bool acknowledged = false;
        bool admission_released = false;
        bool desktop_settled = false;
    };

    // What a prepared action is sent with once its preparation is done, and what must still
    // hold then.
    struct Session_action_submission {
        QString request_id;
        QByteArray request;
        quint64 generation = 0;
        quint64 mutation_sequence = 0;
        QString authorization_scope;
        std::function<bool()> still_current;
    };

    // The generation guard: work goes on after a call that may re-enter only while the
    // transport exists and its connection is still the one the guard was taken for.
    class Guard {
    public:
        explicit Guard(Corvantic_mobile_transport_source* transport);
        [[nodiscard]] bool holds() const;
        [[nodiscard]] bool alive() const { return !m_transport.isNull(); }
        [[nodiscard]] Corvantic_mobile_transport_source* transport() const
        {
            return m_transport.data();
        }
        // After a step that itself advanced the generation.
        void rebase();

    private:
        QPointer<Corvantic_mobile_transport_source> m_transport;
        quint64 m_generation = 0;
    };

    // corvantic_mobile_transport_source.cpp: construction, phases and published state, offers
    // and capabilities, start and stop.
    void configure_timers();
    void connect_local_channel();
    bool reset_connection_state(Connection_state state);
    void advance_connection_generation();
    void publish_capabilities();
    [[nodiscard]] QString desktop_name() const;
    [[nodiscard]] Connection_link established_link() const;
    void update_operation_capabilities();
    bool set_authorization_scope(QString const& scope);
    bool revalidate_authorization_selection();
    [[nodiscard]] QString authorization_selection_identity() const;
    void stop_transport();
    void network_path_changed(bool forced);
    void discover_and_connect();
    bool publish_connection_monitoring();
    void report_recovery_diagnostic(QString const& event, QVariantMap const& fields);
    void defer_protected_credential_read(QString const& message);
    void finish_pending_credential_reconciliation(
        pairing_types::Pending_credential_reconciliation_result result);
    void send_push_configuration(corvantic::companion::Push_configuration const& configuration);
    [[nodiscard]] bool uses_relay() const;
    [[nodiscard]] bool pending_pairing_abandonment_blocks() const;
    void cancel_endpoint_observation();
    void acquire_paired_credential_and_connect();
    void heartbeat_tick();
    bool send_application_message(QByteArray const& bytes);
    bool send_request(
        QString const& request_id, QString const& operation, QJsonObject const& arguments);
    void application_ready(QString const& installation_id);
    void application_message_received(QByteArray const& bytes);
    void application_channel_closed(QString const& reason);
    void local_trust_rejected(QString const& reason);
    void close_and_reconnect(QString const& message,
        std::optional<Locator_recovery_failure_class> failure_class,
        std::source_location location = std::source_location::current());
    void abort_application_channel(QString const& reason);
    // Opening, handshake and heartbeat.
    void connect_to_pinned_target(corvantic::companion::Companion_websocket_target const& target);
    void apply_application_ready(QString const& installation_id);
    void report_capability_attachment(
        std::optional<corvantic::companion::Client_capability_attachment> const& attachment);
    // Channel failure, close and reconnect.
    void apply_application_channel_closed(QString const& reason);
    void schedule_reconnect();
    // Message dispatch and requests.
    void apply_application_message(QByteArray const& bytes);
    void apply_welcome(corvantic::companion::Companion_message const& message);
    void apply_snapshot_part(corvantic::companion::Decode_result const& decoded);
    void establish_connection();
    void apply_event_message(
        corvantic::companion::Event_message const& event, qint64 admitted_wire_bytes);
    void apply_response(corvantic::companion::Response_message const& response);
    bool send_request(corvantic::companion::Request_message const& request);
    bool request_refresh(QString& pending_request_id, bool& refresh_wanted, char const* operation,
        QJsonObject arguments);
    void publish_refresh(QString& pending_request_id, bool& refresh_wanted,
        std::function<void()> const& publish, void (Corvantic_mobile_transport_source::*refresh)());

    // corvantic_mobile_transport_connection.cpp: desktops, carriers, attempts, recovery.
    bool load_desktop_selection();
    bool change_desktop(Mobile_paired_desktop const& desktop);
    void remember_connected_desktop();
    void refresh_paired_desktops();
    void refresh_connection_choices();
    void publish_connection_choices(
        QString const& client_id, Paired_transport_identities const& identities);
    [[nodiscard]] QList<Mobile_paired_desktop> other_pairing_desktops();
    void refresh_forget_desktop_available();
    void set_forget_desktop_available(bool available);
    [[nodiscard]] bool paired_storage_artifacts_exist() const;
    void refresh_search_again_available();
    void set_search_again_available(bool available);
    bool save_desktop_carrier(Pairing_carrier carrier);
    bool change_connection_carrier(QString const& carrier, bool resume);
    void return_to_previous_desktop();
    [[nodiscard]] QList<Pending_desktop_pairing> read_pending_desktop_pairings(
        QList<Mobile_paired_desktop> const& desktops) const;
    void park_connection(QString const& notice);
    bool prepare_connection_attempt(QString const& credential_id);
    bool apply_connection_notice(corvantic::companion::Response_message const& response);
    // Pending pairings: inert until reconciliation lands.
    void defer_pending_credential_reconciliation();
    void stop_reconciliation_transport();
    bool record_pending_credential_pre_established_failure(
        Locator_recovery_failure_class failure_class);
    int begin_locator_recovery(Locator_recovery_failure_class cause, QString const& notice);
    void start_locator_recovery_episode();
    void clear_locator_recovery_episode();
    void enter_locator_recovery_idle();
    void retire_locator();
    void acquire_relay_device_and_connect();
    void request_relay_authority(corvantic::companion::Relay_reconnect_material const& material,
        QByteArray const& route, bool revoke);
    void finish_relay_refresh(int status, QByteArray const& body, int retry_after_ms);
    void clear_relay_assertion();
    void cancel_relay_request();
    [[nodiscard]] bool endpoint_acquisition_allowed() const;
    void arm_endpoint_observation();
    void reconcile_loopback_endpoint(std::optional<kzr::filesystem_observation::capture_t> capture);
    void retire_endpoint_observation();
    // corvantic_mobile_transport_handover.cpp: the local preference and the local handover.
    void initialize_local_preference();
    [[nodiscard]] bool handover_sends_paused() const;
    [[nodiscard]] bool handover_commit_unresolved() const;
    [[nodiscard]] bool local_handover_mutations_settled() const;
    void schedule_local_handover_progress();
    void local_handover_tick();
    void schedule_local_preference();
    void begin_local_preference();
    void cancel_local_preference();
    void try_local_candidate();
    [[nodiscard]] QList<corvantic::companion::Locator_interface> local_recovery_interfaces() const;
    bool send_handover_control(corvantic::companion::Handover_control const& control);
    void local_candidate_ready(QString const& installation_id);
    void local_candidate_failed();
    // The handover moves to `stage` with a fresh deadline and sends `control`; a failed send
    // fails the candidate.
    void step_local_handover(
        Local_handover_stage stage, corvantic::companion::Handover_control const& control);
    void local_candidate_message(QByteArray const& bytes);
    void local_candidate_authority(corvantic::companion::Response_message const& response);
    void commit_local_candidate(corvantic::companion::Handover_authority const& authority);
    void supersede_local_handover();
    // The relay's message or close while the commit is unresolved.
    void hold_unresolved_relay_message(QByteArray const& bytes);
    void hold_unresolved_relay_close(QString const& reason);
    [[nodiscard]] bool joint_automatic_routing() const;
    void begin_joint_recovery();
    void cancel_joint_recovery();
    void joint_recovery_tick();
    void joint_recovery_failed(bool local);
    [[nodiscard]] bool recover_joint_relay();
    [[nodiscard]] QString network_recovery_path() const;
    void publish_manual_reconnect_available();
    // corvantic_mobile_transport_joint.cpp: the steps of a joint recovery besides the above.
    [[nodiscard]] bool joint_recovery_current(quint64 generation) const;
    void arm_joint_recovery_timer();
    void joint_recovery_ready(bool local, QString const& installation_id);
    void claim_joint_recovery();
    void finish_joint_recovery();
    [[nodiscard]] bool recover_joint_local();
    [[nodiscard]] bool validate_joint_recovery_selection(bool relay);
    [[nodiscard]] bool joint_credential_routable() const;

    // corvantic_mobile_transport_locator.cpp: locator recovery, the rounds of a search of the
    // private network for the desktop, and the saving of the address it was found at.
    struct Locator_round_context {
        corvantic::companion::Stored_client_credential credential; // as loaded at the start
        corvantic::companion::Locator_capability capability;
    };
    [[nodiscard]] bool locator_round_current(quint64 generation) const;
    void locator_reacquisition_failed(
        quint64 generation, corvantic::companion::Locator_error_code code);
    void locator_endpoint_authenticated(
        quint64 generation, QUrl const& endpoint, QHostAddress const& address);
    // what the running round started from; held exactly while a locator client exists
    std::optional<Locator_round_context> m_locator_round;
    // the search notice, or its failure to start, went out since the last start
    bool m_locator_notice_published = false;
    // corvantic_mobile_transport_relay.cpp: the relay carrier and the relay authority (with the
    // relay declarations above).
    void connect_relay_channel(
        std::unique_ptr<corvantic::companion::Companion_application_channel> channel,
        bool already_ready, std::optional<corvantic::companion::Relay_rendezvous> rendezvous);
    [[nodiscard]] bool expire_relay_pending();
    void relay_unavailable(bool temporary, QString const& message);
    // Once no authority reply is left, a relay attempt that met one is armed again.
    void resume_relay_after_authority();
    [[nodiscard]] qint64 wall_clock_ms() const;

    // corvantic_mobile_transport_projection.cpp: what the mirror sees of the desktop's state.
    void clear_follow_state();
    void clear_terminal_canvas(bool forget_presentation);
    void clear_repository_follow_state();
    void clear_pending_usage();
    void clear_usage_requests();
    void clear_provider_presentation();
    [[nodiscard]] int pump_provider_presentation_fetches();
    void clear_session_action_submission();
    [[nodiscard]] bool session_action_in_flight() const;
    [[nodiscard]] bool session_action_guard_up() const;
    void retire_terminal_viewport_return_to_tail_if_stale();
    void discard_retained_terminal_input(QString const& cause);
    void send_terminal_canvas_presentation();
    void forget_terminal_canvas_presentation_request();
    // Snapshot application.
    bool apply_snapshot(corvantic::companion::Logical_snapshot const& snapshot);
    // Session records and the session list.
    bool rebuild_sessions();

    // corvantic_mobile_transport_input.cpp: the terminal input outbox, clicks and selections.
    void preserve_terminal_input(QString const& cause);
    void retain_terminal_input_batch();
    bool select_terminal_input_batch();
    void refresh_terminal_input_reveal();
    void publish_terminal_input_pending();
    [[nodiscard]] qsizetype retained_terminal_input_item_count() const;
    [[nodiscard]] bool terminal_input_context_is_admitted() const;
    [[nodiscard]] bool terminal_input_is_admitted() const;
    [[nodiscard]] bool terminal_input_target_is_current() const;
    [[nodiscard]] bool terminal_input_batch_is_owned_by_selected_session() const;
    [[nodiscard]] bool terminal_input_operation_is_supported(
        Terminal_input_operation const& operation) const;
    [[nodiscard]] QString terminal_editing_target() const;
    // Typing needs the presented canvas of the followed, selected session on the current follow.
    [[nodiscard]] bool terminal_input_canvas_matches() const;
    [[nodiscard]] bool terminal_mouse_target_is_current(
        Terminal_viewport_scroll_target const& target,
        kzr_terminal::terminal_mouse_click_request_t const& request) const;
    // Whether a queued click or selection may still go out; false when it was completed instead.
    [[nodiscard]] bool terminal_click_still_wanted(Pending_mutation const& pending);
    [[nodiscard]] bool terminal_selection_still_current(Pending_mutation const& pending);
    [[nodiscard]] qint64 monotonic_now_ms() const;
    // corvantic_mobile_transport_terminal.cpp: the terminal half.
    // The mutation queue.
    void pump_mutation_queue();
    void handle_mutation_response(corvantic::companion::Response_message const& response);
    [[nodiscard]] bool reconcile_mutation_state(QString const& instance_epoch, quint64 next);
    void finish_mutation_resync();
    void abandon_pending_mutation(QString const& reason);
    void prepare_mutation_reconnect(bool parking);
    void complete_mutation(Pending_mutation const& mutation, QJsonObject const& result);
    void reject_mutation(
        Pending_mutation const& mutation, corvantic::companion::Response_error const& error);
    void pump_terminal_input();
    void finish_terminal_input(bool accepted, QString const& code);
    void finish_terminal_mouse_click(
        QString const& command_id, kzr_terminal::Terminal_mouse_click_result const& result);
    void finish_terminal_selection(
        QString const& command_id, kzr_terminal::Terminal_touch_selection_result const& result);
    void complete_waiting_terminal_operations();
    void terminal_viewport_sizing_deadline_expired();
    void clear_terminal_viewport_bookkeeping();
    [[nodiscard]] bool selected_session_followed() const;
    [[nodiscard]] bool terminal_viewport_scroll_target_holds(
        Terminal_viewport_scroll_target const& target, bool ending) const;
    bool send_terminal_viewport_scroll_request(QString const& phase, int wheel_steps);
    void end_terminal_viewport_gesture();
    void finish_terminal_viewport_scroll(QString const& outcome);
    [[nodiscard]] bool terminal_viewport_return_to_tail_target_is_current() const;
    void publish_terminal_viewport_return_to_tail(
        Terminal_viewport_return_to_tail_state state, QString const& message);
    bool handle_return_to_tail_response(corvantic::companion::Response_message const& response);
    void note_return_to_tail_frame(corvantic::companion::Terminal_canvas_frame const& frame);
    void return_to_tail_timed_out();
    [[nodiscard]] std::optional<Terminal_viewport_sizing_target>
    terminal_viewport_sizing_target() const;
    bool pump_terminal_viewport_sizing();
    bool handle_sizing_response(corvantic::companion::Response_message const& response);
    void reconcile_terminal_viewport_sizing();
    void refresh_terminal_viewport_sizing();
    void clear_terminal_viewport_sizing();
    // Clears every sizing state and shows `notice` when not empty.
    void cancel_terminal_viewport_sizing(QString const& notice);

    // 1
    Corvantic_mobile_transport_settings m_settings;
    // 2
    Mobile_desktop_store m_desktop_store;
    // 3 selected desktop
    QString m_selected_desktop_id;
    QString m_previous_desktop_id;
    QVariantList m_paired_desktop_entries;
    bool m_desktop_selection_loaded = false;
    // 4
    Corvantic_mobile_provider_presentation m_provider_presentation_cache;
    // 5
    std::unique_ptr<Mobile_network_change_observer> m_network_change_observer;
    // 6
    std::unique_ptr<Corvantic_mobile_push_client> m_push_client;
    // 7
    QString m_push_configuration_request_id;
    // 8 endpoint observation
    kzr::filesystem_observation::Subscription m_endpoint_subscription;
    std::shared_ptr<kzr::filesystem_observation::Qt_delivery> m_endpoint_delivery;
    quint64 m_endpoint_observation_generation = 0;
    // 9 eight timers
    QTimer m_reconnect_timer;
    QTimer m_handshake_timer;
    QTimer m_snapshot_progress_timer;
    QTimer m_heartbeat_timer;
    QTimer m_accounts_launchers_timer;
    QTimer m_return_to_tail_timer;
    QTimer m_sizing_deadline_timer;
    QTimer m_provider_presentation_retry_timer;
    // 10 channels: the relay channels go before the local one
    corvantic::companion::Local_client_application_channel m_local_channel { this };
    corvantic::companion::Companion_application_channel* m_active_channel = &m_local_channel;
    std::unique_ptr<corvantic::companion::Companion_application_channel> m_relay_channel;
    std::unique_ptr<corvantic::companion::Companion_application_channel> m_prepared_relay_channel;
    // 11 local handover
    std::optional<Local_handover> m_local_handover;
    QList<corvantic::companion::Companion_websocket_target> m_local_candidates;
    QTimer m_local_preference_timer;
    QTimer m_local_handover_timer;
    bool m_local_handover_progress_posted = false;
    quint64 m_local_preference_generation = 0;
    bool m_local_preference_active = false; // the locator client belongs to the local search
    // 12 joint recovery credential
    std::optional<QString> m_joint_recovery_credential_id;
    bool m_relay_failed_permanently = false;
    // 13 joint recovery
    std::optional<Joint_recovery> m_joint_recovery;
    QTimer m_joint_recovery_timer;
    QString m_network_path;
    QHostAddress m_local_link_address;
    int m_local_preference_failures = 0;
    bool m_manual_reconnect_available = false;
    // 14 relay
    std::optional<corvantic::companion::Relay_paired_device> m_relay_device;
    std::optional<Relay_assertion> m_relay_assertion;
    QTimer m_relay_assertion_timer;
    std::uint64_t m_relay_generation = 0;
    std::deque<Relay_revocation> m_relay_revocations;
    QPointer<QNetworkAccessManager> m_relay_authority_manager;
    QPointer<QNetworkReply> m_relay_authority_reply;
    qint64 m_relay_pending_deadline_ms = 0;
    qint64 m_relay_not_before_ms = 0;
    int m_relay_reconnect_delay_ms = 1'000;
    bool m_relay_notice_published = false;
    QString m_relay_close_reason;
    // 15 desktop identity texts
    QString m_desktop_display_name;
    QString m_desktop_profile_name;
    // 16
    std::unique_ptr<corvantic::companion::Companion_locator_client> m_locator_client;
    // 17
    std::optional<corvantic::companion::Loopback_endpoint_descriptor> m_loopback_descriptor;
    // 18 selected credential
    std::optional<corvantic::companion::Stored_client_credential> m_credential;
    // 19 connection attempt
    std::optional<corvantic::companion::Connection_attempt> m_connection_attempt;
    QString m_connection_attempt_credential_id;
    bool m_begin_new_attempt = false;
    // 20 pending pairings
    std::optional<Pending_credential_reconciliation> m_pending_credential_reconciliation;
    std::optional<Pending_pairing_abandonment> m_pending_pairing_abandonment;
    quint64 m_pairing_observation_generation = 0;
    quint64 m_pairing_abandonment_generation = 0;
    bool m_pairing_observation_in_flight = false;
    bool m_pairing_observation_requested = false;
    QString m_published_client_id;
    Paired_transport_identities m_published_identities;
    QList<Pending_desktop_pairing> m_pending_desktop_pairings;
    // 21
    corvantic::companion::Snapshot_accumulator m_snapshot_accumulator;
    // 22
    QHash<QString, Observed_session_record> m_observed_sessions;
    QHash<QString, QVariantMap> m_session_readiness_by_id;
    // the desktop's session-action list while it is held, and when it was taken
    QList<Mirrored_session> m_held_session_actions;
    qint64 m_held_session_actions_taken_ms = 0;
    bool m_session_actions_held = false;
    QString m_launched_session_id; // started by an accepted launch, not yet listed
    // 23 capabilities
    QMap<QString, QList<int>> m_supported_capabilities;
    QMap<QString, int> m_negotiated_capabilities;
    QString m_authorization_scope;
    QString m_authorization_selection;
    Mirrored_operation_capabilities m_operation_capabilities;
    std::optional<Mirrored_operation_capabilities> m_published_operation_capabilities;
    // 24 desktop and follow identifiers
    QString m_desktop_client_id;
    QString m_desktop_instance_epoch;
    QString m_desktop_stream_id;
    QString m_selected_session_id;
    QString m_follow_request_id;
    QString m_follow_session_id;
    std::optional<quint64> m_follow_generation;
    // 25 canvas presentation
    QString m_canvas_presentation_request_id;
    QJsonObject m_canvas_presentation_payload;
    int m_canvas_presentation_retry_delay_ms = 0;
    QTimer m_presentation_retry_timer;
    std::optional<int> m_requested_presentation_rows;
    // viewport sizing: what the person wants, what was asked, what travels, what is refreshed
    std::optional<Terminal_viewport_sizing_intent> m_queued_sizing_intent;
    std::optional<Terminal_viewport_sizing_intent> m_sent_sizing_intent;
    std::optional<Pending_terminal_viewport_sizing> m_pending_sizing_request;
    std::optional<Terminal_viewport_sizing_target> m_sizing_refresh_target;
    // scroll gesture
    std::optional<Terminal_viewport_scroll_gesture> m_scroll_gesture;
    // 26 images: the canvas frame's, and the row coverage's
    corvantic::companion::Terminal_images_assembler m_frame_images_assembler;
    corvantic::companion::Terminal_images_assembler m_coverage_images_assembler;
    // 27 followed canvas
    std::optional<Canvas_identity> m_canvas_identity;
    std::optional<Mirrored_terminal_canvas> m_terminal_canvas;
    // 28 return to newest output
    Mirrored_terminal_viewport_return_to_tail m_return_to_tail;
    std::optional<Pending_terminal_viewport_return_to_tail> m_pending_return_to_tail;
    // 31 usage budget
    quint64 m_usage_snapshot_bytes = 0;
    bool m_usage_snapshot_budget_exceeded = false;
    // 32 repository follow
    QString m_selected_repository_id;
    QString m_repository_follow_request_id;
    // 33 terminal input
    QHash<QString, QHash<QString, Retained_terminal_input_batch>> m_retained_terminal_input;
    QList<Terminal_input_outbox_entry> m_terminal_input_outbox;
    std::optional<Terminal_input_target> m_terminal_input_target; // the outbox's pin
    std::optional<Terminal_input_target> m_current_terminal_input_target;
    QString m_terminal_input_title;
    bool m_terminal_input_in_flight = false;
    bool m_terminal_input_visible = false;
    bool m_terminal_input_preserved = false;
    bool m_terminal_input_owner_removed = false;
    bool m_terminal_input_indeterminate = false;
    Mirrored_terminal_input_pending m_published_terminal_input_pending;
    QTimer m_terminal_input_reveal_timer;
    // 34 mutation completions and queue
    QHash<QString, Mouse_click_completion> m_mouse_click_completions;
    QHash<QString, Selection_completion> m_selection_completions;
    QList<Mutation_intent> m_mutation_queue;
    // 35 session actions
    QList<Session_action_observation> m_retained_session_actions;
    std::optional<Pending_session_action> m_pending_session_action;
    QPointer<QFutureWatcher<bool>> m_session_action_preparation_watcher;
    std::optional<Session_action_submission> m_session_action_submission;
    QTimer m_session_action_preparation_timer;
    QTimer m_session_action_observation_timer;
    QString m_session_actions_query_id;
    std::optional<Pending_session_action> m_checked_session_action;
    quint64 m_session_actions_query_generation = 0;
    quint64 m_session_actions_query_sequence = 0;
    bool m_session_action_guard = false;
    bool m_session_actions_synchronized = false;
    bool m_session_actions_refresh_wanted = false;
    // 37 session action state
    QString m_actions_state_epoch;
    QVariantList m_session_action_targets;
    // 38
    QList<Mirrored_session> m_published_sessions;
    // 39 pending mutation; `stopped` is an indeterminate outcome that outlives a stop
    std::optional<Pending_mutation> m_pending_mutation;
    Mutation_state m_mutation_state = Mutation_state::ready;
    QString m_mutation_instance_epoch; // the epoch last reconciled at a welcome
    // 40 presentation wait
    QString m_presentation_session_id;
    bool m_presentation_prepared = false;
    QTimer m_presentation_timer;
    // 41 sequences and clock
    quint64 m_next_mutation_sequence = 0;
    quint64 m_next_event_sequence = 1;
    quint64 m_connection_generation = 0;
    QElapsedTimer m_monotonic_clock;
    // 42 heartbeat
    QByteArray m_heartbeat_nonce;
    qint64 m_heartbeat_sent_at_ms = 0;
    qint64 m_last_peer_activity_ms = 0;
    // 43 reconnect
    int m_reconnect_delay_ms = 0;
    int m_protocol_failure_count = 0;
    qint64 m_connected_since_ms = 0;
    bool m_pre_established_notice_shown = false;
    // 44 phase and run state
    Transport_phase m_phase = Transport_phase::idle;
    bool m_transport_started = false;
    bool m_connection_monitoring = false;
    bool m_transport_stopped = false;
    quint64 m_deferred_start_generation = 0;
    bool m_start_deferred = false;
    bool m_manual_reconnect_required = false;
    bool m_using_pending_credential = false;
    int m_pending_credential_failures = 0;
    QString m_local_abort_reason;
    bool m_local_abort_pending = false;
    corvantic::companion::Client_capability_store_disposition m_pending_capability_selection =
        corvantic::companion::Client_capability_store_disposition::no_locator_requested;
    bool m_locator_episode_active = false;
    bool m_locator_network_changed = false;
    int m_locator_episode_rounds_started = 0;
    std::optional<corvantic::companion::Locator_capability> m_locator_hint;
    // 45
    QSet<QByteArray> m_reported_recovery_diagnostics;
    // 46 application state
    bool m_application_active = true;
    bool m_protected_data_available = true;
    bool m_credential_read_deferred = false;
    bool m_protected_retry_armed = true;
    // 47
    QTimer m_protected_retry_timer;
    // 48 connection choices
    bool m_forget_desktop_available = false;
    QStringList m_authorized_carriers;
    QSet<QString> m_revoked_credential_ids;
    bool m_search_again_available = false;

    // Mirrored state: events, follows, the live canvas, launches and usage.
    struct Pending_usage_pair {
        corvantic::companion::Event_message event; // the accounts half, its records maybe dropped
        quint64 wire_bytes = 0;
        bool over_budget = false;
    };
    struct Pending_repository_line_history_stop {
        QString request_id;
        QString repository_id;
        quint64 generation = 0;
    };
    struct Pending_repository_commit_message {
        QString request_id;
        QString repository_id;
        quint64 generation = 0;
        QString oid;
    };
    struct Accepted_session_restart {
        QString session_id;
        quint64 follow_generation = 0;
    };

public:
    void prepare_session_presentation(QString const& session_id) override;
    bool stop_repository_line_history(QString const& repository_id, quint64 generation) override;
    bool request_repository_commit_message(
        QString const& repository_id, quint64 generation, QString const& oid) override;
    void select_usage_history_sources(QStringList const& account_ids) override;
    [[nodiscard]] QVariantMap capture_terminal_result(QString const& session_id) const override;
    bool attend_terminal_result(QVariantMap const& captured) override;

private:
    // corvantic_mobile_transport_events.cpp
    bool apply_event(corvantic::companion::Event_message const& event, quint64 wire_bytes);
    bool apply_installation_name_event(corvantic::companion::Event_message const& event);
    bool apply_accounts_half(corvantic::companion::Event_message const& event, quint64 wire_bytes);
    bool apply_launchers_half(corvantic::companion::Event_message const& event, quint64 wire_bytes);
    bool apply_session_log_reset(QJsonObject const& payload);
    void apply_repository_replacement(QJsonObject const& payload);
    void apply_repository_detail(QJsonObject const& payload);
    void apply_repository_commits(QJsonObject const& payload);
    bool apply_sessions_upserted(QJsonObject const& payload);
    void refresh_usage_activity();
    void refresh_usage_history();
    void refresh_session_presentations();
    void refresh_session_attention();
    void refresh_repository_presentations();
    void refresh_session_actions();

    // corvantic_mobile_transport_follow.cpp
    void refollow_selected_session();
    void handle_follow_response(corvantic::companion::Response_message const& response);
    void handle_repository_follow_response(corvantic::companion::Response_message const& response);
    bool handle_repository_line_history_stop_response(
        corvantic::companion::Response_message const& response);
    bool handle_repository_commit_message_response(
        corvantic::companion::Response_message const& response);
    void publish_repository_unavailable(QString const& repository_id);

    // corvantic_mobile_transport_canvas.cpp
    void apply_canvas_frame_event(corvantic::companion::Event_message const& event);
    void apply_frame_images_chunk(corvantic::companion::Event_message const& event);
    void apply_coverage_images_chunk(corvantic::companion::Event_message const& event);
    void publish_canvas_frame(corvantic::companion::Terminal_canvas_frame frame);

    // corvantic_mobile_transport_requests.cpp
    bool handle_usage_activity_response(corvantic::companion::Response_message const& response);
    bool handle_usage_history_response(corvantic::companion::Response_message const& response);
    bool handle_session_attention_response(corvantic::companion::Response_message const& response);
    [[nodiscard]] bool mutation_enabled(
        Operation_availability const& availability, QString const& fallback);
    [[nodiscard]] bool mutation_queue_admits(bool count_in_flight) const;

    // corvantic_mobile_transport_actions.cpp: session actions, their answers and quarantine.
    [[nodiscard]] bool session_actions_ready(QString const& request_id) const;
    void publish_session_actions_state();
    void update_session_action_guard();
    [[nodiscard]] bool session_action_authority_current(Pending_session_action const& action) const;
    [[nodiscard]] static bool session_action_outcome_uncertain(QJsonObject const& outcome);
    void retain_session_action(
        Pending_session_action const& action, QJsonObject const& outcome, bool desktop_settled);
    void retire_session_actions_query();
    void read_session_actions(Pending_session_action const* action);
    bool finish_session_action(
        QJsonObject const& outcome, Pending_session_action const* action, bool from_status_read);
    void finish_unoffered_session_action(QString const& message);
    void quarantine_session_action(QString const& message, QStringList const& forced_targets,
        Pending_session_action const* action);
    bool handle_session_actions_response(corvantic::companion::Response_message const& response);
    void session_action_preparation_canceled(QObject const* watcher);
    void session_action_preparation_finished(QObject const* watcher);
    [[nodiscard]] bool session_action_send_test() const;
    void release_session_action_preparation();
    void session_action_observation_timeout();
    [[nodiscard]] Session_action_observation* find_session_action_observation(
        QString const& request_id);
    [[nodiscard]] bool session_action_mutations_clear() const;
    bool apply_session_action_targets(corvantic::companion::Response_message const& response,
        std::optional<Pending_session_action> const& checked);

    // corvantic_mobile_transport_presentation.cpp: provider images and the presentation reads.
    bool apply_provider_presentation_event(corvantic::companion::Event_message const& event);
    bool handle_provider_presentation_response(
        corvantic::companion::Response_message const& response);
    bool handle_session_presentations_response(
        corvantic::companion::Response_message const& response);
    bool handle_repository_presentations_response(
        corvantic::companion::Response_message const& response);
    void schedule_provider_presentation_retry();

    // provider presentation fetches in flight, by request id: the resource each asks for
    QHash<QString, QString> m_pending_presentation_fetches;
    int m_presentation_retry_attempts = 0;

    // accounts and launchers
    std::optional<Pending_usage_pair> m_pending_usage_pair;
    // repository follow
    QString m_requested_repository_id;
    QString m_followed_repository_id;
    std::optional<quint64> m_repository_follow_generation;
    std::optional<Pending_repository_line_history_stop> m_pending_line_history_stop;
    std::optional<Pending_repository_commit_message> m_pending_commit_message;
    // reads answered whole
    QString m_usage_activity_request_id;
    bool m_usage_activity_refresh_wanted = false;
    QString m_usage_history_request_id;
    bool m_usage_history_refresh_wanted = false;
    QString m_session_attention_request_id;
    bool m_session_attention_refresh_wanted = false;
    QString m_session_presentations_request_id;
    bool m_session_presentations_refresh_wanted = false;
    QString m_repository_presentations_request_id;
    bool m_repository_presentations_refresh_wanted = false;
    QStringList m_usage_history_sources;
    QList<Mirrored_usage_history_source> m_usage_history;
    // canvas event state between events
    std::optional<kzr_terminal::Terminal_canvas_row_coverage> m_canvas_row_coverage;
    QJsonObject m_canvas_payload;
    QByteArray m_canvas_binary_payload;
    int m_consecutive_presentation_faults = 0;
    // session restart records the log reset and the canvas read
    std::optional<Accepted_session_restart> m_accepted_session_restart;
    QString m_session_restart_request_id;
    QString m_session_restart_status_request_id;

public:
    // corvantic_mobile_transport_pairings.cpp: pending pairings of every paired desktop.
    [[nodiscard]] QVariantList pending_pairings() const override;
    bool resume_pending_pairing(QString const& observation_id) override;
    bool abandon_pending_pairing(QString const& observation_id) override;
    // The pairing controller's hook after it changed pairing storage.
    void refresh_pairing_observations();

private:
    // What the observation job read: the selected root's view and the other desktops' pairings.
    struct Pairing_observation_outcome {
        QString client_id;
        Paired_transport_identities identities;
        QList<Pending_desktop_pairing> pairings;
    };
    // What read_pending_desktop_pairings reads; touches no member, for the thread pool.
    [[nodiscard]] static QList<Pending_desktop_pairing> read_desktop_pairings(
        QList<Mobile_paired_desktop> const& desktops);
    void finish_pairing_observation(quint64 generation, Pairing_observation_outcome const& outcome);
    void finish_pending_pairing_abandonment(
        quint64 generation, Pending_pairing_abandonment_result const& result);
    // The selected desktop's pending pairings, local first; one carrier only when both name the
    // same pending credential.
    [[nodiscard]] QList<Pending_pairing_observation> selected_pending_pairings() const;

    // corvantic_mobile_transport_loopback.cpp: a desktop on this device, by its endpoint file.
    [[nodiscard]] bool endpoint_observation_conditions() const;
    void connect_to_descriptor(
        corvantic::companion::Loopback_endpoint_descriptor const& descriptor);
    void finish_endpoint_reconciliation(QString const& directory, std::uint64_t revision,
        bool conclusive, std::optional<kzr::filesystem_observation::capture_t> capture);

public:
    // corvantic_mobile_transport_restart.cpp: restarting the session on screen. Once the request
    // may have reached the desktop it is never sent again; after a connection change only its
    // outcome is asked.
    bool submit_session_restart() override;

    // The restart asked for, until its outcome is known or can no longer be learnt.
    struct Pending_session_restart {
        QString request_id;
        QString session_id;
        QString desktop_epoch;
        QString authorization_scope;
        QString replacement_session_id; // named by a "completed" status
    };

private:
    [[nodiscard]] bool session_restart_in_progress() const;
    void end_session_restart();
    void reconcile_session_restart();
    void apply_session_restart_status_response(
        corvantic::companion::Response_message const& response);
    bool handle_session_restart_response(corvantic::companion::Response_message const& response);

    std::optional<Pending_session_restart> m_pending_session_restart;
};

namespace transport_detail {

// What a response does to the pending mutation, by the sequences it carries and its error code.
enum class Mutation_answer_kind : std::uint8_t {
    accepted, // consumed, and the command's own checks hold
    rejected, // a rejection the command completes with
    expired, // the retained result of a replay is gone
    resynchronize, // the desktop expects another sequence: resend after a fresh snapshot
    resend, // the desktop could not wait for it: replay on the next connection
    inconsistent,
};

struct Mutation_answer {
    Mutation_answer_kind kind = Mutation_answer_kind::inconsistent;
    quint64 next_sequence = 0; // what the next mutation sequence becomes
};

// Pure: reads nothing but the pending mutation and the response.
[[nodiscard]] Mutation_answer classify_mutation_response(
    Corvantic_mobile_transport_source::Pending_mutation const& pending,
    corvantic::companion::Response_message const& response);

// A "sessions.restart.status" answer; nothing when it is not ok or not one of the three forms.
struct Session_restart_status {
    enum class State : std::uint8_t { completed, failed, unknown };
    State state = State::unknown;
    QString session_id; // the replacement, for `completed`
};

[[nodiscard]] std::optional<Session_restart_status> read_session_restart_status(
    corvantic::companion::Response_message const& response);

// Adds a found local candidate unless one with its endpoint and local address is listed, or the
// list already holds `budget`; true when it was added.
bool admit_local_candidate(QList<corvantic::companion::Companion_websocket_target>& candidates,
    corvantic::companion::Companion_websocket_target const& candidate, int budget);

} // namespace transport_detail

} // namespace corvantic_mobile
