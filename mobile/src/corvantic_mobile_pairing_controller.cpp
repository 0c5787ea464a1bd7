/*
 * Takes a scanned code to a credential that the desktop has confirmed, and tells the person what
 * went wrong on the way. The state moves from idle through the scanner states to pairing, where an
 * attempt object runs the exchange, then to connecting while a reconciliation request settles the
 * credential, and back to idle or to failed. Late answers carry the generation or request id they
 * were started under and are dropped when it is stale. An attempt may call back while one of its
 * methods is on the stack, so flags in Private put off its stop or destruction.
 */
#include "mobile/src/corvantic_mobile_pairing_controller.h"

#include "companion/base/secure_bytes.h"
#include "companion/diagnostics/pairing_milestone.h"
#include "companion/pairing/pairing_bundle.h"
#include "companion/pairing/relay_pairing_records.h"
#include "kzr_framework/post.h"
#include "mobile/src/mobile_network_advice.h"
#include "mobile/src/mobile_pairing_frame.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QDateTime>
#include <QFutureWatcher>
#include <QMetaEnum>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace corvantic_mobile {

namespace {

using namespace Qt::Literals::StringLiterals;
using Code = Companion_pairing_client::Error_code;
using Stage = Companion_pairing_client::Failure_stage;
using State = Mobile_pairing_state;
using Result = Pending_credential_reconciliation_result;
using Decode_watcher = QFutureWatcher<std::optional<QByteArray>>;

// Payload sizes the controller decodes: a bundle up to this many bytes, a relay invitation up to
// the QR capacity.
constexpr qsizetype k_bundle_payload_limit = 1600;
constexpr qsizetype k_invitation_payload_limit = 2329;
constexpr int k_network_advice_coalescing_ms = 250;
QByteArrayView const k_relay_prefix = "corvantic-relay:";

bool is_scanner_state(State state)
{
    return state == State::requesting_permission || state == State::waiting_for_camera
        || state == State::scanning;
}

// The log line of a milestone of the attempt; empty for the pairs the log does not show.
QString progress_line(QString const& stage, QString const& cause)
{
    struct Line {
        char16_t const* stage;
        char16_t const* cause;
        char16_t const* line;
    };
    static constexpr Line lines[] = {
        { u"qr_decoded", u"valid", u"Pairing code recognized" },
        { u"connect_start", u"pairing", u"Connecting to desktop" },
        { u"tls_handshake", u"verified", u"Secure connection verified" },
        { u"websocket_upgrade", u"complete", u"Pairing channel ready" },
        { u"pairing_request", u"sent", u"Pairing request sent" },
        { u"pairing_response", u"received", u"Pairing response received" },
        { u"credential_staging", u"started", u"Securing credential" },
        { u"credential_store", u"pending_stored", u"Credential stored securely" },
        { u"confirmation_connect", u"started", u"Confirming credential" },
        { u"confirmation_tls", u"verified", u"Confirmation connection verified" },
        { u"confirmation_websocket_upgrade", u"complete", u"Confirmation channel ready" },
        { u"confirmation_request", u"sent", u"Confirmation request sent" },
        { u"confirmation_response", u"received", u"Confirmation response received" },
        { u"confirmation", u"complete", u"Credential confirmed" },
        { u"final_status", u"succeeded", u"Pairing complete" },
    };
    // Both stage and cause must match: "tls_handshake" with "verified" has a line, the same stage
    // with another cause has none. append_pairing_activity drops the empty result.
    for (Line const& line : lines) {
        if (stage == QStringView(line.stage) && cause == QStringView(line.cause))
            return QString::fromUtf16(line.line);
    }
    if (stage == u"connect_error"_s || stage == u"confirmation_connect_error"_s) {
        // Only the exact name of a socket error counts.
        QMetaEnum const errors = QMetaEnum::fromType<QAbstractSocket::SocketError>();
        // The name must be one of Qt's enumerators, so arbitrary text in cause does not get into
        // the activity lines: "ConnectionRefusedError" gives "Network error:
        // ConnectionRefusedError (0).", and an unknown name falls through to the empty result.
        for (int i = 0; i < errors.keyCount(); ++i) {
            if (cause == QLatin1StringView(errors.key(i)))
                return u"Network error: %1 (%2)."_s.arg(cause).arg(errors.value(i));
        }
    }
    return {};
}

// The person-facing sentence of a failed attempt; empty for a cancelled one. `target` is "%1".
QString failure_sentence(
    Code code, Stage stage, QString const& target, Pairing_carrier carrier, bool request_sent)
{
    // These codes say enough by themselves, so they decide before the stage is looked at: an
    // expired code reads the same wherever it was noticed. Codes that need the stage leave through
    // default.
    switch (code) {
    case Code::INVALID_INPUT:
        return u"That is not a valid Corvantic pairing code."_s;
    case Code::EXPIRED_BUNDLE:
        return u"That pairing code has expired. Scan a new one."_s;
    case Code::PAIRING_REJECTED:
        return u"The desktop at %1 rejected this pairing request. Keep Pair companion open and "
               u"scan its current code."_s.arg(target);
    case Code::CREDENTIAL_CONFLICT:
        return u"A pairing is saved securely on this phone. Retry to recover it. If the desktop "
               u"rejects it, Retry will let you scan a new code."_s;
    case Code::CANCELLED:
        return {};
    default:
        break;
    }
    QString const storage_sentence =
        u"Pairing could not access secure device storage. Check device security settings and "
        u"retry."_s;
    switch (stage) {
    case Stage::VALIDATION:
        return code == Code::STORAGE_UNAVAILABLE ? storage_sentence
                                                 : u"That is not a valid Corvantic pairing code."_s;
    case Stage::CONNECT_REFUSED:
        return u"Connection to %1 was refused. Keep Pair companion open on the desktop, then try "
               u"again."_s.arg(target);
    case Stage::CONNECT_UNREACHABLE:
        return u"Could not reach %1. Check that phone and desktop are on the same network, then "
               u"try again."_s.arg(target);
    case Stage::CONNECT_TIMEOUT:
        return u"Connection to %1 timed out. Keep both devices on the same network and retry."_s
            .arg(target);
    case Stage::TLS_HANDSHAKE:
    case Stage::CONFIRMATION_TLS:
        return u"The secure connection to %1 could not be verified. Keep Pair companion open and "
               u"scan a new code."_s.arg(target);
    case Stage::CONNECTION_SETUP:
        return u"A secure connection to %1 could not be established. No pairing request was "
               u"sent."_s.arg(target);
    case Stage::REQUEST_SEND:
        return u"The pairing request could not be sent to %1. Keep Pair companion open and "
               u"retry."_s.arg(target);
    case Stage::RESPONSE_WAIT: {
        QString reason;
        switch (code) {
        case Code::TRANSPORT_FAILED:
            reason = u"Connection to the desktop closed before pairing completed"_s;
            break;
        case Code::INVALID_RESPONSE:
            reason = u"Desktop returned an invalid pairing response"_s;
            break;
        case Code::DEADLINE_EXPIRED:
            reason = u"Timed out waiting for the desktop to complete pairing"_s;
            break;
        case Code::STORAGE_UNAVAILABLE:
            reason = u"Credential could not be secured"_s;
            break;
        default:
            reason = u"Desktop did not complete pairing"_s;
            break;
        }
        // The code has given the reason; the carrier gives the advice, since a relay pairing can
        // fail for want of the relay while a direct one depends on the desktop's own connection.
        QString const hint = carrier == Pairing_carrier::relay
            ? u"Check Relay status in Pair companion on the desktop."_s
            : u"Keep Pair companion open on the desktop and check the connection."_s;
        return reason + u". "_s + hint;
    }
    case Stage::CREDENTIAL_STORE:
        // Nothing reached the desktop before its pairing request went out: the store could not
        // be used at all, so "reached" would be wrong.
        if (code == Code::STORAGE_UNAVAILABLE && !request_sent)
            return storage_sentence;
        return u"Pairing reached %1, but the credential could not be stored securely. Check "
               u"device secure storage and retry."_s.arg(target);
    case Stage::CONFIRMATION_CONNECT:
        return u"The credential was stored, but confirmation could not reach %1. Keep both apps "
               u"open while recovery finishes."_s.arg(target);
    case Stage::CONFIRMATION_SEND:
        return u"The credential was stored, but confirmation could not be sent to %1. Keep both "
               u"apps open while recovery finishes."_s.arg(target);
    case Stage::CONFIRMATION_WAIT:
        return u"The credential was stored, but %1 did not complete confirmation. Keep both apps "
               u"open while recovery finishes."_s.arg(target);
    case Stage::CANCELLED:
        return {};
    }
    return u"Pairing failed. Try again."_s;
}

// The log line that goes before the sentence of a failed attempt.
QString failure_line(Code code, Stage stage, QString const& sentence)
{
    // Comes first because the sentence for this stage already contains the reason. fail() then
    // appends the same sentence, which append_pairing_activity drops as a repeat of the last line,
    // so it shows once.
    if (stage == Stage::RESPONSE_WAIT)
        return sentence;
    if (code == Code::CANCELLED || stage == Stage::CANCELLED)
        return {};
    // The code goes before the stage here too: STORAGE_UNAVAILABLE in VALIDATION gives the
    // credential line, not "Pairing code was not accepted".
    switch (code) {
    case Code::STORAGE_UNAVAILABLE:
        return u"Credential could not be secured"_s;
    case Code::CREDENTIAL_CONFLICT:
        return u"A different credential is already retained"_s;
    case Code::EXPIRED_BUNDLE:
        return u"Pairing code expired"_s;
    default:
        break;
    }
    switch (stage) {
    case Stage::VALIDATION:
        return u"Pairing code was not accepted"_s;
    case Stage::CONNECT_REFUSED:
        return u"Desktop refused the connection"_s;
    case Stage::CONNECT_UNREACHABLE:
        return u"Desktop is unreachable"_s;
    case Stage::CONNECT_TIMEOUT:
        return u"Desktop did not respond before the connection deadline"_s;
    case Stage::TLS_HANDSHAKE:
        return u"Secure connection could not be verified"_s;
    case Stage::CONNECTION_SETUP:
        return u"Pairing connection could not be established"_s;
    case Stage::REQUEST_SEND:
        return u"Pairing request could not be sent"_s;
    case Stage::CREDENTIAL_STORE:
        return u"Credential could not be secured"_s;
    case Stage::CONFIRMATION_CONNECT:
        return u"Credential confirmation could not connect"_s;
    case Stage::CONFIRMATION_TLS:
        return u"Confirmation could not be verified"_s;
    case Stage::CONFIRMATION_SEND:
        return u"Confirmation request could not be sent"_s;
    case Stage::CONFIRMATION_WAIT:
        return u"Desktop did not confirm the credential"_s;
    default:
        return u"Pairing stopped"_s;
    }
}

} // namespace

// The controller's mutable state. Its counters and flags deal with two things: answers that arrive
// after the work they belong to was dropped, and calls that come back into the controller while an
// attempt method is still running.
struct Corvantic_mobile_pairing_controller::Private {
    Mobile_pairing_dependencies dependencies;
    std::unique_ptr<Mobile_network_change_observer> observer;
    std::unique_ptr<Mobile_pairing_attempt> attempt;
    // Stopped from inside their own callbacks, waiting for the queued call that destroys them.
    std::vector<std::unique_ptr<Mobile_pairing_attempt>> retired_attempts;
    QPointer<QVideoSink> sink;
    QTimer camera_timer;
    QTimer network_advice_timer;

    State state = State::idle;
    QString error_text;
    // Derived from the scanned payload and attached to log milestones, so that the entries of one
    // pairing can be tied together.
    QString correlation_tag;
    QString target_address;
    QString target_installation_id;
    QString failure_stage;
    QString failure_detail;
    QString network_summary;
    QString network_advice;
    quint16 target_port = 0;
    QStringList activity_lines;
    // Copied from the attempt before it is released, as handoff_reconciliation may need it when
    // the attempt is already gone. Reset once a new code has been decoded.
    std::optional<QString> pairing_data_root;

    // Raised by a new scan, cancel(), retry(), forget_desktop() and destruction. Callbacks of an
    // attempt, a permission request or a decode compare the value they captured and do nothing on
    // a mismatch.
    std::uint64_t generation = 0;
    std::uint64_t decode_counter = 0;
    std::uint64_t latest_decode = 0;
    std::uint64_t reconciliation_counter = 0;
    std::uint64_t pending_request_id = 0;
    // What an attempt left to be reconciled. Set only for outcomes other than not_accepted, so a
    // value here means that retry() resumes the saved pairing and does not open the scanner.
    std::optional<Pairing_terminal_disposition> retained;

    bool camera_available = false;
    // One frame is decoded at a time. The flag stays set across cancel() until the job ends, so a
    // reopened scanner skips frames while an old decode is running.
    bool decode_in_flight = false;
    // Set with the first payload of a scan, before it is even checked; further frames are ignored
    // until the scan is reset.
    bool payload_accepted = false;
    // While start() is on the stack, stop_attempt() only sets stop_requested, since destroying the
    // attempt there would pull it from under its own call.
    bool inside_attempt_start = false;
    // Set around the succeeded and failed callbacks; stop_attempt() then moves the attempt to
    // retired_attempts and does not destroy it at once.
    bool inside_attempt_callback = false;
    // Set while the controller itself calls the attempt's cancel() or reads its disposition, with
    // the same effect on stop_attempt() as inside_attempt_start.
    bool inside_attempt_call = false;
    // Keeps cancel() from being called twice on one attempt, once for the disposition and again by
    // stop_attempt().
    bool cancel_issued = false;
    bool stop_requested = false;
    bool reconciliation_pending = false;
    // The retained disposition has been passed to the reconciliation. Blocks a second handoff and,
    // through can_retry() and retry(), the Retry action.
    bool handed_off = false;
    bool announce = false;
    // The current attempt reported its pairing request as sent: a storage failure after it
    // happened with the desktop, one before it only on this phone.
    bool request_sent = false;
};

Corvantic_mobile_pairing_controller::Corvantic_mobile_pairing_controller(
    Mobile_pairing_dependencies dependencies, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->dependencies = std::move(dependencies);
    if (d->dependencies.make_network_change_observer)
        d->observer = d->dependencies.make_network_change_observer();
    d->camera_timer.setSingleShot(true);
    d->camera_timer.setInterval(std::max(d->dependencies.camera_enumeration_timeout_ms, 1));
    connect(&d->camera_timer, &QTimer::timeout, this,
        [this] { camera_enumeration_expired(d->generation); });
    // Single-shot and restarted by each network change, so a burst of changes leads to one
    // refresh, 250 ms after the last of them.
    d->network_advice_timer.setSingleShot(true);
    d->network_advice_timer.setInterval(k_network_advice_coalescing_ms);
    connect(&d->network_advice_timer, &QTimer::timeout, this,
        &Corvantic_mobile_pairing_controller::refresh_network_advice);
}

Corvantic_mobile_pairing_controller::~Corvantic_mobile_pairing_controller()
{
    // Raised first, so that a callback fired by the cancel inside stop_attempt() finds its
    // generation stale and does not start new work in a dying object.
    ++d->generation;
    d->camera_timer.stop();
    d->network_advice_timer.stop();
    if (d->observer)
        d->observer->stop();
    stop_attempt();
    if (d->sink)
        disconnect(d->sink, nullptr, this, nullptr);
}

Mobile_pairing_state Corvantic_mobile_pairing_controller::state() const
{
    return d->state;
}

bool Corvantic_mobile_pairing_controller::scanner_visible() const
{
    return is_scanner_state(d->state);
}

bool Corvantic_mobile_pairing_controller::camera_running() const
{
    return d->state == State::scanning;
}

bool Corvantic_mobile_pairing_controller::activity_visible() const
{
    return d->state == State::pairing || d->state == State::connecting || d->state == State::failed;
}

QStringList Corvantic_mobile_pairing_controller::activity_lines() const
{
    return d->activity_lines;
}

bool Corvantic_mobile_pairing_controller::can_retry() const
{
    return d->state == State::failed && !d->handed_off;
}

bool Corvantic_mobile_pairing_controller::retry_retained_pairing() const
{
    return d->retained.has_value();
}

QString Corvantic_mobile_pairing_controller::status_text() const
{
    switch (d->state) {
    case State::idle:
        return {};
    case State::requesting_permission:
        return u"Waiting for camera permission\u2026"_s;
    case State::waiting_for_camera:
        return u"Finding the back camera\u2026"_s;
    case State::scanning:
        return u"Point the camera at the pairing QR code"_s;
    case State::pairing:
        return u"Pairing with the desktop\u2026"_s;
    case State::connecting:
        return u"Connecting to the desktop\u2026"_s;
    case State::failed:
        return d->retained ? u"Desktop not connected"_s : u"Pairing stopped"_s;
    }
    return {};
}

QString Corvantic_mobile_pairing_controller::error_text() const
{
    return d->error_text;
}

QString Corvantic_mobile_pairing_controller::failure_stage() const
{
    return d->failure_stage;
}

QString Corvantic_mobile_pairing_controller::failure_detail() const
{
    return d->failure_detail;
}

QString Corvantic_mobile_pairing_controller::failure_target() const
{
    if (d->target_address.isEmpty() || d->target_port == 0)
        return {};
    return u"%1:%2"_s.arg(d->target_address).arg(d->target_port);
}

QString Corvantic_mobile_pairing_controller::network_summary_text() const
{
    return d->network_summary;
}

QString Corvantic_mobile_pairing_controller::network_advice_text() const
{
    return d->network_advice;
}

QString Corvantic_mobile_pairing_controller::target_text() const
{
    QString const target = failure_target();
    return target.isEmpty() ? u"the desktop"_s : target;
}

void Corvantic_mobile_pairing_controller::set_state(Mobile_pairing_state state)
{
    // Still announced when the state stays the same, because callers such as fail() may have
    // changed just the error text.
    if (state == d->state) {
        Q_EMIT state_changed();
        return;
    }
    State const prior = d->state;
    d->state = state;
    // Observation runs as long as a scanner state is shown. Moving from requesting_permission to
    // scanning neither stops nor restarts it; entering from idle starts it and leaving for pairing
    // stops it.
    if (is_scanner_state(state) && !is_scanner_state(prior))
        start_network_advice_observation();
    else if (is_scanner_state(prior) && !is_scanner_state(state))
        stop_network_advice_observation();
    corvantic::companion::log_pairing_milestone(u"mobile", u"pairing_ui_state",
        mobile_pairing_state_name(state), d->correlation_tag,
        { { u"prior_state"_s, mobile_pairing_state_name(prior) } });
    Q_EMIT state_changed();
}

// The common way into failed. An empty activity log first gets "Pairing stopped", so the message
// has a line before it. The text is stored before set_state(), so that listeners of state_changed
// read the new message.
void Corvantic_mobile_pairing_controller::fail(QString const& message)
{
    d->camera_timer.stop();
    if (d->activity_lines.isEmpty())
        append_pairing_activity(u"Pairing stopped"_s);
    d->error_text = message;
    append_pairing_activity(message);
    set_state(State::failed);
}

void Corvantic_mobile_pairing_controller::append_pairing_activity(QString const& text)
{
    // Only a direct repeat of the last line is dropped; the same text may return after another
    // line.
    if (text.isEmpty() || (!d->activity_lines.isEmpty() && d->activity_lines.last() == text))
        return;
    d->activity_lines.append(text);
    Q_EMIT activity_changed();
}

void Corvantic_mobile_pairing_controller::clear_pairing_activity()
{
    if (d->activity_lines.isEmpty())
        return;
    d->activity_lines.clear();
    Q_EMIT activity_changed();
}

void Corvantic_mobile_pairing_controller::log_milestone(
    QString const& stage, QString const& cause, bool with_target)
{
    QMap<QString, QVariant> fields;
    if (with_target) {
        fields.insert(u"target_address"_s, d->target_address);
        fields.insert(u"target_port"_s, static_cast<int>(d->target_port));
    }
    corvantic::companion::log_pairing_milestone(
        u"mobile", stage, cause, d->correlation_tag, fields);
}

// Starts a scan, from idle only. Results of the previous round are cleared and its pending
// reconciliation is no longer listened to. The permission then decides: granted goes on to the
// camera, a settled refusal fails at once, and what remains is asked of the system.
void Corvantic_mobile_pairing_controller::open_scanner()
{
    if (d->state != State::idle)
        return;
    ++d->generation;
    d->payload_accepted = false;
    d->reconciliation_pending = false;
    d->handed_off = false;
    d->announce = false;
    d->retained.reset();
    d->error_text.clear();
    d->failure_stage.clear();
    d->failure_detail.clear();
    clear_pairing_activity();
    Q_EMIT state_changed();

    QString const cannot_ask = u"Camera permission could not be requested."_s;
    if (!d->dependencies.camera_permission) {
        fail(cannot_ask);
        return;
    }
    switch (d->dependencies.camera_permission()) {
    case Mobile_camera_permission::granted:
        if (d->camera_available) {
            set_state(State::scanning);
        } else {
            // The camera may be reported later: set_camera_available() then moves on to scanning,
            // and the timer ends the wait with a failure if nothing comes.
            set_state(State::waiting_for_camera);
            d->camera_timer.start();
        }
        return;
    case Mobile_camera_permission::denied:
        fail(u"Camera permission was denied."_s);
        return;
    case Mobile_camera_permission::disabled:
        fail(u"Camera permission is disabled. Enable it in system settings."_s);
        return;
    case Mobile_camera_permission::unavailable:
        fail(cannot_ask);
        return;
    default:
        break;
    }
    if (!d->dependencies.request_camera_permission) {
        fail(cannot_ask);
        return;
    }
    // Set before the request, because permission_resolved() drops an answer, even one delivered at
    // once, unless this state is already in place.
    set_state(State::requesting_permission);
    std::uint64_t const generation = d->generation;
    // The answer may come after the controller is gone, hence the guarded pointer; the generation
    // also drops an answer that belongs to a scan since cancelled and reopened.
    QPointer const self(this);
    d->dependencies.request_camera_permission(
        this, [self, generation](Mobile_camera_permission answer) {
            if (self)
                self->permission_resolved(generation, answer);
        });
}

void Corvantic_mobile_pairing_controller::permission_resolved(
    std::uint64_t generation, Mobile_camera_permission permission)
{
    if (generation != d->generation || d->state != State::requesting_permission)
        return;
    switch (permission) {
    case Mobile_camera_permission::granted:
        // A camera reported while the prompt was up is not reported again.
        if (d->camera_available) {
            set_state(State::scanning);
        } else {
            set_state(State::waiting_for_camera);
            d->camera_timer.start();
        }
        return;
    case Mobile_camera_permission::disabled:
        fail(u"Camera permission is disabled. Enable it in system settings."_s);
        return;
    case Mobile_camera_permission::unavailable:
        fail(u"Camera permission could not be requested."_s);
        return;
    case Mobile_camera_permission::not_granted:
        fail(u"Camera permission was not granted. If Android does not ask again, allow the camera "
             u"in the app's system settings."_s);
        return;
    default:
        fail(u"Camera permission was denied."_s);
        return;
    }
}

// The value is kept whatever the state, so a camera that shows up before or during the permission
// prompt is used as soon as permission is there. Losing the camera is a failure only while
// scanning.
void Corvantic_mobile_pairing_controller::set_camera_available(bool available)
{
    d->camera_available = available;
    if (d->state == State::waiting_for_camera && available) {
        d->camera_timer.stop();
        set_state(State::scanning);
    } else if (d->state == State::scanning && !available) {
        fail(u"No camera is available on this device."_s);
    }
}

void Corvantic_mobile_pairing_controller::camera_enumeration_expired(std::uint64_t generation)
{
    if (generation == d->generation && d->state == State::waiting_for_camera
        && !d->camera_available)
        fail(u"No camera is available on this device."_s);
}

void Corvantic_mobile_pairing_controller::camera_failed(QString const&)
{
    if (d->state == State::waiting_for_camera || d->state == State::scanning)
        fail(u"The camera could not be started."_s);
}

void Corvantic_mobile_pairing_controller::apply_application_state(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive)
        return;
    // The system permission prompt makes the application inactive.
    if (state == Qt::ApplicationInactive && d->state == State::requesting_permission)
        return;
    // Leaving the foreground ends a scan but not a running pairing or reconciliation, whose states
    // are outside the scanner group.
    if (is_scanner_state(d->state))
        cancel();
}

void Corvantic_mobile_pairing_controller::attach_video_sink(QVideoSink* sink)
{
    // Attaching the same sink again would connect it twice and deliver each frame twice. A
    // replaced sink is disconnected, so that frames come from one source; null just detaches.
    if (sink == d->sink.data())
        return;
    if (d->sink)
        disconnect(d->sink, nullptr, this, nullptr);
    d->sink = sink;
    if (sink)
        connect(sink, &QVideoSink::videoFrameChanged, this,
            &Corvantic_mobile_pairing_controller::frame_changed);
}

void Corvantic_mobile_pairing_controller::frame_changed(QVideoFrame const& frame)
{
    // Frames that come in while one is being decoded are dropped, not queued, so the decoder works
    // on recent pictures and no backlog builds up.
    if (d->state != State::scanning || d->payload_accepted || d->decode_in_flight
        || !frame.isValid())
        return;
    d->decode_in_flight = true;
    std::uint64_t const decode_id = ++d->decode_counter;
    d->latest_decode = decode_id;
    std::uint64_t const generation = d->generation;
    auto* const watcher = new Decode_watcher(this);
    // Connected before setFuture(), so that a job that finishes at once is still noticed. The
    // payload is moved out of the future by takeResult() and wiped after use, also when
    // decode_finished() ignores it as stale.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation, decode_id] {
        std::optional<QByteArray> payload;
        QFuture<std::optional<QByteArray>> future = watcher->future();
        try {
            if (future.isValid())
                payload = future.takeResult();
        } catch (std::exception const&) {
            // A job that failed found nothing.
        }
        watcher->deleteLater();
        decode_finished(generation, decode_id, payload);
        if (payload)
            corvantic::secure_wipe(*payload);
    });
    watcher->setFuture(
        QtConcurrent::run(QThreadPool::globalInstance(), &decode_pairing_frame, frame));
}

void Corvantic_mobile_pairing_controller::decode_finished(
    std::uint64_t generation, std::uint64_t decode_id, std::optional<QByteArray>& payload)
{
    // The slot is freed apart from the generation test below; otherwise a decode that outlived its
    // scan would leave later scans blocked.
    if (decode_id == d->latest_decode)
        d->decode_in_flight = false;
    if (generation == d->generation && d->state == State::scanning && !d->payload_accepted
        && payload)
        accept_decoded_payload(*payload);
}

// Drops whatever is going on and returns to idle. If the running attempt has left something
// behind, it is first handed over silently, and only then are the flags cleared; since
// reconciliation_pending ends up false, the later result is ignored here.
void Corvantic_mobile_pairing_controller::cancel()
{
    if (d->state == State::pairing && d->attempt) {
        std::uint64_t const generation = d->generation;
        Pairing_terminal_disposition const disposition = cancel_attempt_for_disposition();
        // Cancelling can call back into the controller, which may have moved on or handed over
        // already; both are checked before a handoff is made.
        if (generation == d->generation && !d->handed_off)
            handoff_reconciliation(disposition, true);
    }
    ++d->generation;
    d->camera_timer.stop();
    stop_attempt();
    d->payload_accepted = false;
    d->reconciliation_pending = false;
    d->handed_off = false;
    d->announce = false;
    d->retained.reset();
    d->error_text.clear();
    set_state(State::idle);
}

// Cancels the attempt and reads what it leaves behind; d->attempt must be set. inside_attempt_call
// keeps a failed callback raised by cancel() from destroying the attempt before its disposition is
// read, and a stop asked for meanwhile is carried out afterwards.
Pairing_terminal_disposition Corvantic_mobile_pairing_controller::cancel_attempt_for_disposition()
{
    d->inside_attempt_call = true;
    d->cancel_issued = true;
    d->attempt->cancel();
    Pairing_terminal_disposition const disposition =
        d->attempt ? d->attempt->terminal_disposition() : Pairing_terminal_disposition {};
    d->inside_attempt_call = false;
    if (d->stop_requested)
        stop_attempt();
    return disposition;
}

// With a retained disposition the saved credential is reconciled again, with its progress shown.
// Without one the state goes through idle, the only state open_scanner() accepts, and a new scan
// starts.
void Corvantic_mobile_pairing_controller::retry()
{
    if (d->state != State::failed || d->handed_off)
        return;
    std::optional<Pairing_terminal_disposition> const retained = d->retained;
    ++d->generation;
    stop_attempt();
    d->payload_accepted = false;
    d->error_text.clear();
    d->reconciliation_pending = false;
    d->handed_off = false;
    d->announce = false;
    clear_pairing_activity();
    if (retained) {
        append_pairing_activity(u"Confirming retained credential"_s);
        handoff_reconciliation(*retained, false);
    } else {
        set_state(State::idle);
        open_scanner();
    }
}

// Cancels a running attempt, then asks the dependency to forget the desktop, and returns whether
// that worked. On success the pairing flags, error and retained disposition are cleared. On
// failure, what the attempt left behind is handed to reconciliation; a pairing that left nothing
// goes back to idle.
bool Corvantic_mobile_pairing_controller::forget_desktop()
{
    State const remembered = d->state;
    // With the generation raised, a failed callback from the cancel below is ignored, and the
    // outcome is decided here.
    ++d->generation;
    d->camera_timer.stop();
    Pairing_terminal_disposition disposition;
    if (d->attempt)
        disposition = cancel_attempt_for_disposition();
    stop_attempt();
    d->payload_accepted = false;
    if (d->dependencies.forget_desktop && d->dependencies.forget_desktop()) {
        d->reconciliation_pending = false;
        d->handed_off = false;
        d->announce = false;
        d->retained.reset();
        d->error_text.clear();
        set_state(State::idle);
        return true;
    }
    // The desktop stays: a credential the interrupted attempt staged is still to be reconciled.
    if (!d->reconciliation_pending
        && disposition.outcome != Pairing_terminal_outcome::not_accepted) {
        // Without this, a flag left from an earlier handoff would make handoff_reconciliation()
        // return at once.
        d->handed_off = false;
        handoff_reconciliation(disposition, false);
    } else if (remembered == State::pairing) {
        d->error_text.clear();
        set_state(State::idle);
    }
    return false;
}

// Cancels and releases the attempt, or puts that off. On the stack of start() or of a cancel made
// by the controller it only records the request; inside a result callback the attempt is retired
// for later destruction; otherwise it is destroyed here. Without an attempt the call just resets
// the flags.
void Corvantic_mobile_pairing_controller::stop_attempt()
{
    // The attempt is on the stack: its own call finishes the stop when it returns.
    if (d->inside_attempt_start || d->inside_attempt_call) {
        d->stop_requested = true;
        return;
    }
    d->stop_requested = false;
    if (d->attempt) {
        d->pairing_data_root = d->attempt->pairing_data_root();
        if (!d->cancel_issued) {
            d->cancel_issued = true;
            // cancel() may report a failure before it returns, and the handler calls
            // stop_attempt() again; the flag makes that inner call return before it touches the
            // attempt.
            d->inside_attempt_call = true;
            d->attempt->cancel();
            d->inside_attempt_call = false;
        }
        std::unique_ptr<Mobile_pairing_attempt> attempt = std::move(d->attempt);
        if (d->inside_attempt_callback) {
            // Never destroyed from inside one of its own callbacks: a queued call on the
            // application object destroys it later. The controller keeps it meanwhile, so that
            // one the queue never delivers (at exit) goes with the controller rather than with
            // Qt's event queue, where destroying a socket would deadlock.
            d->retired_attempts.push_back(std::move(attempt));
            if (QCoreApplication* const application = QCoreApplication::instance()) {
                QPointer const self(this);
                (void)kzr::qt::post(application, [self] {
                    if (!self)
                        return;
                    std::vector<std::unique_ptr<Mobile_pairing_attempt>> const retired =
                        std::exchange(self->d->retired_attempts, {});
                });
            }
        }
        attempt.reset();
    }
    d->stop_requested = false; // a stop asked for by the cancel above is this one
    d->cancel_issued = false;
}

void Corvantic_mobile_pairing_controller::start_network_advice_observation()
{
    if (d->observer) {
        QPointer const self(this);
        (void)d->observer->start([self] {
            if (self && is_scanner_state(self->d->state))
                self->d->network_advice_timer.start();
        });
    }
    refresh_network_advice();
}

void Corvantic_mobile_pairing_controller::stop_network_advice_observation()
{
    d->network_advice_timer.stop();
    if (d->observer)
        d->observer->stop();
}

void Corvantic_mobile_pairing_controller::refresh_network_advice()
{
    Mobile_network_advice const advice = d->dependencies.discoverable_interfaces
        ? mobile_pairing_network_advice(d->dependencies.discoverable_interfaces())
        : Mobile_network_advice {};
    // Runs at each start of observation and after network changes, so unchanged texts are common
    // and are not announced again.
    if (advice.summary == d->network_summary && advice.advice == d->network_advice)
        return;
    d->network_summary = advice.summary;
    d->network_advice = advice.advice;
    Q_EMIT network_advice_changed();
}

// Checks the scanned code, records the target and starts the attempt. The payload is wiped on each
// return path, including a refusal and the destruction of the controller during start(), so a
// caller must not expect to read it afterwards.
void Corvantic_mobile_pairing_controller::accept_decoded_payload(QByteArray& payload)
{
    if (d->state != State::scanning || d->payload_accepted) {
        corvantic::secure_wipe(payload);
        return;
    }
    d->payload_accepted = true;
    set_state(State::pairing);

    // The prefix alone selects the format, and each format has its own size limit, checked before
    // decoding. An oversized payload, or an empty one, is left undecoded and falls into the
    // invalid-code branch.
    bool const relay_candidate = payload.startsWith(k_relay_prefix);
    std::optional<corvantic::companion::Pairing_bundle> bundle;
    std::optional<corvantic::companion::Relay_invitation> invitation;
    bool expired = false;
    if (!relay_candidate && !payload.isEmpty() && payload.size() <= k_bundle_payload_limit) {
        bundle = corvantic::companion::decode_pairing_bundle(payload);
    } else if (relay_candidate && payload.size() <= k_invitation_payload_limit) {
        invitation = corvantic::companion::decode_relay_invitation(
            payload, QDateTime::currentMSecsSinceEpoch());
        // A code that only time made unusable deserves to be called expired.
        if (!invitation)
            expired = corvantic::companion::decode_relay_invitation(payload, 0).has_value();
    }
    if (!bundle && !invitation) {
        corvantic::secure_wipe(payload);
        if (expired) {
            append_pairing_activity(u"Pairing code expired"_s);
            fail(u"That pairing code has expired. Scan a new one."_s);
        } else {
            append_pairing_activity(u"Pairing code is invalid"_s);
            fail(u"That is not a valid Corvantic pairing code."_s);
        }
        return;
    }

    if (bundle) {
        d->target_installation_id = bundle->installation_id;
        d->target_address = bundle->companion_endpoint.host(QUrl::FullyDecoded);
        d->target_port = static_cast<quint16>(bundle->companion_endpoint.port());
        // Only the address, port and installation id are kept from the bundle; the attempt is
        // given the payload itself, so this decoded copy of the secret is no longer needed.
        corvantic::secure_wipe(bundle->pairing_secret);
        bundle.reset();
    } else {
        QUrl const& relay_url = invitation->binding.relay_url;
        d->target_installation_id = invitation->binding.desktop_installation_id;
        d->target_address = relay_url.host(QUrl::FullyDecoded);
        d->target_port = static_cast<quint16>(relay_url.port(443));
        invitation.reset(); // wipes its secrets
    }
    d->pairing_data_root.reset();
    // Needs the payload's content, so it has to come before the wipes below.
    d->correlation_tag = corvantic::companion::pairing_correlation_tag(payload);

    if (d->dependencies.pairing_target_error) {
        // A target that the dependency objects to is refused here, before an attempt is made; an
        // empty text means no objection.
        QString const refusal = d->dependencies.pairing_target_error(d->target_installation_id);
        if (!refusal.isEmpty()) {
            corvantic::secure_wipe(payload);
            fail(refusal);
            return;
        }
    }

    std::uint64_t const generation = d->generation;
    QPointer const self(this);
    Mobile_pairing_callbacks callbacks;
    callbacks.succeeded = [self, generation](Pairing_terminal_disposition const& disposition) {
        if (!self)
            return;
        // The handler may stop the attempt whose callback this is, or lead to the controller's
        // destruction. The flag covers the first case, the second look at self the other.
        self->d->inside_attempt_callback = true;
        self->pairing_succeeded(generation, disposition);
        if (self)
            self->d->inside_attempt_callback = false;
    };
    callbacks.failed = [self, generation](Code code, Stage stage, QString const& detail,
                           QString const& target_address, quint16 target_port,
                           Pairing_terminal_disposition const& disposition) {
        if (!self)
            return;
        self->d->inside_attempt_callback = true;
        self->pairing_failed(
            generation, code, stage, detail, target_address, target_port, disposition);
        if (self)
            self->d->inside_attempt_callback = false;
    };
    callbacks.progressed = [self, generation](QString const& stage, QString const& cause) {
        if (self)
            self->pairing_progressed(generation, stage, cause);
    };

    d->cancel_issued = false;
    d->stop_requested = false;
    d->handed_off = false;
    d->request_sent = false;
    d->attempt.reset();
    if (d->dependencies.make_attempt)
        d->attempt = d->dependencies.make_attempt(std::move(callbacks));
    bool started = false;
    if (d->attempt) {
        d->inside_attempt_start = true;
        // start() can run callbacks before it returns, and a listener may destroy the controller
        // in them, so self is tested before d is touched again.
        started = d->attempt->start(payload);
        if (!self) {
            corvantic::secure_wipe(payload);
            return;
        }
        d->inside_attempt_start = false;
        if (d->stop_requested)
            stop_attempt();
    }
    corvantic::secure_wipe(payload);
    // If a callback has already moved the state on, its message stands. This covers an attempt
    // that could not be made, or that refused to start without reporting a failure.
    if (!started && generation == d->generation && d->state == State::pairing) {
        stop_attempt();
        fail(u"Pairing could not be started."_s);
    }
}

void Corvantic_mobile_pairing_controller::pairing_progressed(
    std::uint64_t generation, QString const& stage, QString const& cause)
{
    if (generation != d->generation || d->state != State::pairing)
        return;
    if (stage == u"pairing_request"_s && cause == u"sent"_s)
        d->request_sent = true;
    append_pairing_activity(progress_line(stage, cause));
}

// Success of the attempt is not the end: the credential still has to be reconciled, which shows as
// connecting. A success whose disposition is not_accepted is treated as a failure, since there is
// no credential to go on with.
void Corvantic_mobile_pairing_controller::pairing_succeeded(
    std::uint64_t generation, Pairing_terminal_disposition const& disposition)
{
    if (generation != d->generation || d->state != State::pairing)
        return;
    if (disposition.outcome != Pairing_terminal_outcome::not_accepted) {
        handoff_reconciliation(disposition, false);
        return;
    }
    stop_attempt();
    fail(u"The paired credential was not stored securely."_s);
}

// Turns a failed attempt into a log line, a sentence and a state. The target is stored first,
// because target_text() puts it into the sentence. What the attempt left behind is kept in
// retained, which makes a later retry() resume it.
void Corvantic_mobile_pairing_controller::pairing_failed(std::uint64_t generation, Code code,
    Stage stage, QString const& detail, QString const& target_address, quint16 target_port,
    Pairing_terminal_disposition const& disposition)
{
    if (generation != d->generation || d->state != State::pairing)
        return;
    d->failure_stage = corvantic::companion::companion_pairing_failure_stage_name(stage);
    d->failure_detail = detail;
    d->target_address = target_address;
    d->target_port = target_port;
    QString const sentence =
        failure_sentence(code, stage, target_text(), disposition.carrier, d->request_sent);

    if (disposition.outcome != Pairing_terminal_outcome::not_accepted) {
        d->retained = disposition;
        // The transport shows what was left behind as a pending pairing.
        if (d->dependencies.refresh_pairing_observations) {
            QPointer const self(this);
            d->dependencies.refresh_pairing_observations();
            if (!self || generation != d->generation || d->state != State::pairing)
                return;
        }
    }
    // An empty sentence stands for a cancellation: no failure is shown and retained is dropped.
    // What to do with the disposition is left to the caller that cancelled, such as cancel().
    if (sentence.isEmpty()) {
        stop_attempt();
        d->retained.reset();
        d->error_text.clear();
        set_state(State::idle);
        return;
    }
    append_pairing_activity(failure_line(code, stage, sentence));
    stop_attempt();
    fail(sentence);
}

// Passes what the attempt left behind to the reconciliation. The data root and the prepared
// channel are taken from the attempt before stop_attempt() releases it. A silent handoff goes to
// idle and shows nothing; otherwise the state becomes connecting.
void Corvantic_mobile_pairing_controller::handoff_reconciliation(
    Pairing_terminal_disposition const& disposition, bool silent)
{
    if (d->handed_off || disposition.outcome == Pairing_terminal_outcome::not_accepted)
        return;
    d->retained = disposition;
    d->handed_off = true;

    Pending_credential_reconciliation_request request;
    request.request_id = ++d->reconciliation_counter;
    bool const staged = disposition.outcome == Pairing_terminal_outcome::staged;
    request.without_credential_id = !staged;
    request.credential_id = staged ? disposition.credential_id : QString();
    request.capability_store_disposition = disposition.capability_store_disposition;
    request.carrier = disposition.carrier;
    request.interactive = true;
    if (d->attempt)
        d->pairing_data_root = d->attempt->pairing_data_root();
    if (d->pairing_data_root) {
        request.installation_id = d->target_installation_id;
        request.pairing_data_root = *d->pairing_data_root;
        // Without a data root the request stays interactive even for a silent handoff; announce
        // alone then keeps the failure off the screen.
        request.interactive = !silent;
    }
    d->announce = !silent;
    d->reconciliation_pending = true;
    // Stored before the request goes out, so that a result delivered from inside that call is
    // matched.
    d->pending_request_id = request.request_id;
    if (!silent)
        append_pairing_activity(u"Connecting paired desktop"_s);

    std::unique_ptr<Companion_application_channel> channel;
    if (d->attempt)
        channel = d->attempt->take_prepared_channel();
    stop_attempt();
    d->error_text.clear();
    set_state(silent ? State::idle : State::connecting);

    // A channel that the attempt has already prepared is handed on with the request; without one,
    // or without a function that takes it, the plain request is used.
    if (channel && d->dependencies.reconcile_pending_credential_with_channel) {
        d->dependencies.reconcile_pending_credential_with_channel(request, std::move(channel));
        return;
    }
    if (d->dependencies.reconcile_pending_credential)
        d->dependencies.reconcile_pending_credential(request);
}

// Applies the result of the pending reconciliation; one with another id, or one that comes after
// cancel() or a new scan, is ignored. The result decides whether waiting goes on, whether the
// retained disposition is given up and whether the person is told.
void Corvantic_mobile_pairing_controller::apply_reconciliation_result(
    quint64 request_id, Pending_credential_reconciliation_result result)
{
    if (!d->reconciliation_pending || request_id != d->pending_request_id)
        return;
    // Read before settle() and finish(), both of which clear announce.
    bool const quiet = !d->announce;
    QString const not_connected = u"Could not connect to the desktop."_s;
    // settle ends the wait but keeps the retained disposition. finish, used when the matter is
    // closed, drops that too, so that a later retry() opens the scanner.
    auto const settle = [this] {
        d->reconciliation_pending = false;
        d->announce = false;
    };
    auto const finish = [this, &settle] {
        settle();
        d->handed_off = false;
        d->retained.reset();
    };
    switch (result) {
    // retrying and connection_failed leave the request pending, so a later result with the same id
    // still counts, even after a failure has been shown.
    case Result::retrying:
        d->error_text.clear();
        set_state(State::idle);
        return;
    case Result::connection_failed:
        log_milestone(u"confirmation"_s, u"deferred"_s, false);
        if (!quiet)
            fail(not_connected);
        return;
    case Result::retry_required:
        settle();
        log_milestone(u"confirmation"_s, u"retry_required"_s, true);
        log_milestone(u"final_status"_s, u"retry_required"_s, true);
        if (!quiet)
            fail(u"Could not connect to the desktop after repeated attempts."_s);
        return;
    case Result::rejected:
        finish();
        log_milestone(u"confirmation"_s, u"reconciliation_rejected"_s, true);
        if (!quiet) {
            append_pairing_activity(u"Credential was not accepted"_s);
            fail(u"The saved pairing could not be recovered. Retry to scan the desktop's current "
                 u"pairing code."_s);
        }
        return;
    case Result::abandoned:
        finish();
        if (!quiet)
            append_pairing_activity(u"Pending pairing was abandoned on this phone"_s);
        d->error_text.clear();
        set_state(State::idle);
        return;
    case Result::confirmed:
        finish();
        log_milestone(u"confirmation"_s, u"reconciliation_complete"_s, true);
        log_milestone(u"final_status"_s, u"confirmed"_s, true);
        d->error_text.clear();
        set_state(State::idle);
        return;
    case Result::deferred:
        break;
    }
    // Deferred, and any value the transport may add later: nothing was confirmed, so the
    // pairing screen must not close as if it were.
    settle();
    log_milestone(u"confirmation"_s, u"deferred"_s, false);
    if (!quiet)
        fail(not_connected);
}

} // namespace corvantic_mobile
