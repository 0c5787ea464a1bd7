// The relay carrier: the relay device of the stored credential, its rendezvous from a prepared
// channel, a kept assertion or the relay authority, and the authority's revocations.
#include "companion/base/secure_bytes.h"
#include "companion/channels/companion_websocket.h"
#include "companion/channels/relay/relay_application_channel.h"
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/pairing_document.h"
#include "companion/pairing/relay_pairing_flow.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/relay_authority_grant.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <climits>
#include <memory>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using Reconciliation_result = pairing_types::Pending_credential_reconciliation_result;

// Used twice for each request: as Qt's transfer timeout, which restarts whenever bytes move, and
// as the upper limit of a single-shot timer that bounds the whole exchange.
constexpr int relay_authority_timeout_ms = 10'000;
constexpr qsizetype relay_authority_body_bytes = 8'192;
constexpr auto base64url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QString const unavailable_text = u"The selected Relay connection is unavailable."_s;
QString const invalid_data_text = u"Account returned invalid Relay connection data."_s;

bool same_secret(corvantic::companion::Pairing_secret_buffer const& a,
    corvantic::companion::Pairing_secret_buffer const& b)
{
    return a.size() == b.size() && a.view() == b.view();
}

// Decides whether a kept assertion still belongs to the stored credential. The secrets are
// compared as well as the ids, so a credential with the same id but another key or relay access
// counts as a different device.
bool relay_devices_equal(corvantic::companion::Relay_paired_device const& a,
    corvantic::companion::Relay_paired_device const& b)
{
    return a.binding == b.binding && a.credential_id == b.credential_id
        && same_secret(a.credential, b.credential)
        && same_secret(a.pre_shared_key, b.pre_shared_key)
        && same_secret(a.relay_access, b.relay_access) && a.capability_scope == b.capability_scope;
}

} // namespace

// Wall time is compared with expiry stamps such as usable_until_ms and the pending deadline. Retry
// waits and handshake deadlines use m_monotonic_clock instead, so the two scales must not be
// mixed.
qint64 Corvantic_mobile_transport_source::wall_clock_ms() const
{
    return m_settings.wall_clock ? m_settings.wall_clock() : QDateTime::currentMSecsSinceEpoch();
}

// Picks the credential first, a pending one before the active one, and then the rendezvous: a
// prepared channel, a stored rendezvous if there is no reconnect material, a still unused
// assertion, and last a request to the authority. While an authority reply is outstanding it
// returns without arming a retry; resume_relay_after_authority makes up for that after a
// revocation.
void Corvantic_mobile_transport_source::acquire_relay_device_and_connect()
{
    if (pending_pairing_abandonment_blocks() || m_relay_authority_reply)
        return;
    // Several calls below can run outside handlers, so the guard is asked after them before any
    // member is touched again.
    Guard const alive(this);
    m_loopback_descriptor.reset();
    if (!m_joint_recovery)
        m_credential.reset();
    m_locator_hint.reset();
    if (!m_joint_recovery_credential_id)
        clear_locator_recovery_episode();

    QString error;
    auto read_failure = corvantic::Protected_profile_read_failure::none;
    std::optional<corvantic::companion::Stored_client_credentials> const credentials =
        corvantic::companion::read_stored_client_credentials(
            m_desktop_client_id, m_settings.desktop_storage_root, &error, nullptr, &read_failure);
    std::optional<corvantic::companion::Stored_client_credential> chosen;
    bool chose_pending = false;
    if (credentials) {
        // A pending credential without optional relay falls through to the active one. A pending
        // credential that wants the relay but is not ready for confirmation does not: the
        // reconciliation is deferred and the transport stops, rather than connecting with the
        // older credential.
        if (credentials->pending
            && corvantic::companion::requests_optional_relay(
                credentials->pending->credential.capability_scope)) {
            if (!corvantic::companion::optional_relay_ready_for_confirmation(
                    credentials->pending->credential, m_settings.relay_authority_urls)) {
                finish_pending_credential_reconciliation(Reconciliation_result::deferred);
                if (alive.alive())
                    stop_transport();
                return;
            }
            chosen = credentials->pending->credential;
            chose_pending = true;
        } else if (credentials->active
            && corvantic::companion::requests_optional_relay(
                credentials->active->capability_scope)) {
            chosen = credentials->active;
        }
    }
    // Assigned even when nothing was chosen, so that no credential from an earlier acquisition
    // stays in use.
    m_credential = chosen;
    m_pending_capability_selection = m_credential
        ? corvantic::companion::Client_capability_store_disposition::joint_persisted
        : corvantic::companion::Client_capability_store_disposition::no_locator_requested;
    // Only an unavailable store is retried later. After any other read failure the method goes on
    // without a credential and so without a relay device, which ends in the unavailable path or in
    // a stopped recovery.
    if (!credentials && read_failure == corvantic::Protected_profile_read_failure::unavailable) {
        defer_protected_credential_read(error);
        return;
    }

    bool use_pending = false;
    if (credentials) {
        // The pending credential may be used if no reconciliation is waiting, if its request names
        // no credential, or if the ids match. With a request for A and a stored pending credential
        // B, use_pending stays false and the reconciliation is rejected below.
        if (chose_pending) {
            use_pending = !m_pending_credential_reconciliation
                || m_pending_credential_reconciliation->request.without_credential_id
                || m_pending_credential_reconciliation->request.credential_id
                    == m_credential->credential_id;
        }
        // The second case covers a waiting reconciliation whose pending credential is not a
        // candidate in the store: connecting with the active credential would answer a different
        // question, so it is rejected too.
        if ((chose_pending && !use_pending)
            || (!chose_pending && m_pending_credential_reconciliation)) {
            finish_pending_credential_reconciliation(Reconciliation_result::rejected);
            if (alive.alive())
                stop_transport();
            return;
        }
    }
    m_using_pending_credential = use_pending;
    refresh_connection_choices();
    if (!alive.alive())
        return;

    // Zero means that no deadline applies, which is how expire_relay_pending and the authority
    // timeout read it.
    m_relay_pending_deadline_ms = use_pending ? credentials->pending->expires_at_ms : 0;
    // Taken before m_relay_device is replaced, because the comparison further down decides whether
    // the retry state starts afresh.
    QString const previous_credential_id =
        m_relay_device ? m_relay_device->credential_id : QString();
    std::optional<corvantic::companion::Relay_paired_device> device = m_credential
        ? corvantic::companion::relay_device_for_client_credential(*m_credential)
        : std::nullopt;

    // A joint recovery is tied to one credential id. If the store now yields another credential, a
    // pending one or none, the recovery must not continue under the new identity.
    if (m_joint_recovery_credential_id
        && (!m_credential || use_pending
            || m_credential->credential_id != *m_joint_recovery_credential_id
            || (device && device->credential_id != *m_joint_recovery_credential_id))) {
        stop_transport();
        return;
    }
    // Must run before the new device is moved into m_relay_device, since it compares old with new.
    // An assertion obtained for different keys or a different binding is dropped here.
    if (m_relay_assertion
        && (!m_relay_device || !device || !relay_devices_equal(*m_relay_device, *device)))
        clear_relay_assertion();
    m_relay_device = std::move(device);

    if (!revalidate_authorization_selection() || !alive.alive())
        return;

    // Within a joint recovery only the relay attempt is reported as failed, and the recovery
    // decides what follows. Outside it the transport waits for a manual reconnect, and the notice
    // is sent only if the state reset succeeded and the object is still there.
    auto const unavailable = [this, &alive] {
        m_prepared_relay_channel.reset();
        if (m_joint_recovery) {
            m_relay_failed_permanently = true;
            joint_recovery_failed(false);
            return;
        }
        m_phase = Transport_phase::waiting;
        m_manual_reconnect_required = true;
        finish_pending_credential_reconciliation(Reconciliation_result::deferred);
        if (alive.alive() && reset_connection_state(Connection_state::offline))
            Q_EMIT repository_notice(unavailable_text);
    };
    if (!m_relay_device) {
        unavailable();
        return;
    }

    // A different credential does not inherit the wait, the back-off or the muted notice that its
    // predecessor earned.
    if (m_relay_device->credential_id != previous_credential_id) {
        m_relay_not_before_ms = 0;
        m_relay_reconnect_delay_ms = 1'000;
        m_relay_notice_published = false;
    }
    // Checked before any connection attempt, so an expired pairing is cleaned up instead of being
    // used.
    if (expire_relay_pending() || !alive.alive())
        return;
    // Without a running recovery, automatic routing hands over to one. When a recovery is already
    // active, this call carries on as its relay attempt.
    if (joint_automatic_routing() && !m_joint_recovery) {
        begin_joint_recovery();
        return;
    }
    if (m_pending_credential_reconciliation)
        m_pending_credential_reconciliation->observed_credential_id = m_relay_device->credential_id;

    // Moving the channel out empties the member, so a prepared channel is adopted once. It is
    // passed as already ready, and without a rendezvous, so no assertion is kept for it.
    if (std::unique_ptr<corvantic::companion::Companion_application_channel> prepared =
            std::move(m_prepared_relay_channel)) {
        connect_relay_channel(std::move(prepared), true, std::nullopt);
        return;
    }
    std::optional<corvantic::companion::Relay_reconnect_material> material =
        corvantic::companion::decode_relay_reconnect_material(m_relay_device->relay_access.view(),
            m_settings.relay_authority_urls.value(m_relay_device->binding.environment, QUrl()));
    // Without reconnect material the authority cannot be asked, so a rendezvous stored with the
    // credential is the only way left to connect.
    if (!material) {
        std::optional<corvantic::companion::Relay_rendezvous> const stored =
            corvantic::companion::take_optional_relay_rendezvous(
                *m_credential, m_desktop_client_id, m_settings.desktop_storage_root, nullptr);
        if (!stored) {
            unavailable();
            return;
        }
        connect_relay_channel(corvantic::companion::open_relay_phone_channel(
                                  m_relay_device->binding, m_relay_device->pre_shared_key.view(),
                                  *stored, m_settings.relay_additional_ca_certificates),
            false, std::nullopt);
        return;
    }

    // The authority's Retry-After wait still applies, including when this method is called again
    // early.
    if (m_monotonic_clock.elapsed() < m_relay_not_before_ms) {
        schedule_reconnect();
        return;
    }
    qint64 const now = wall_clock_ms();
    // An assertion is reused only if its channel reported the admission as unconsumed, no clear
    // has happened since, it has not expired, and it does not outlive a pending deadline. With a
    // deadline of 5,000 and usable_until_ms of 6,000 it is not reused; with a deadline of 6,000 it
    // is.
    if (m_relay_assertion && m_relay_assertion->admission_unconsumed
        && m_relay_assertion->generation == m_relay_generation
        && m_relay_assertion->rendezvous.usable_until_ms > now
        && (m_relay_pending_deadline_ms == 0
            || m_relay_pending_deadline_ms >= m_relay_assertion->rendezvous.usable_until_ms)) {
        // Moved out before the clear, which destroys the stored assertion and advances the
        // generation. connect_relay_channel then stores it again under the new generation, so late
        // signals from the former channel no longer match.
        corvantic::companion::Relay_rendezvous rendezvous =
            std::move(m_relay_assertion->rendezvous);
        clear_relay_assertion();
        std::unique_ptr<corvantic::companion::Relay_application_channel> channel =
            corvantic::companion::open_relay_phone_channel(m_relay_device->binding,
                m_relay_device->pre_shared_key.view(), rendezvous,
                m_settings.relay_additional_ca_certificates);
        connect_relay_channel(std::move(channel), false, std::move(rendezvous));
        return;
    }
    request_relay_authority(*material, m_relay_device->binding.route, false);
}

// Takes ownership of the channel and wires it up, either as the active channel or as the relay
// attempt of a joint recovery. A null channel counts as a permanent failure. A rendezvous is
// passed only when it may be kept for a second try.
void Corvantic_mobile_transport_source::connect_relay_channel(
    std::unique_ptr<corvantic::companion::Companion_application_channel> channel,
    bool already_ready, std::optional<corvantic::companion::Relay_rendezvous> rendezvous)
{
    using corvantic::companion::Companion_application_channel;
    if (pending_pairing_abandonment_blocks())
        return;
    if (!channel) {
        relay_unavailable(false, unavailable_text);
        return;
    }
    Guard guard(this);
    // A joint recovery leaves the current active channel alone, because the new one is still only
    // a candidate.
    if (!m_joint_recovery) {
        abort_application_channel(u"relay_replaced"_s);
        if (!guard.alive())
            return;
    }
    m_relay_channel = std::move(channel);
    Companion_application_channel* const adopted = m_relay_channel.get();
    if (!m_joint_recovery)
        m_active_channel = adopted;

    if (rendezvous) {
        qint64 const valid_until = rendezvous->usable_until_ms;
        // The flag starts as false: a rendezvous handed to a channel counts as spent until that
        // channel reports otherwise.
        m_relay_assertion = Relay_assertion { std::move(*rendezvous), m_relay_generation, false };
        // QTimer takes an int of milliseconds, hence the upper bound. A rendezvous that ran out
        // 300 ms ago gives -300, which becomes 1, so the timer still fires promptly.
        m_relay_assertion_timer.start(
            static_cast<int>(std::clamp<qint64>(valid_until - wall_clock_ms(), 1, INT_MAX)));
        using corvantic::companion::Relay_application_channel;
        // The exact meta-object comparison is what makes the static_cast below valid. Other
        // channel types, subclasses included, simply get no reuse tracking.
        if (adopted->metaObject() == &Relay_application_channel::staticMetaObject) {
            auto* const relay = static_cast<Relay_application_channel*>(adopted);
            // The generation is captured by value, so a late signal from a replaced channel cannot
            // mark a newer assertion as reusable.
            connect(relay, &Relay_application_channel::admission_unconsumed, this,
                [this, generation = m_relay_generation] {
                    if (m_relay_assertion && m_relay_assertion->generation == generation
                        && m_relay_assertion->rendezvous.usable_until_ms > wall_clock_ms())
                        m_relay_assertion->admission_unconsumed = true;
                });
            // Once the peer handshake has begun the admission has been used, so the assertion is
            // dropped and a later attempt has to obtain a new one.
            connect(relay, &Relay_application_channel::peer_handshake_started, this,
                &Corvantic_mobile_transport_source::clear_relay_assertion);
        }
    }
    m_relay_close_reason.clear();
    // All connections are made before start(), so a channel that becomes ready or closes at once
    // is still noticed.
    connect(adopted, &Companion_application_channel::application_ready, this,
        &Corvantic_mobile_transport_source::application_ready);
    connect(adopted, &Companion_application_channel::application_message, this,
        &Corvantic_mobile_transport_source::application_message_received);
    connect(adopted, &Companion_application_channel::closed, this,
        &Corvantic_mobile_transport_source::application_channel_closed);
    connect(adopted, &Companion_application_channel::authenticated_peer_activity, this,
        [this] { m_last_peer_activity_ms = m_monotonic_clock.elapsed(); });

    if (m_joint_recovery) {
        // Joint recovery times this attempt and claims the channel once it is ready.
        m_joint_recovery->relay_attempt_active = true;
        // This deadline lies on the monotonic clock and stands in for m_handshake_timer, which the
        // recovery path never starts here.
        m_joint_recovery->relay_deadline_ms =
            m_monotonic_clock.elapsed() + m_settings.handshake_timeout_ms;
        if (already_ready)
            joint_recovery_ready(false,
                m_relay_device ? m_relay_device->binding.desktop_installation_id : QString());
        else
            adopted->start();
        if (guard.holds())
            arm_joint_recovery_timer();
        return;
    }

    m_phase = Transport_phase::opening;
    advance_connection_generation();
    // The connection generation was advanced on purpose just above, so the guard is rebased before
    // holds() is asked again.
    guard.rebase();
    if (!reset_connection_state(Connection_state::connecting) || !guard.holds())
        return;
    m_last_peer_activity_ms = m_monotonic_clock.elapsed();
    m_handshake_timer.start(m_settings.handshake_timeout_ms);
    // A ready channel is not started again; its readiness is applied directly, with the
    // installation id from the binding or an empty string if there is no device.
    if (already_ready)
        apply_application_ready(
            m_relay_device ? m_relay_device->binding.desktop_installation_id : QString());
    else
        m_active_channel->start();
}

// Posts one refresh or revocation and leaves the rest to the finished handler. Only one reply is
// tracked at a time, in m_relay_authority_reply. Any kept assertion is dropped first, for a
// revocation as well.
void Corvantic_mobile_transport_source::request_relay_authority(
    corvantic::companion::Relay_reconnect_material const& material, QByteArray const& route,
    bool revoke)
{
    clear_relay_assertion();
    if (!corvantic::companion::select_companion_tls_backend()) {
        if (!revoke)
            relay_unavailable(false, u"The secure Relay connection is unavailable."_s);
        return;
    }
    // Created on first use and then kept. Without one from the settings, the manager is a child of
    // this object and is deleted with it.
    if (!m_relay_authority_manager) {
        m_relay_authority_manager = m_settings.relay_network_access_manager
            ? m_settings.relay_network_access_manager
            : new QNetworkAccessManager(this);
    }

    QNetworkReply* reply = nullptr;
    {
        // Each secret buffer below is this code's alone, so wiping it really wipes it: the
        // request gets a copy of its own. Qt keeps that copy in the reply's request and in the
        // HTTP layer's request and socket buffers, and frees them unwiped with the reply, which
        // is therefore deleted as soon as it finished.
        corvantic::Secure_bytes const secret(material.reconnect_secret.view().toByteArray());
        corvantic::Secure_bytes const encoded(secret.bytes().toBase64(base64url));
        corvantic::Secure_bytes authorization;
        // The scheme prefix with its space takes 20 bytes, so 32 spare bytes are enough and
        // neither append reallocates, which would leave an unwiped copy. A 32-byte secret encodes
        // to 43 characters: 75 bytes are reserved and 63 used.
        authorization.bytes().reserve(32 + encoded.bytes().size());
        authorization.bytes().append("KZR-Relay-Reconnect ").append(encoded.bytes());

        QNetworkRequest request(material.reconnect_url);
        // Redirects are not followed, so the Authorization header goes to the reconnect URL alone.
        // The settings below also keep cookies and the cache out of the exchange.
        request.setAttribute(
            QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(
            QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setTransferTimeout(relay_authority_timeout_ms);
        request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
        // Built from pointer and size to force a deep copy. A plain QByteArray copy would share
        // its buffer with the one that is to be wiped.
        request.setRawHeader("Authorization",
            QByteArray(authorization.bytes().constData(), authorization.bytes().size()));
        QByteArray const body = QJsonDocument(
            QJsonObject {
                { u"action"_s, revoke ? u"revoke_reconnect"_s : u"refresh_rendezvous"_s },
                { u"route"_s, QString::fromLatin1(route.toBase64(base64url)) },
            })
                                    .toJson(QJsonDocument::Compact);
        reply = m_relay_authority_manager->post(request, body);
    }
    // Serves both as the mark of a request in flight and as the identity the finished handler
    // checks.
    m_relay_authority_reply = reply;
    // The one byte above the limit makes an oversized body visible: 8,192 bytes are accepted,
    // while 8,193 trip the overflow check in collect.
    reply->setReadBufferSize(relay_authority_body_bytes + 1);
    // A refresh must not outlast the pending deadline. With 3,000 ms left the timer runs for 3
    // seconds; with the deadline already past it runs for 1 ms. A revocation gets the full time.
    qint64 timeout = relay_authority_timeout_ms;
    if (!revoke && m_relay_pending_deadline_ms != 0)
        timeout = std::max<qint64>(
            1, std::min<qint64>(timeout, m_relay_pending_deadline_ms - wall_clock_ms()));
    // The reply is the timer's context object, so the callback cannot run after the reply has been
    // deleted.
    QTimer::singleShot(static_cast<int>(timeout), reply, [reply] {
        if (!reply->isFinished())
            reply->abort();
    });
    // Reserved whole up front, so that appending never leaves an unwiped copy behind.
    struct Body {
        Body() { bytes.reserve(relay_authority_body_bytes); }
        Body(Body const&) = delete;
        Body& operator=(Body const&) = delete;
        ~Body() { corvantic::secure_wipe(bytes); }

        QByteArray bytes;
        bool overflow = false;
    };
    // Shared by both handlers below, so the body is wiped once the last of them is destroyed along
    // with its connection.
    auto const collected = std::make_shared<Body>();
    auto const collect = [reply, collected] {
        if (collected->overflow || !reply->isOpen())
            return;
        if (reply->bytesAvailable() > relay_authority_body_bytes - collected->bytes.size()) {
            // Set before abort(), which emits finished and so enters collect again from inside
            // this call; the flag makes that nested call return at once.
            collected->overflow = true;
            if (!reply->isFinished())
                reply->abort();
            return;
        }
        corvantic::Secure_bytes const chunk(reply->readAll());
        collected->bytes.append(chunk.bytes());
    };
    connect(reply, &QNetworkReply::readyRead, this, collect);
    connect(reply, &QNetworkReply::finished, this, [this, reply, collected, collect, revoke] {
        // Ignores a reply that is no longer the current one, for example after
        // cancel_relay_request has let go of it.
        if (m_relay_authority_reply != reply)
            return;
        // Fetches whatever is still buffered before the body is judged.
        collect();
        // Cleared before any follow-up, because acquisition and resume both treat a set pointer as
        // a request in flight.
        m_relay_authority_reply = nullptr;
        reply->deleteLater();
        // Three outcomes are folded into one number. An oversized body stays -1 and ends as a
        // permanent failure. A reply without an HTTP status reads as 0 and is retried. A 200 whose
        // transfer then broke off also becomes 0, since its body may be incomplete.
        int status = -1;
        if (!collected->overflow) {
            status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status >= 200 && status < 300 && reply->error() != QNetworkReply::NoError)
                status = 0;
        }
        Guard const guard(this);
        if (revoke) {
            // Queued revocations run one after another. The next one starts before the notice is
            // sent, so a handler of that notice cannot hold it up.
            if (!m_relay_revocations.empty()) {
                Relay_revocation next = std::move(m_relay_revocations.front());
                m_relay_revocations.pop_front();
                request_relay_authority(next.material, next.route, true);
                if (!guard.alive())
                    return;
            }
            // Only a 204 with an empty body confirms the revocation; anything else is reported but
            // not tried again here.
            if (status != 204 || !collected->bytes.isEmpty()) {
                Q_EMIT repository_notice(u"Account Relay revocation could not be confirmed."_s);
                if (!guard.alive())
                    return;
            }
            // Has no effect if the next revocation is already in flight; the last one in the queue
            // gets through.
            resume_relay_after_authority();
            return;
        }
        int retry_after_ms = 0;
        bool numeric = false;
        // Only whole seconds from 1 to 900 are honoured: "120" gives 120,000 ms. A date, a zero or
        // 901 leaves 0, so only the ordinary reconnect delay applies.
        int const retry_after = reply->rawHeader("Retry-After").toInt(&numeric);
        if (numeric && retry_after >= 1 && retry_after <= 900)
            retry_after_ms = retry_after * 1'000;
        finish_relay_refresh(status, collected->bytes, retry_after_ms);
    });
}

void Corvantic_mobile_transport_source::resume_relay_after_authority()
{
    // An acquisition or reconnect that met a revocation in flight returned without arming
    // anything; once the last reply is done the relay must be tried again.
    if (m_relay_authority_reply || !uses_relay() || !m_transport_started || m_transport_stopped
        || m_reconnect_timer.isActive())
        return;
    switch (m_phase) {
    case Transport_phase::opening:
    case Transport_phase::hello_sent:
    case Transport_phase::synchronizing:
    case Transport_phase::established:
    case Transport_phase::parked:
        return;
    default:
        break;
    }
    schedule_reconnect();
}

// Sorts the outcome of a refresh. Status 0, 429 and 500 upwards are temporary and lead to a retry;
// any other status but 200 is permanent and waits for a manual reconnect.
void Corvantic_mobile_transport_source::finish_relay_refresh(
    int status, QByteArray const& body, int retry_after_ms)
{
    Guard const alive(this);
    // The pairing may have expired while the request was under way, in which case even a valid
    // grant is no longer used.
    if (expire_relay_pending() || !alive.alive())
        return;
    if (status == 0 || status == 429 || status >= 500) {
        // The maximum keeps a longer wait that is already in force from being shortened by a reply
        // with little or no Retry-After.
        m_relay_not_before_ms =
            std::max(m_relay_not_before_ms, m_monotonic_clock.elapsed() + retry_after_ms);
        relay_unavailable(true, u"Relay is temporarily unavailable. Reconnecting."_s);
        return;
    }
    if (status != 200 || !m_relay_device) {
        relay_unavailable(false,
            status == 403 ? u"Account rejected this Relay connection."_s : invalid_data_text);
        return;
    }
    // The grant is read against the route and relay URL of the device, the current time and the
    // pending deadline; one that is refused is handled like malformed data.
    std::optional<corvantic::companion::Relay_rendezvous> rendezvous =
        read_relay_authority_grant(body,
            { m_relay_device->binding.route, m_relay_device->binding.relay_url, wall_clock_ms(),
                m_relay_pending_deadline_ms });
    if (!rendezvous) {
        relay_unavailable(false, invalid_data_text);
        return;
    }
    std::unique_ptr<corvantic::companion::Relay_application_channel> channel =
        corvantic::companion::open_relay_phone_channel(m_relay_device->binding,
            m_relay_device->pre_shared_key.view(), *rendezvous,
            m_settings.relay_additional_ca_certificates);
    connect_relay_channel(std::move(channel), false, std::move(rendezvous));
}

// Returns true if the pending pairing has expired and was taken down, and callers must then stop
// at once. A deadline equal to the current time counts as expired.
bool Corvantic_mobile_transport_source::expire_relay_pending()
{
    if (m_relay_pending_deadline_ms == 0 || m_relay_pending_deadline_ms > wall_clock_ms())
        return false;
    std::optional<corvantic::companion::Stored_client_credentials> const credentials =
        corvantic::companion::read_stored_client_credentials(
            m_desktop_client_id, m_settings.desktop_storage_root);
    // After a confirmation attempt, the credential is no longer discarded for age. Setting the
    // deadline to zero also ends the check for later calls, as it does when no pending credential
    // can be read.
    if (!credentials || !credentials->pending || credentials->pending->confirmation_attempted) {
        m_relay_pending_deadline_ms = 0;
        return false;
    }
    // Copied out before the transport stops, so that the revocation does not depend on the state
    // stop_transport leaves behind.
    std::optional<corvantic::companion::Relay_reconnect_material> material;
    QByteArray route;
    QString credential_id;
    if (m_relay_device) {
        material = corvantic::companion::decode_relay_reconnect_material(
            m_relay_device->relay_access.view(),
            m_settings.relay_authority_urls.value(m_relay_device->binding.environment, QUrl()));
        route = m_relay_device->binding.route;
        credential_id = m_relay_device->credential_id;
    }
    Guard const alive(this);
    stop_transport();
    if (!alive.alive())
        return true;
    bool const cleared =
        corvantic::companion::clear_pending_client_credential_if_matches(credential_id,
            m_desktop_client_id, m_settings.desktop_storage_root, nullptr, QString(), true);
    // The authority is asked to revoke only after the local copy is gone. If clearing failed, the
    // user is told below to forget the desktop instead.
    if (cleared && material) {
        request_relay_authority(*material, route, true);
        if (!alive.alive())
            return true;
    }
    m_relay_device.reset();
    m_relay_pending_deadline_ms = 0;
    m_manual_reconnect_required = true;
    refresh_connection_choices();
    if (!alive.alive())
        return true;
    finish_pending_credential_reconciliation(Reconciliation_result::rejected);
    if (!alive.alive())
        return true;
    Q_EMIT repository_notice(cleared
            ? u"The pending Relay pairing expired. Pair this desktop again."_s
            : u"The pending Relay pairing expired. Forget this desktop to clear its protected "
              u"storage."_s);
    return true;
}

// Common exit for failed relay attempts. A temporary failure schedules a reconnect; a permanent
// one defers the reconciliation and waits for the user. During a joint recovery both are only
// passed on to it.
void Corvantic_mobile_transport_source::relay_unavailable(bool temporary, QString const& message)
{
    if (m_joint_recovery) {
        m_relay_failed_permanently = !temporary;
        joint_recovery_failed(false);
        return;
    }
    clear_relay_assertion();
    m_phase = temporary ? Transport_phase::searching : Transport_phase::waiting;
    m_manual_reconnect_required = !temporary;
    if (joint_automatic_routing())
        m_relay_failed_permanently = !temporary;
    Guard const alive(this);
    if (!temporary) {
        finish_pending_credential_reconciliation(Reconciliation_result::deferred);
        if (!alive.alive())
            return;
    }
    if (!reset_connection_state(Connection_state::offline))
        return;
    if (temporary) {
        schedule_reconnect();
        if (!alive.alive())
            return;
    }
    // Repeated temporary failures give a single notice until the flag is reset, as it is for a new
    // credential. Permanent failures are always announced.
    if (!temporary || !m_relay_notice_published) {
        m_relay_notice_published = true;
        Q_EMIT repository_notice(message);
    }
}

// Advancing the generation also disarms channel callbacks that captured the old number, even when
// no assertion was stored.
void Corvantic_mobile_transport_source::clear_relay_assertion()
{
    m_relay_assertion_timer.stop();
    m_relay_assertion.reset();
    ++m_relay_generation;
}

// Drops the outstanding request along with the revocations still queued behind it.
void Corvantic_mobile_transport_source::cancel_relay_request()
{
    clear_relay_assertion();
    m_relay_revocations.clear();
    if (QNetworkReply* const reply = m_relay_authority_reply) {
        // The pointer is cleared and the handlers are disconnected before abort(), because abort()
        // emits finished synchronously and would otherwise run the completion code in the middle
        // of the cancellation.
        m_relay_authority_reply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
}

} // namespace corvantic_mobile
