/*
 * Plays the desktop in pairing tests: a WebSocket listener passes connections on "/pair" to a
 * pairing ceremony and answers hellos on the others. Local and relay pairing channels meet in
 * admit_pairing_channel(), where the request decoder leaves the phone's key for the response
 * preparer. The key is then kept by credential id, and joint_response_bytes() needs it to build a
 * relay answer. A later hello goes to the ceremony's own authority, which may commit the
 * credential that pairing left pending. The ceremony must load before anything listens, since
 * accepted channels use it at once.
 */
#include "pairing_test_desktop.h"

#include "companion/base/secure_bytes.h"
#include "companion/channels/relay/relay_application_channel.h"
#include "companion/channels/relay/relay_websocket.h"
#include "companion/pairing/pairing_document.h"
#include "companion/pairing/pairing_request_decoders.h"
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/storage/keyless_record_protection.h"
#include "companion/tests/channels/channel_test_support.h"
#include "companion/tests/channels/relay_channel_test_support.h"
#include "platform/host/host_record_protection.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <utility>

namespace corvantic::companion::test {

namespace {

using namespace Qt::StringLiterals;

// Every test desktop of a process shares one host protection, whose key lives as long as the
// process, so a desktop loaded again over the same files still opens them. It is installed while
// a test desktop exists and nobody else installed one.
struct Shared_protection {
    // Counts the desktops alive, including those that found another protection installed, so that
    // each release matches one hold.
    int desktops = 0;
    std::shared_ptr<Keyless_record_protection> installed; // ours, while it is installed
    std::unique_ptr<QTemporaryDir> key_home;
};

Shared_protection& shared_protection()
{
    static Shared_protection protection;
    return protection;
}

void hold_protection()
{
    Shared_protection& shared = shared_protection();
    // Counted before the early return, because the destructor releases in any case. The first
    // desktop takes the count from 0 to 1 and goes on to the second test; the next takes it from 1
    // to 2 and returns here.
    if (shared.desktops++ > 0 || installed_keyless_record_protection())
        return;
    // Made once and left in place when the count falls to zero, so a later desktop uses the same
    // key path and can open records written before.
    if (!shared.key_home)
        shared.key_home = std::make_unique<QTemporaryDir>();
    shared.installed = std::make_shared<host::Host_record_protection>(
        shared.key_home->filePath(u"record_protection"_s));
    install_keyless_record_protection(shared.installed);
}

void release_protection()
{
    Shared_protection& shared = shared_protection();
    // With two desktops the first release takes the count to 1 and stops. The last one takes it to
    // 0 and goes on only if the protection was installed here.
    if (--shared.desktops > 0 || !shared.installed)
        return;
    // A test may have installed its own protection in the meantime; that one stays.
    if (installed_keyless_record_protection() == shared.installed)
        install_keyless_record_protection(nullptr);
    shared.installed.reset();
}

QString fresh_identity()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Each call makes a new epoch and stream id, so two hellos share neither.
Welcome_message welcome_for(QString const& installation_id, Hello_message const& hello)
{
    Welcome_message welcome;
    welcome.installation_id = installation_id;
    welcome.instance_epoch = fresh_identity();
    welcome.stream_id = fresh_identity();
    welcome.next_mutation_sequence = 1;
    welcome.server_time_ms = QDateTime::currentMSecsSinceEpoch();
    // The highest version of everything offered: always a valid selection from the offer.
    for (auto it = hello.capability_versions.cbegin(); it != hello.capability_versions.cend();
        ++it) {
        // For an empty list max_element returns the end iterator, which must not be dereferenced,
        // so such a capability is left out of the welcome. An offer of 1, 3 and 2 gives 3.
        if (!it.value().isEmpty())
            welcome.capability_versions.insert(
                it.key(), *std::max_element(it.value().cbegin(), it.value().cend()));
    }
    return welcome;
}

} // namespace

// One slot per pairing channel, shared by its decoder and its preparer. It stays empty until a
// decoded request carries a device identity.
struct Pairing_test_desktop::Channel_identity {
    QByteArray public_key;
};

Pairing_test_relay_settings pairing_test_relay_settings(QString const& installation_id)
{
    // Environment, label, route and pre-shared key come from the relay channel support, so a
    // capability built from these settings names the same route and key as a channel built from
    // that support.
    Relay_application_channel_settings const channel =
        testing::relay_test_settings(Relay_role::desktop);
    Pairing_test_relay_settings settings;
    settings.binding.environment = static_cast<Relay_environment>(channel.environment);
    settings.binding.label = channel.binding_label;
    settings.binding.route = channel.route_id;
    // Names under .invalid are reserved and never resolve, so a test that dials one by mistake
    // reaches no real host.
    settings.binding.relay_url =
        QUrl(u"wss://relay.test.invalid/relay/v1/routes/"_s + pairing_base64url(channel.route_id));
    settings.binding.desktop_installation_id = installation_id;
    settings.authority = QUrl(u"https://relay-authority.test.invalid"_s);
    settings.reconnect_secret = QByteArray(32, '\x5a');
    settings.pre_shared_key = testing::relay_test_pre_shared_key();
    settings.locator_port = 47'923;
    return settings;
}

// Empty settings fall back to the test defaults. The listener's id can be set apart from the
// desktop's to stage a mismatch; its fallback reads m_installation_id, which must therefore be
// declared before it.
Pairing_test_desktop::Pairing_test_desktop(Pairing_test_desktop_settings settings)
    : m_installation_id(settings.installation_id.isEmpty() ? testing::desktop_installation_id
                                                           : settings.installation_id)
    , m_storage_root(settings.storage_root)
    , m_tls(settings.tls ? *std::move(settings.tls) : testing::make_tls_test_material())
    , m_listener_installation_id(settings.listener_installation_id.isEmpty()
              ? m_installation_id
              : settings.listener_installation_id)
    , m_plain(settings.plain_websocket)
    , m_listen_address(settings.listen_address)
{
    relay = pairing_test_relay_settings(m_installation_id);
    // Comes before the load, so the ceremony finds a protection for its stored records, and before
    // the early return, since the destructor releases without checking whether the load succeeded.
    hold_protection();
    std::function<std::int64_t()> clock = settings.clock
        ? std::move(settings.clock)
        : std::function<std::int64_t()>([] { return QDateTime::currentMSecsSinceEpoch(); });
    Pairing_error error;
    m_ceremony = Companion_pairing_ceremony::load(
        m_installation_id, m_storage_root, std::move(clock), &error);
    // After a failed load there is no listener and no ceremony, only m_error, so authority() must
    // not be called.
    if (!m_ceremony) {
        m_error = error.message;
        return;
    }

    // Port 0 lets the system choose a free port; port() reports the one chosen.
    m_ready = listen(0);
}

bool Pairing_test_desktop::listen(quint16 port)
{
    Companion_websocket_listener_settings listener;
    listener.installation_id = m_listener_installation_id;
    if (!m_plain)
        listener.tls = testing::listener_tls(m_tls);
    listener.routes = standard_companion_listener_routes();
    m_listener = std::make_unique<Companion_websocket_listener>(std::move(listener));
    // The listener is both sender and context, so replacing it also ends the connection that
    // captures `this`.
    QObject::connect(m_listener.get(), &Companion_websocket_listener::channel_pending,
        m_listener.get(), [this] { accept(); });
    return m_listener->listen(m_listen_address, port, &m_error);
}

bool Pairing_test_desktop::listen_again(std::optional<testing::Tls_test_material> tls)
{
    // Read before the listener goes, as port() gives 0 without one. After stop_listening() the
    // saved port is used instead, so phones find the desktop where it was.
    quint16 const old_port = m_listener ? port() : m_stopped_port;
    // No material means plain WebSocket from now on. New material also changes
    // leaf_certificate_sha256(), so bundles and targets made earlier keep the old pin.
    m_plain = !tls;
    if (tls)
        m_tls = *std::move(tls);
    // The accepted channels hold their sockets; only the server goes.
    m_listener.reset();
    m_ready = listen(old_port);
    return m_ready;
}

void Pairing_test_desktop::stop_listening()
{
    // A second stop returns here and leaves the saved port alone; otherwise it would be
    // overwritten with 0.
    if (!m_listener)
        return;
    m_stopped_port = port();
    m_listener.reset();
}

void Pairing_test_desktop::set_companion_handler(Pairing_test_companion_handler handler)
{
    m_companion_handler = std::move(handler);
}

Pairing_test_desktop::~Pairing_test_desktop()
{
    // The ceremony's peers, and their finish callbacks into this object, go first.
    m_ceremony.reset();
    m_companion_channels.clear();
    m_listener.reset();
    // Comes last, so the protection stays installed until this desktop's ceremony is gone.
    release_protection();
}

// Dereferences the ceremony unchecked, so it is valid only after a successful load.
Companion_pairing_authority& Pairing_test_desktop::authority()
{
    return *m_ceremony->pairing_authority();
}

QByteArray Pairing_test_desktop::leaf_certificate_sha256() const
{
    return m_tls.certificate_sha256();
}

quint16 Pairing_test_desktop::port() const
{
    return m_listener ? m_listener->server_port() : 0;
}

QUrl Pairing_test_desktop::companion_endpoint() const
{
    return m_listener ? m_listener->endpoint_url(u"/companion"_s) : QUrl();
}

QUrl Pairing_test_desktop::pairing_endpoint() const
{
    return m_listener ? m_listener->endpoint_url(u"/pair"_s) : QUrl();
}

Companion_websocket_target Pairing_test_desktop::target(QUrl const& endpoint) const
{
    // The digest is the one in force at this call; a target made before listen_again() does not
    // follow a certificate change.
    Companion_websocket_target target = testing::pinned_target(endpoint, leaf_certificate_sha256());
    target.installation_id = m_installation_id;
    return target;
}

std::optional<Pairing_bundle> Pairing_test_desktop::open_pairing_window(QSet<QString> const& scope,
    std::optional<Locator_capability> locator, Pending_pairing_policy policy, Pairing_error* error)
{
    std::optional<Pairing_window_grant> const grant =
        authority().begin_pairing_window(scope, error, policy);
    if (!grant)
        return std::nullopt;
    Pairing_bundle bundle;
    bundle.installation_id = m_installation_id;
    // Empty while nothing listens, so a bundle meant for a phone has to be made while the desktop
    // is listening. The pairing endpoint is not part of the bundle.
    bundle.companion_endpoint = companion_endpoint();
    bundle.leaf_certificate_sha256 = leaf_certificate_sha256();
    bundle.pairing_secret = grant->pairing_secret;
    bundle.expires_at_ms = grant->expires_at_ms;
    // Secret, expiry and scope come from the grant rather than the arguments, so the bundle states
    // what the authority will hold the phone to.
    bundle.capability_scope = grant->capability_scope;
    bundle.locator = locator;
    return bundle;
}

void Pairing_test_desktop::set_response_preparer(Pairing_test_response_preparer preparer)
{
    m_preparer = std::move(preparer);
}

void Pairing_test_desktop::set_hello_answerer(Pairing_test_hello_answerer answerer)
{
    m_hello_answerer = std::move(answerer);
}

void Pairing_test_desktop::set_continuation_adjuster(
    std::function<void(Pairing_channel_continuation&)> adjuster)
{
    m_adjuster = std::move(adjuster);
}

QByteArray Pairing_test_desktop::joint_response_bytes(Pairing_wire_response response)
{
    // Rejections and scopes without the optional relay carry no joint material and are encoded as
    // they are.
    if (!response.ok || !requests_optional_relay(response.capability_scope))
        return encode_pairing_response(response);
    QByteArray const key = m_device_keys.value(response.credential_id);
    // The key is empty when the id is unknown or the request had no device identity. Activation is
    // then not attempted, and empty bytes tell the caller that there is no answer.
    if (key.isEmpty() || !authority().complete_relay_credential_activation(response.credential_id))
        return {};

    Relay_reconnect_material reconnect;
    reconnect.reconnect_url = QUrl(relay.authority.toString() + u"/reconnect"_s);
    reconnect.reconnect_secret = Pairing_secret_buffer(relay.reconnect_secret);
    Relay_pairing_capability capability;
    capability.binding = relay.binding;
    capability.credential_id = response.credential_id;
    capability.capability_scope = response.capability_scope;
    capability.device_public_key = key;
    capability.pre_shared_key = Pairing_secret_buffer(relay.pre_shared_key);
    // The layers are encoded from the inside out: reconnect material into the capability, the
    // capability into the joint material, and that into the response. Credential id, scope and
    // device key are taken from one place, so the layers agree.
    capability.relay_access = encode_relay_reconnect_material(reconnect);

    Joint_pairing_material material;
    material.version = 1;
    material.device_public_key = key;
    material.endpoint = companion_endpoint();
    material.leaf_certificate_sha256 = leaf_certificate_sha256();
    material.locator = Locator_capability { 1, relay.locator_port };
    material.relay = encode_optional_relay_capability(capability);
    response.optional_relay = std::move(material);
    // Encoding has to precede the wipes, which clear the credential and the relay material it
    // reads.
    QByteArray bytes = encode_pairing_response(response);
    secure_wipe(response.credential);
    secure_wipe(response.optional_relay->relay.material);
    return bytes;
}

bool Pairing_test_desktop::admit_relay_channel(
    std::unique_ptr<Companion_application_channel> channel,
    std::shared_ptr<Relay_invitation const> invitation)
{
    if (!m_ceremony || !invitation)
        return false;
    // A relay channel has no peer address, so the route stands in as the source. It must be read
    // before the invitation is moved into the decoder.
    QString const source = u"relay:"_s + pairing_base64url(invitation->binding.route);
    Pairing_request_decoder decoder =
        relay_pairing_request_decoder(std::move(invitation), m_ceremony->pairing_authority());
    // admit_pairing_channel() returns nothing, so a risen peer count is the sign that the ceremony
    // took the channel.
    int const before = m_ceremony->peer_count();
    admit_pairing_channel(std::move(channel), source, std::move(decoder));
    return m_ceremony->peer_count() > before;
}

bool Pairing_test_desktop::join_relay_route(
    testing::Relay_service_stand_in& stand_in, std::shared_ptr<Relay_invitation const> invitation)
{
    if (!m_ceremony || !invitation)
        return false;
    // Refers into the invitation, so the invitation may be moved away only in the last statement,
    // once the settings and the request are filled.
    Relay_pairing_binding const& binding = invitation->binding;
    Relay_application_channel_settings settings = testing::relay_test_settings(Relay_role::desktop);
    settings.environment = static_cast<std::int32_t>(binding.environment);
    settings.route_id = binding.route;
    settings.binding_label = binding.label;
    settings.peer_installation_id = m_installation_id;
    auto* const socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    auto channel = std::make_unique<Relay_application_channel>(
        socket, std::move(settings), invitation->pre_shared_key.view());
    // Connected before the socket opens, so an early promotion request is not missed.
    QObject::connect(channel.get(), &Relay_application_channel::promotion_requested, &stand_in,
        &testing::Relay_service_stand_in::promote);
    Relay_websocket_request request;
    request.url = binding.relay_url;
    request.route_token = testing::Relay_service_stand_in::route_token();
    request.role = Relay_role::desktop;
    // On failure the reason is in m_error, and the channel is destroyed on return without reaching
    // the ceremony.
    if (!open_relay_websocket(*socket, request, &m_error))
        return false;
    return admit_relay_channel(std::move(channel), std::move(invitation));
}

void Pairing_test_desktop::accept()
{
    // One signal may stand for several waiting channels, so the queue is emptied each time.
    while (m_listener->has_pending_channels()) {
        Accepted_local_channel accepted = m_listener->next_pending_channel();
        if (!accepted.channel)
            continue;
        if (accepted.path == u"/pair"_s) {
            admit_pairing_channel(std::move(accepted.channel), accepted.peer_address.toString(),
                local_pairing_request_decoder(m_ceremony->pairing_authority()));
            continue;
        }
        // The handler becomes the owner of the channel and of its hello; answer_hello() is not
        // connected for it.
        if (m_companion_handler) {
            m_companion_handler(std::move(accepted.channel));
            continue;
        }
        Local_server_application_channel* const raw = accepted.channel.get();
        // Connected before start(), so the first message finds its receiver. The raw pointer holds
        // because m_companion_channels keeps the channel until the destructor, and the connection
        // ends with the channel.
        QObject::connect(raw, &Local_server_application_channel::application_message, raw,
            [this, raw](QByteArray const& message) { answer_hello(raw, message); });
        raw->start();
        m_companion_channels.push_back(std::move(accepted.channel));
    }
}

void Pairing_test_desktop::admit_pairing_channel(
    std::unique_ptr<Companion_application_channel> channel, QString const& source_address,
    Pairing_request_decoder decoder)
{
    // The decoder learns the phone's key; the preparer binds the joint material to it.
    auto const identity = std::make_shared<Channel_identity>();
    Pairing_channel_continuation continuation;
    continuation.request_decoder = [identity, decoder = std::move(decoder)](
                                       QByteArray const& bytes) -> std::optional<Pairing_request> {
        std::optional<Pairing_request> request = decoder(bytes);
        // A request without a device identity leaves the slot empty, and joint_response_bytes()
        // then gives no bytes for a relay scope.
        if (request && request->device_identity)
            identity->public_key = request->device_identity->public_key;
        return request;
    };
    continuation.response_preparer = [this, identity](Pairing_wire_response const& response,
                                         std::function<void(QByteArray)> complete) {
        // Stored before the choice of preparer, so joint_response_bytes() can find the key even
        // when a test's own preparer builds the answer.
        m_device_keys.insert(response.credential_id, identity->public_key);
        if (m_preparer) {
            m_preparer(response, std::move(complete));
            return;
        }
        complete(joint_response_bytes(response));
    };
    // Runs last, so a test can wrap or replace the finished decoder and preparer.
    if (m_adjuster)
        m_adjuster(continuation);
    // Taken before the move empties the unique_ptr. It turns null by itself once the channel is
    // destroyed, so the list never dangles.
    QPointer<Companion_application_channel> const admitted(channel.get());
    bool const taken = m_ceremony->admit(
        std::move(channel), { source_address, {} },
        [this](bool flag) { m_pairing_finishes.append(flag); }, std::move(continuation));
    if (taken)
        m_pairing_channels.append(admitted);
}

std::optional<Pairing_test_hello> Pairing_test_desktop::authenticate_hello(
    QByteArray const& message)
{
    Decode_result const decoded = decode_message(message, Message_size_class::standard);
    // Anything but a hello returns nothing and leaves no entry in m_hellos.
    if (!decoded.message || message_kind(*decoded.message) != Message_kind::hello)
        return std::nullopt;
    Pairing_test_hello entry;
    entry.hello = std::get<Hello_message>(*decoded.message);
    // A hello for another installation never reaches the authority, so it cannot commit a pending
    // credential.
    if (entry.hello.installation_id == m_installation_id) {
        entry.authentication = authority().authenticate_or_commit_pending(
            entry.hello.credential_id, entry.hello.credential);
    } else {
        entry.authentication.error = Pairing_error { Pairing_error_code::authentication_failed,
            u"the hello names another installation"_s, Pairing_error_stage::none };
    }
    // The log keeps a copy with the credential wiped; answer_hello() still passes the returned
    // entry to the answerer and wipes it afterwards.
    Pairing_test_hello recorded = entry;
    secure_wipe(recorded.hello.credential);
    m_hellos.append(std::move(recorded));
    return entry;
}

void Pairing_test_desktop::answer_hello(
    Local_server_application_channel* channel, QByteArray const& message)
{
    std::optional<Pairing_test_hello> authenticated = authenticate_hello(message);
    if (!authenticated) {
        channel->close(u"invalid_protocol_message"_s);
        return;
    }
    Pairing_test_hello& entry = *authenticated;
    bool const accepted = entry.authentication.device.has_value();
    // Only a revoked credential has its own close reason; other failures, a foreign installation
    // among them, close as authentication_failed.
    bool const revoked = entry.authentication.error.code == Pairing_error_code::credential_revoked;
    Welcome_message const welcome = welcome_for(m_installation_id, entry.hello);
    // The answerer is asked only about accepted hellos, and before the wipe below, because it
    // receives the hello with its credential.
    std::optional<Pairing_test_hello_answer> const answer = accepted && m_hello_answerer
        ? std::optional(m_hello_answerer(entry.hello, welcome))
        : std::nullopt;
    secure_wipe(entry.hello.credential);
    if (!accepted) {
        channel->close(revoked ? u"revoked"_s : u"authentication_failed"_s);
        return;
    }
    if (answer) {
        // An empty message in the answer means to close with the given reason; otherwise the
        // test's bytes replace the welcome.
        if (!answer->message.isEmpty())
            channel->send_application_message(answer->message);
        else
            channel->close(answer->close_reason);
        return;
    }
    Protocol_error error;
    QByteArray const bytes = encode_message(Companion_message(welcome), &error);
    if (!bytes.isEmpty())
        channel->send_application_message(bytes);
}

} // namespace corvantic::companion::test
