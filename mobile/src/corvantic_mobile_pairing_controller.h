/*
 * Gives QML one object to bind the pairing screens to: screens read its properties and call its
 * invokable methods, while private handlers take in the results of permission, camera, decode and
 * pairing work. The state, visibility, retry and failure properties share one notify signal, so a
 * single emission refreshes them together; the activity log and the network advice have signals of
 * their own. Handlers for asynchronous results take a generation number, which lets a result be
 * matched to the round of work that started it.
 */
#pragma once

#include "mobile/src/mobile_pairing_dependencies.h"
#include "mobile/src/mobile_pairing_types.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVideoFrame>
#include <QVideoSink>

#include <cstdint>
#include <memory>
#include <optional>

namespace corvantic_mobile {

// Behind the pairing screens: asks for the camera, decodes camera frames on the global thread
// pool, accepts one scanned pairing code, runs one pairing attempt at a time, logs what happens in
// plain words and hands a finished or retained pairing to the transport. Published to QML as
// "corvantic_pairing_controller"; lives on the GUI thread, where all of it runs.
class Corvantic_mobile_pairing_controller : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        corvantic_mobile::pairing_types::Mobile_pairing_state state READ state NOTIFY state_changed)
    Q_PROPERTY(bool scanner_visible READ scanner_visible NOTIFY state_changed)
    Q_PROPERTY(bool camera_running READ camera_running NOTIFY state_changed)
    Q_PROPERTY(bool activity_visible READ activity_visible NOTIFY state_changed)
    Q_PROPERTY(QStringList activity_lines READ activity_lines NOTIFY activity_changed)
    Q_PROPERTY(bool can_retry READ can_retry NOTIFY state_changed)
    Q_PROPERTY(bool retry_retained_pairing READ retry_retained_pairing NOTIFY state_changed)
    Q_PROPERTY(QString status_text READ status_text NOTIFY state_changed)
    Q_PROPERTY(QString error_text READ error_text NOTIFY state_changed)
    Q_PROPERTY(QString failure_stage READ failure_stage NOTIFY state_changed)
    Q_PROPERTY(QString failure_detail READ failure_detail NOTIFY state_changed)
    Q_PROPERTY(QString failure_target READ failure_target NOTIFY state_changed)
    Q_PROPERTY(QString network_summary_text READ network_summary_text NOTIFY network_advice_changed)
    Q_PROPERTY(QString network_advice_text READ network_advice_text NOTIFY network_advice_changed)

public:
    // Takes the dependencies by value, so a caller can move them in. A parent, when given, deletes
    // the controller along with itself, so nothing else may own it then.
    explicit Corvantic_mobile_pairing_controller(
        Mobile_pairing_dependencies dependencies, QObject* parent = nullptr);
    // Has to be defined where Private is a complete type, because the unique_ptr below deletes it;
    // a defaulted destructor here would not compile in files that only include this header.
    ~Corvantic_mobile_pairing_controller() override;

    [[nodiscard]] Mobile_pairing_state state() const;
    [[nodiscard]] bool scanner_visible() const;
    [[nodiscard]] bool camera_running() const;
    [[nodiscard]] bool activity_visible() const;
    [[nodiscard]] QStringList activity_lines() const;
    [[nodiscard]] bool can_retry() const;
    [[nodiscard]] bool retry_retained_pairing() const;
    [[nodiscard]] QString status_text() const;
    [[nodiscard]] QString error_text() const;
    [[nodiscard]] QString failure_stage() const;
    [[nodiscard]] QString failure_detail() const;
    [[nodiscard]] QString failure_target() const;
    [[nodiscard]] QString network_summary_text() const;
    [[nodiscard]] QString network_advice_text() const;

    Q_INVOKABLE void open_scanner();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void retry();
    // Unlike the other invokable methods this one returns a result, so a screen can react to the
    // outcome at once instead of waiting for a signal.
    Q_INVOKABLE bool forget_desktop();
    Q_INVOKABLE void set_camera_available(bool available);
    Q_INVOKABLE void camera_failed(QString const& detail = QString());
    Q_INVOKABLE void attach_video_sink(QVideoSink* sink);

    // Connected to the application's applicationStateChanged.
    void apply_application_state(Qt::ApplicationState state);
    // Connected to the transport's pending_credential_reconciled.
    void apply_reconciliation_result(
        quint64 request_id, Pending_credential_reconciliation_result result);

Q_SIGNALS:
    // Carries no value: QML calls the getters again for each property bound to it. A change to the
    // status or failure text therefore needs this signal even when state() itself stays the same.
    void state_changed();
    void activity_changed();
    void network_advice_changed();

private:
    struct Private;

    void set_state(Mobile_pairing_state state);
    void fail(QString const& message);
    void append_pairing_activity(QString const& text);
    void clear_pairing_activity();
    void stop_attempt();
    void permission_resolved(std::uint64_t generation, Mobile_camera_permission permission);
    void camera_enumeration_expired(std::uint64_t generation);
    void frame_changed(QVideoFrame const& frame);
    // The decode id tells apart several decodes within one generation. The optional may be empty,
    // which has to be handled before accept_decoded_payload, since that takes a plain array. It
    // comes by non-const reference, so the bytes can be moved out or overwritten in place.
    void decode_finished(
        std::uint64_t generation, std::uint64_t decode_id, std::optional<QByteArray>& payload);
    void refresh_network_advice();
    void start_network_advice_observation();
    void stop_network_advice_observation();

    void accept_decoded_payload(QByteArray& payload);
    void pairing_progressed(std::uint64_t generation, QString const& stage, QString const& cause);
    void pairing_succeeded(
        std::uint64_t generation, Pairing_terminal_disposition const& disposition);
    void pairing_failed(std::uint64_t generation, Companion_pairing_client::Error_code code,
        Companion_pairing_client::Failure_stage stage, QString const& detail,
        QString const& target_address, quint16 target_port,
        Pairing_terminal_disposition const& disposition);
    void handoff_reconciliation(Pairing_terminal_disposition const& disposition, bool silent);

    // Cancels the running attempt under the guards and reads its disposition.
    [[nodiscard]] Pairing_terminal_disposition cancel_attempt_for_disposition();
    [[nodiscard]] QString target_text() const;
    void log_milestone(QString const& stage, QString const& cause, bool with_target);

    std::unique_ptr<Private> d;
};

} // namespace corvantic_mobile
