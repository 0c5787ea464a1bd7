/*
 * Runs a TLS websocket listener that replies to each decoded hello with the answer chosen at
 * construction. The listener's signal leads to accept(), which takes ownership of the waiting
 * channels and wires their messages to answer(). That stores the hello and sends a welcome, a
 * notice or nothing. All notices come from one builder that starts from a correct notice and
 * changes at most one field. Call listen() before port(), and keep an event loop running, since
 * the work happens in signal handlers.
 */
#include "locator_probe_desktop.h"

#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"

#include <QUuid>

#include <utility>

namespace corvantic::companion::test {

namespace {

using namespace Qt::Literals::StringLiterals;

QString fresh_identity()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

Companion_websocket_listener_settings listener_settings(
    QSslConfiguration tls, QString installation_id)
{
    Companion_websocket_listener_settings settings;
    settings.installation_id = std::move(installation_id);
    settings.tls = std::move(tls);
    settings.routes = standard_companion_listener_routes();
    return settings;
}

Welcome_message welcome_for(QString const& installation_id)
{
    Welcome_message welcome;
    welcome.installation_id = installation_id;
    welcome.instance_epoch = fresh_identity();
    welcome.stream_id = fresh_identity();
    welcome.next_mutation_sequence = 1;
    welcome.server_time_ms = 1;
    welcome.capability_versions = { { u"connection.ownership"_s, 1 } };
    return welcome;
}

// The notice a desktop sends for `hello`, spoiled as `answer` asks.
Response_message notice_for(
    Hello_message const& hello, QString const& installation_id, Probe_answer answer)
{
    // The notice starts out correct: it quotes the hello's credential and attempt, or a default
    // attempt when the hello has none. Each check below changes one field for its own answer.
    Connection_notice notice { installation_id, hello.credential_id, fresh_identity(),
        hello.connection_attempt.value_or(Connection_attempt {}), Connection_notice_kind::probed };
    if (answer == Probe_answer::displaced_notice)
        notice.kind = Connection_notice_kind::displaced;
    if (answer == Probe_answer::connect_intent_notice)
        notice.attempt.intent = Connection_intent::connect;
    if (answer == Probe_answer::other_attempt_notice)
        notice.attempt.attempt_id = fresh_identity();
    if (answer == Probe_answer::other_installation_notice)
        notice.installation_id = fresh_identity();
    // Built last so that the changed field is included, and with the key of the hello's own
    // credential whichever answer was asked for.
    return make_connection_notice(notice, connection_notice_key(hello.credential));
}

} // namespace

Response_message probed_notice_for(Hello_message const& hello, QString const& installation_id)
{
    return notice_for(hello, installation_id, Probe_answer::probed_notice);
}

// installation_id is copied into m_installation_id before it is moved into the listener settings.
// The members are declared in that order, so the move comes last.
Locator_probe_desktop::Locator_probe_desktop(
    QSslConfiguration tls, QString installation_id, Probe_answer answer)
    : m_installation_id(installation_id)
    , m_answer(answer)
    , m_listener(listener_settings(std::move(tls), std::move(installation_id)))
{
    QObject::connect(
        &m_listener, &Companion_websocket_listener::channel_pending, [this] { accept(); });
}

Locator_probe_desktop::~Locator_probe_desktop() = default;

bool Locator_probe_desktop::listen(QHostAddress const& address, QString* error)
{
    return m_listener.listen(address, 0, error);
}

std::uint16_t Locator_probe_desktop::port() const
{
    return m_listener.server_port();
}

void Locator_probe_desktop::accept()
{
    while (m_listener.has_pending_channels()) {
        std::unique_ptr<Local_server_application_channel> channel =
            m_listener.next_pending_channel().channel;
        if (!channel)
            continue;
        // The lambda needs a plain pointer because ownership moves into m_channels below. It stays
        // valid as the vector grows, since only the unique_ptr moves.
        Local_server_application_channel* const raw = channel.get();
        QObject::connect(raw, &Local_server_application_channel::application_message,
            [this, raw](QByteArray const& message) { answer(raw, message); });
        // Started after the connect, so that no early message is missed.
        raw->start();
        m_channels.push_back(std::move(channel));
    }
}

void Locator_probe_desktop::answer(
    Local_server_application_channel* channel, QByteArray const& message)
{
    Decode_result const decoded = decode_message(message, Message_size_class::standard);
    if (!decoded.message || message_kind(*decoded.message) != Message_kind::hello)
        return;
    Hello_message const& hello = std::get<Hello_message>(*decoded.message);
    // Stored before the silence check, so hellos() also shows those that got no reply.
    m_hellos.append(hello);
    if (m_answer == Probe_answer::silence)
        return;
    Companion_message const reply = m_answer == Probe_answer::welcome
        ? Companion_message(welcome_for(m_installation_id))
        : Companion_message(notice_for(hello, m_installation_id, m_answer));
    Protocol_error error;
    QByteArray const bytes = encode_message(reply, &error);
    if (!bytes.isEmpty())
        channel->send_application_message(bytes);
}

} // namespace corvantic::companion::test
