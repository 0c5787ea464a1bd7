/*
 * Lets a test script the pairing controller's surroundings through one plain struct and read back
 * what the controller did. fake_dependencies builds hooks that refer to a Fake_world; attempts and
 * observers made by those hooks register themselves there and withdraw when destroyed. The test
 * then reports progress, success or failure through the world, which passes it to the current
 * attempt's callbacks. The world has to outlive the hooks and the objects they make.
 */
#pragma once

// Fakes of the pairing controller's hooks, and what they saw: a scripted attempt, a network
// observer a test triggers, and recorders of what was handed to the transport.
#include "companion/tests/pairing/qr_test_images.h"
#include "mobile/src/corvantic_mobile_pairing_controller.h"
#include "mobile/src/mobile_pairing_dependencies.h"
#include "mobile/src/tests/test_video_frames.h"

#include <QList>
#include <QString>
#include <QVideoSink>

#include <functional>
#include <memory>
#include <optional>

namespace corvantic_mobile::testing {

using Code = Companion_pairing_client::Error_code;
using Stage = Companion_pairing_client::Failure_stage;

// Fake_world holds pointers to both classes, while their inline bodies need the complete
// Fake_world, so they are declared ahead of it.
class Fake_attempt;
class Fake_observer;

// Settings and records share this struct. An empty permission, forget_answer or interfaces, or a
// false can_request_permission, can_make_attempt or make_observer, leaves the matching hook unset
// when the bundle is built.
struct Fake_world {
    // camera
    std::optional<Mobile_camera_permission> permission = Mobile_camera_permission::granted;
    bool can_request_permission = true;
    // A test calls this to answer the request. A further request overwrites it.
    std::function<void(Mobile_camera_permission)> permission_done; // of the latest request
    int permission_requests = 0;

    // the attempt
    bool can_make_attempt = true;
    // Returned by start whatever during_start has reported, so a test can combine a failure report
    // with either result.
    bool start_result = true;
    std::function<void()> during_start; // runs inside start, to report from there
    bool cancel_reports = true; // cancel reports CANCELLED from inside, as the client does
    Pairing_terminal_disposition disposition; // what the attempt says it left behind
    std::optional<QString> data_root = QStringLiteral("/profile/companion/desktops/one");
    std::unique_ptr<Companion_application_channel> channel;
    QList<QByteArray> started_payloads;
    int cancels = 0;
    int attempts_made = 0;
    // Goes up on construction and down on destruction, so zero means that the attempts made so far
    // have been released.
    int attempts_alive = 0;
    int attempt_depth = 0; // calls into or out of the current attempt on the stack
    // Counts the times the current attempt was destroyed while one of its guarded calls was still
    // on the stack.
    int destroyed_inside_own_call = 0;
    // Not owned; null when no current attempt exists, in which case the report functions do
    // nothing.
    Fake_attempt* attempt = nullptr;

    // the rest
    QString target_error;
    QStringList target_checks;
    // False still installs the hook, which then answers false. An empty value means that there is
    // no hook.
    std::optional<bool> forget_answer = false;
    int forgets = 0;
    int refreshes = 0;
    QList<Pending_credential_reconciliation_request> reconciled;
    QList<bool> reconciled_with_channel;
    std::optional<QList<Locator_interface>> interfaces = QList<Locator_interface> {};
    bool make_observer = true;
    Fake_observer* observer = nullptr;
    int observer_starts = 0;
    int observer_stops = 0;
    int camera_timeout_ms = 3000;

    void report_progress(QString const& stage, QString const& cause);
    void report_success();
    void report_failure(Code code, Stage stage, QString const& detail = {},
        QString const& address = {}, quint16 port = 0);
};

// Takes its answers from the world at the time of each call, so a test can change them after the
// attempt was made.
class Fake_attempt final : public Mobile_pairing_attempt {
public:
    Fake_attempt(Fake_world& world, Mobile_pairing_callbacks callbacks)
        : m_world(world)
        , m_callbacks(std::move(callbacks))
    {
        ++m_world.attempts_made;
        ++m_world.attempts_alive;
        // The newest attempt takes this place; reports no longer reach an older one that is still
        // alive.
        m_world.attempt = this;
    }
    ~Fake_attempt() override
    {
        --m_world.attempts_alive;
        // An older attempt may be destroyed after a newer one has registered, and must not clear
        // the newer one's pointer.
        if (m_world.attempt == this) {
            if (m_world.attempt_depth > 0)
                ++m_world.destroyed_inside_own_call;
            m_world.attempt = nullptr;
        }
    }

    bool start(QByteArray const& payload) override
    {
        Depth const depth(m_world);
        // Recorded before during_start runs, so a report made from inside start already finds the
        // payload in the list.
        m_world.started_payloads.append(payload);
        if (m_world.during_start)
            m_world.during_start();
        return m_world.start_result;
    }
    void cancel() override
    {
        Depth const depth(m_world);
        ++m_world.cancels;
        // An attempt that has ended is not reported again: a cancel after succeeded() raises
        // cancels and sends nothing, and two cancels in a row send at most one failure.
        if (m_world.cancel_reports && !m_ended)
            failed(Code::CANCELLED, Stage::CANCELLED,
                QStringLiteral("the pairing request was cancelled"), {}, 0);
    }
    std::unique_ptr<Companion_application_channel> take_prepared_channel() override
    {
        // The channel is moved out, so a second call returns null unless the test supplies
        // another.
        return std::move(m_world.channel);
    }
    std::optional<QString> pairing_data_root() override { return m_world.data_root; }
    Pairing_terminal_disposition terminal_disposition() override { return m_world.disposition; }

    void progressed(QString const& stage, QString const& cause)
    {
        Depth const depth(m_world);
        if (m_callbacks.progressed)
            m_callbacks.progressed(stage, cause);
    }
    void succeeded()
    {
        Depth const depth(m_world);
        // Set before the callback, so a cancel made from inside it does not report a second
        // ending.
        m_ended = true;
        if (m_callbacks.succeeded)
            m_callbacks.succeeded(m_world.disposition);
    }
    void failed(Code code, Stage stage, QString const& detail, QString const& address, quint16 port)
    {
        Depth const depth(m_world);
        m_ended = true;
        if (m_callbacks.failed)
            m_callbacks.failed(code, stage, detail, address, port, m_world.disposition);
    }

    Mobile_pairing_callbacks const& callbacks() const { return m_callbacks; }

private:
    // Counts nested calls by scope. A cancel that reports raises the depth to 1, failed raises it
    // to 2, and both are undone on return. It refers to the world and not to the attempt, so the
    // count still goes down if the callback destroys the attempt.
    struct Depth {
        explicit Depth(Fake_world& counted)
            : world(counted)
        {
            ++world.attempt_depth;
        }
        ~Depth() { --world.attempt_depth; }
        Fake_world& world;
    };

    Fake_world& m_world;
    Mobile_pairing_callbacks m_callbacks;
    bool m_ended = false;
};

// The report functions stand here because they need the complete Fake_attempt; inline allows the
// header in several source files.
inline void Fake_world::report_progress(QString const& stage, QString const& cause)
{
    if (attempt)
        attempt->progressed(stage, cause);
}

inline void Fake_world::report_success()
{
    if (attempt)
        attempt->succeeded();
}

inline void Fake_world::report_failure(
    Code code, Stage stage, QString const& detail, QString const& address, quint16 port)
{
    if (attempt)
        attempt->failed(code, stage, detail, address, port);
}

// Keeps the controller's callback between start and stop and runs it when the test calls change().
class Fake_observer final : public Mobile_network_change_observer {
public:
    explicit Fake_observer(Fake_world& world)
        : m_world(world)
    {
        m_world.observer = this;
    }
    ~Fake_observer() override { m_world.observer = nullptr; }

    bool start(std::function<void()> changed) override
    {
        ++m_world.observer_starts;
        m_changed = std::move(changed);
        return true;
    }
    void stop() override
    {
        ++m_world.observer_stops;
        // Dropping the callback is what makes active() false and turns change() into a no-op.
        m_changed = nullptr;
    }
    [[nodiscard]] bool active() const override { return static_cast<bool>(m_changed); }

    void change()
    {
        if (m_changed)
            m_changed();
    }

private:
    Fake_world& m_world;
    std::function<void()> m_changed;
};

// A bundle of hooks that all reach `world`.
inline Mobile_pairing_dependencies fake_dependencies(Fake_world& world)
{
    // Which hooks exist is settled here, so the settings for that must be made before this call.
    // Answers are read later, when a hook runs; permission, forget_answer and interfaces must then
    // still hold a value, because the hooks dereference them.
    Mobile_pairing_dependencies dependencies;
    if (world.permission)
        dependencies.camera_permission = [&world] { return *world.permission; };
    if (world.can_request_permission)
        dependencies.request_camera_permission =
            [&world](QObject*, std::function<void(Mobile_camera_permission)> done) {
                ++world.permission_requests;
                world.permission_done = std::move(done);
            };
    if (world.can_make_attempt)
        dependencies.make_attempt = [&world](Mobile_pairing_callbacks callbacks) {
            return std::make_unique<Fake_attempt>(world, std::move(callbacks));
        };
    dependencies.reconcile_pending_credential =
        [&world](Pending_credential_reconciliation_request const& request) {
            world.reconciled.append(request);
            // Both lists grow together, so an index names the same request in each. False stands
            // for a request that came without a channel.
            world.reconciled_with_channel.append(false);
        };
    dependencies.reconcile_pending_credential_with_channel =
        [&world](Pending_credential_reconciliation_request const& request,
            std::unique_ptr<Companion_application_channel> channel) {
            world.reconciled.append(request);
            // Notes whether a channel arrived. The channel itself is destroyed when the hook ends.
            world.reconciled_with_channel.append(channel != nullptr);
        };
    // Copied now, so a later change in the world does not reach this bundle.
    dependencies.camera_enumeration_timeout_ms = world.camera_timeout_ms;
    if (world.forget_answer)
        dependencies.forget_desktop = [&world] {
            ++world.forgets;
            return *world.forget_answer;
        };
    if (world.interfaces)
        dependencies.discoverable_interfaces = [&world] { return *world.interfaces; };
    if (world.make_observer)
        dependencies.make_network_change_observer = [&world] {
            return std::make_unique<Fake_observer>(world);
        };
    dependencies.pairing_target_error = [&world](QString const& installation_id) {
        world.target_checks.append(installation_id);
        return world.target_error;
    };
    dependencies.refresh_pairing_observations = [&world] { ++world.refreshes; };
    return dependencies;
}

// A camera frame (NV12) that shows the QR code of `payload`.
inline QVideoFrame code_frame(
    QByteArray const& payload, std::shared_ptr<corvantic::testing::Map_counts> counts = {})
{
    QImage const code = corvantic::testing::qr_image(payload);
    // Rounds the longest side plus 16 up to a multiple of 16, with 300 as the least length. For
    // 300 that is 331 / 16 = 20, times 16 = 320. The code fits with room to spare, and the even
    // sides suit NV12, which halves the colour planes.
    int const side = (std::max({ code.width(), code.height(), 300 }) + 31) / 16 * 16;
    return corvantic::testing::frame_of(corvantic::testing::on_canvas(code, side, side),
        QVideoFrameFormat::Format_NV12, {}, std::move(counts));
}

} // namespace corvantic_mobile::testing
