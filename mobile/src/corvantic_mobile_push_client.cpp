/*
 * Registers this device for background alerts through the desktop and sees to it that old
 * registrations get revoked at the push service. Inputs such as preferences, link changes, answers
 * and timers update flags and then mostly call pump, which looks at the whole state and takes the
 * next step. Registering takes two rounds: a reservation whose revocation secret is saved first,
 * then a configure message with the device token. Retired registrations stay in protected storage
 * until the service confirms their removal. Emitted signals may lead to this object being deleted,
 * hence the QPointer guards after calls that emit.
 */
#include "mobile/src/corvantic_mobile_push_client.h"

#include "companion/base/secure_bytes.h"
#include "companion/storage/protected_profile_record.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QUuid>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Push_action;
using corvantic::companion::Push_configuration;

constexpr std::int64_t maximum_record_bytes = 262'144;
constexpr std::int64_t maximum_plaintext_bytes = 131'072;
constexpr int minute_ms = 60'000;
constexpr int response_timeout_ms = 60'000;
constexpr int revocation_timeout_ms = 15'000;
// A secret is 32 random bytes, which become 43 characters in base64url without padding.
constexpr qsizetype secret_bytes = 32;
// QTimer counts in int milliseconds, so waits are capped at 2,147,483,647 ms, a little under 25
// days.
constexpr std::int64_t maximum_timer_ms = std::numeric_limits<int>::max();
// The largest number of seconds that still fits a timer: 2,147,483 times 1,000 is 2,147,483,000.
constexpr std::int64_t maximum_retry_after_s = 2'147'483;
// Caps the seconds before they are multiplied by 500, which is half their length in milliseconds:
// 4,294,967 times 500 is 2,147,483,500 and still fits an int.
constexpr std::int64_t maximum_refresh_half_s = 4'294'967;
// preserve_unreadable_store builds names from this prefix and suffix and discover_retired_stores
// searches by them. Changing either would leave files set aside earlier unfound, and their
// registrations unrevoked.
constexpr char retired_prefix[] = "push-registrations-retired-";
constexpr char retired_suffix[] = ".bin";

// Binds every push record to its kind; 41 bytes, never to change.
constexpr QByteArrayView record_context("corvantic.companion.push-registrations.v1");
static_assert(record_context.size() == 41);

} // namespace

// The fields are filled by position, so the values must keep the order of the record spec. The
// main store and the retired ones use the same settings and differ only in file name.
corvantic::Protected_profile_record_spec push_registration_record_spec(QByteArray const& file_name)
{
    return corvantic::Protected_profile_record_spec {
        file_name.constData(),
        maximum_record_bytes,
        QStandardPaths::AppLocalDataLocation,
        u"companion"_s,
        "CORVANTIC-PUSH-SECRET",
        maximum_plaintext_bytes,
        L"Corvantic Companion push revocation capabilities",
        -1,
        false,
        false,
    };
}

QByteArrayView push_registration_record_context() noexcept
{
    return record_context;
}

namespace {

corvantic::Protected_profile_record_spec record_spec(QByteArray const& file_name)
{
    return push_registration_record_spec(file_name);
}

QByteArray encoded_secret(QByteArray const& secret)
{
    return secret.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Accepts just the one spelling that encoded_secret produces. A padded text of 44 characters may
// decode to 32 bytes, but encoding them again gives 43 characters, so it is refused. The last
// comparison catches characters outside Latin-1, which the conversion replaces.
std::optional<QByteArray> decoded_secret(QJsonValue const& value)
{
    if (!value.isString())
        return std::nullopt;
    QString const text = value.toString();
    QByteArray const latin = text.toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(
        latin, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != secret_bytes
        || encoded_secret(decoded.decoded) != latin || QString::fromLatin1(latin) != text) {
        corvantic::secure_wipe(decoded.decoded);
        return std::nullopt;
    }
    return std::move(decoded.decoded);
}

QString lower_hex(QByteArray const& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

std::int64_t wall_seconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

using Client = Corvantic_mobile_push_client;

// Reads the main store at once but merely lists the retired ones. A failed load is not final,
// since pump tries again. Without a network manager passed in, the client creates one and owns it
// as a child.
Client::Corvantic_mobile_push_client(QString profile, QNetworkAccessManager* network,
    QObject* parent, corvantic::companion::Push_service_settings service)
    : QObject(parent)
    , m_profile(std::move(profile))
    , m_service(std::move(service))
    , m_network(network ? network : new QNetworkAccessManager(this))
{
    m_store.file_name = main_store_file_name;
    m_retry_timer.setSingleShot(true);
    m_refresh_timer.setSingleShot(true);
    m_response_timer.setSingleShot(true);
    connect(&m_retry_timer, &QTimer::timeout, this, &Client::pump);
    // Marks the configuration as due before pumping; without the flag pump would stop at the
    // status for an existing registration and the expiry would not be extended.
    connect(&m_refresh_timer, &QTimer::timeout, this, [this] {
        m_configuration_due = true;
        pump();
    });
    connect(&m_response_timer, &QTimer::timeout, this, &Client::configuration_send_failed);
    m_clock.start();
    m_store.loaded = load(m_store, false);
    discover_retired_stores();
    // The first pump waits for the event loop, so the creator has time to connect to the signals
    // before any of them is emitted.
    QTimer::singleShot(0, this, &Client::pump);
}

Client::~Corvantic_mobile_push_client()
{
    if (m_revocation_reply) {
        QNetworkReply* const reply = m_revocation_reply;
        // Must come before abort, which emits finished straight away and would call
        // revoke_finished on an object that is being destroyed. The registration is still stored
        // as retiring, so a later start can try again.
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    clear_pending_secret();
}

void Client::clear_pending_secret()
{
    corvantic::secure_wipe(m_pending_secret);
    m_pending_secret.clear();
}

// Reads and checks a whole record before changing the store: entries gather in a local map that is
// moved in at the end, so a failure halfway leaves the store as it was. An absent file counts as a
// successful load of an empty store.
bool Client::load(Store& store, bool retired)
{
    auto const spec = record_spec(store.file_name);
    if (!corvantic::ensure_protected_profile_record_directory(spec, m_profile))
        return false;
    QString const path = corvantic::protected_profile_record_path(spec, m_profile);
    if (path.isEmpty())
        return false;
    // symlink_status looks at the link itself, so a link with a missing target does not pass for
    // an absent record. Errors other than a missing path go on to the read below.
    std::error_code status_error;
    auto const status = std::filesystem::symlink_status(path.toStdString(), status_error);
    if (status.type() == std::filesystem::file_type::not_found
        && (!status_error || status_error == std::errc::no_such_file_or_directory
            || status_error == std::errc::not_a_directory))
        return true;

    std::optional<QByteArray> plaintext =
        corvantic::read_protected_profile_secret(spec, record_context, m_profile);
    if (!plaintext)
        return false;
    QJsonDocument const document = QJsonDocument::fromJson(*plaintext);
    corvantic::secure_wipe(*plaintext);
    plaintext.reset();

    if (!document.isObject())
        return false;
    QJsonObject const root = document.object();
    QJsonValue const version = root.value(u"version"_s);
    QJsonValue const active = root.value(u"active_id"_s);
    QJsonValue const items = root.value(u"registrations"_s);
    // Exactly three keys are allowed, so a record with an extra field is refused instead of losing
    // that field at the next save.
    if (root.size() != 3 || !version.isDouble() || version.toDouble() != 1.0 || !active.isString()
        || !items.isArray() || items.toArray().size() > maximum_registrations)
        return false;
    QString const active_id = active.toString();

    QMap<QString, Registration> collected;
    for (QJsonValue const& item : items.toArray()) {
        if (!item.isObject())
            return false;
        QJsonObject const object = item.toObject();
        if (object.size() != 6)
            return false;
        Registration registration;
        registration.scope = object.value(u"scope"_s).toString();
        if (!corvantic::companion::valid_push_digest(registration.scope))
            return false;
        std::optional<QByteArray> secret = decoded_secret(object.value(u"secret"_s));
        if (!secret)
            return false;
        registration.secret = std::move(*secret);
        registration.id = object.value(u"id"_s).toString();
        if (!corvantic::companion::valid_push_digest(registration.id))
            return false;
        QJsonValue const endpoint = object.value(u"endpoint"_s);
        if (!endpoint.isString())
            return false;
        registration.endpoint = QUrl(endpoint.toString());
        if (!corvantic::companion::valid_push_service_endpoint(registration.endpoint, m_service))
            return false;
        QJsonValue const retiring = object.value(u"retiring"_s);
        if (!retiring.isBool())
            return false;
        registration.retiring = retiring.toBool();
        QJsonValue const expires = object.value(u"expires_at"_s);
        // A missing value or a fraction such as 10.5 yields the fallback of -1 and is refused;
        // zero is accepted.
        registration.expires_at = expires.toInteger(-1);
        if (registration.expires_at < 0 || expires != QJsonValue(qint64(registration.expires_at)))
            return false;
        if (collected.contains(registration.id))
            return false;
        // Together with the check after the loop this holds a store to at most one live
        // registration, the one active_id names. Any other entry must be retiring.
        if (!registration.retiring && registration.id != active_id)
            return false;
        collected.insert(registration.id, std::move(registration));
    }
    if (!active_id.isEmpty()) {
        auto const named = collected.constFind(active_id);
        if (named == collected.cend() || named->retiring)
            return false;
    }
    if (retired) {
        // Nothing in a store that was set aside is in use any more, so even its formerly active
        // registration is marked for revocation.
        for (Registration& registration : collected)
            registration.retiring = true;
        store.active_id.clear();
    } else {
        store.active_id = active_id;
    }
    store.registrations = std::move(collected);
    return true;
}

// Brings the next pump to at most a minute away without delaying an earlier one: a timer with 20
// seconds left is kept, one with five minutes left is restarted at 60 seconds.
void Client::arm_retry_within_a_minute()
{
    if (!m_retry_timer.isActive() || m_retry_timer.remainingTime() > minute_ms)
        m_retry_timer.start(minute_ms);
}

bool Client::save(Store& store)
{
    auto const spec = record_spec(store.file_name);
    // A retired store with nothing left to revoke has its file and keystore key removed. The main
    // store is written even when empty.
    if (store.file_name != m_store.file_name && store.registrations.isEmpty()) {
        bool const removed = corvantic::remove_protected_profile_record(
            spec, m_profile, nullptr, corvantic::Keystore_key_on_removal::remove);
        store.save_pending = !removed;
        if (!removed)
            arm_retry_within_a_minute();
        return removed;
    }

    QJsonArray items;
    for (Registration const& registration : std::as_const(store.registrations)) {
        QByteArray secret = encoded_secret(registration.secret);
        items.append(QJsonObject {
            { u"endpoint"_s, registration.endpoint.toString() },
            { u"expires_at"_s, qint64(registration.expires_at) },
            { u"id"_s, registration.id },
            { u"retiring"_s, registration.retiring },
            { u"scope"_s, registration.scope },
            { u"secret"_s, QString::fromLatin1(secret) },
        });
        corvantic::secure_wipe(secret);
    }
    QByteArray plaintext = QJsonDocument(QJsonObject {
                                             { u"active_id"_s, store.active_id },
                                             { u"registrations"_s, items },
                                             { u"version"_s, 1 },
                                         })
                               .toJson(QJsonDocument::Compact);
    bool const written = corvantic::write_protected_profile_secret_atomically(
        spec, plaintext, record_context, m_profile);
    corvantic::secure_wipe(plaintext);
    // Stays set after a failure, which holds back revocations from this store and makes pump save
    // again before it goes on to configuration.
    store.save_pending = !written;
    if (!written) {
        arm_retry_within_a_minute();
        set_status(u"Background alert settings could not be saved securely. Pending removals "
                   u"will retry."_s);
    }
    return written;
}

// Records the names alone. pump_revocations reads the contents later, so an unreadable file here
// does not hold up the start.
void Client::discover_retired_stores()
{
    QString const path =
        corvantic::protected_profile_record_path(record_spec(m_store.file_name), m_profile);
    if (path.isEmpty())
        return;
    QDir const directory = QFileInfo(path).absoluteDir();
    QStringList const names = directory.entryList(
        { QString::fromLatin1(retired_prefix) + u'*' + QString::fromLatin1(retired_suffix) },
        QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Unsorted);
    for (QString const& name : names) {
        Store retired;
        retired.file_name = name.toLatin1();
        m_retired_stores.insert(retired.file_name, retired);
    }
}

// Moves a record that cannot be read out of the way, so a new registration can begin while the old
// secrets stay on disk for a later attempt. The random UUID keeps names distinct when this happens
// more than once. Memory changes only after the rename has succeeded.
bool Client::preserve_unreadable_store()
{
    auto const spec = record_spec(m_store.file_name);
    if (!corvantic::ensure_protected_profile_record_directory(spec, m_profile))
        return false;
    QString const path = corvantic::protected_profile_record_path(spec, m_profile);
    QFileInfo const info(path);
    if (path.isEmpty() || info.isSymLink() || !info.isFile())
        return false;
    QByteArray const retired_name = QByteArray(retired_prefix)
        + QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + QByteArray(retired_suffix);
    QString const retired_path =
        corvantic::protected_profile_record_path(record_spec(retired_name), m_profile);
    if (retired_path.isEmpty() || !QFile::rename(path, retired_path))
        return false;
    Store retired;
    retired.file_name = retired_name;
    m_retired_stores.insert(retired_name, retired);
    m_store = Store {};
    m_store.file_name = main_store_file_name;
    m_store.loaded = true;
    // The set-aside store takes over the unfinished removal, because loading it marks all its
    // entries as retiring.
    m_retirement_pending = false;
    return true;
}

void Client::set_status(QString const& text)
{
    // The text is kept without the suffix, so that pump can show it again after the set of retired
    // stores has changed without adding the suffix twice.
    m_base_status = text;
    QString const shown = m_retired_stores.isEmpty()
        ? text
        : text + u" Earlier background alert removal is unconfirmed."_s;
    if (shown == m_status)
        return;
    m_status = shown;
    Q_EMIT status_changed(shown);
}

// Can only bring the next pump forward: asking for 60 seconds leaves a timer with 40 seconds left
// alone. Zero and negative values become 1 ms.
void Client::schedule_retry(int ms)
{
    int const delay = ms < 2 ? 1 : ms;
    if (!m_retry_timer.isActive() || delay < m_retry_timer.remainingTime())
        m_retry_timer.start(delay);
}

void Client::set_preferences(QByteArray const& device_token, QString const& environment,
    bool enabled, bool default_enabled, int minimum_minutes, QVariantMap const& session_overrides)
{
    Push_configuration next;
    next.device_token = lower_hex(device_token);
    next.environment = environment;
    next.default_enabled = default_enabled;
    next.minimum_minutes = minimum_minutes;
    for (auto entry = session_overrides.cbegin(); entry != session_overrides.cend(); ++entry)
        next.session_overrides.insert(entry.key(), entry.value().toBool());
    // Repeating the same preferences does nothing, so callers may pass them as often as they like
    // without causing traffic to the desktop.
    if (m_preferences_known && m_enabled == enabled
        && next.device_token == m_preferences.device_token
        && next.environment == m_preferences.environment
        && next.default_enabled == m_preferences.default_enabled
        && next.minimum_minutes == m_preferences.minimum_minutes
        && next.session_overrides == m_preferences.session_overrides)
        return;
    m_preferences = std::move(next);
    m_enabled = enabled;
    m_preferences_known = true;
    m_configuration_due = true;
    // Compared with the generation recorded at sending, this shows whether preferences changed
    // while an answer was on its way.
    ++m_preferences_generation;
    pump();
}

// Can be called at any time and as often as needed. The order matters: storage first, then
// unfinished retirement, then revocations, and last the configuration, so nothing new is
// registered while the old state is unreadable or unsaved.
void Client::pump()
{
    QPointer<Client> const guard(this);
    // With the default off and no session override on there is nothing to alert about, which is
    // treated like being disabled. A single override set to true is enough to keep the
    // registration.
    bool const all_off = !m_preferences.default_enabled
        && std::ranges::none_of(m_preferences.session_overrides, [](bool on) { return on; });

    if (!m_store.loaded) {
        m_store.loaded = load(m_store, false);
        // An unreadable store is set aside only when alerts are wanted and a desktop that offers
        // push is connected. Until then the file stays put, since the next read may work.
        if (!m_store.loaded && !all_off && m_preferences_known && m_enabled && m_link_ready
            && m_push_offered)
            preserve_unreadable_store();
    }
    if (m_store.loaded) {
        // A retirement whose save failed earlier is taken up again before anything else. Otherwise
        // a registration of another authorization scope is retired, because this desktop must not
        // configure it.
        if (m_retirement_pending) {
            if (!retire_current_registration())
                return;
        } else if (!m_store.active_id.isEmpty() && m_link_ready
            && m_store.registrations.value(m_store.active_id).scope != m_authorization_scope) {
            if (!retire_current_registration())
                return;
        }
    }
    // Runs whether or not alerts are enabled or the desktop is connected, because revocations go
    // directly to the push service.
    pump_revocations();
    if (!guard)
        return;

    if (!m_store.loaded) {
        set_status(
            u"Background alerts are unavailable because protected storage could not be read."_s);
        return;
    }
    if (m_store.save_pending && !save(m_store))
        return;
    if (!guard || !m_preferences_known)
        return;
    if (all_off || !m_enabled) {
        if (!retire_current_registration())
            return;
        set_status(m_store.registrations.isEmpty()
                ? u"Background alerts are disabled."_s
                : u"Background alert removal is pending confirmation."_s);
        return;
    }
    if (m_preferences.device_token.isEmpty() || m_preferences.environment.isEmpty()) {
        set_status(u"Background alerts are waiting for Apple push registration."_s);
        return;
    }
    if (!m_link_ready || !corvantic::companion::valid_push_digest(m_authorization_scope)) {
        // Alerts may still arrive while the stored registration has not expired, so the text for
        // the user depends on its expiry as well as on its existence.
        auto const active = m_store.registrations.constFind(m_store.active_id);
        if (m_store.active_id.isEmpty() || active == m_store.registrations.cend()
            || wall_seconds() >= active->expires_at)
            set_status(u"Connect to the paired desktop to enable background alerts."_s);
        else
            set_status(u"Connect to the paired desktop to update background alert settings. "
                       u"Previously registered alerts may still arrive."_s);
        return;
    }
    if (!m_push_offered) {
        set_status(u"This desktop does not offer background push alerts."_s);
        return;
    }
    if (!m_configuration_due) {
        set_status(m_store.registrations.size() == 1
                ? u"Background alerts are registered."_s
                : u"Background alerts are registered; earlier alert removal is still pending."_s);
        return;
    }
    // One request at a time: a waiting reservation is marked by its secret, a waiting configure
    // message by its registration id. Showing the base status again refreshes the note about
    // earlier removals.
    if (!m_pending_secret.isEmpty() || !m_pending_registration_id.isEmpty()) {
        set_status(m_base_status);
        return;
    }
    // Holds requests back after a failure. If one fails at 5,000 ms on the client's clock, the
    // next may go at 65,000, so a pump at 30,000 arms the timer for 35,000 ms.
    std::int64_t const wait = m_next_configuration_ms - now_ms();
    if (wait >= 1) {
        schedule_retry(int(std::min(wait, maximum_timer_ms)));
        return;
    }
    send_configuration();
}

void Client::send_configuration()
{
    Push_configuration configuration = m_preferences;
    configuration.authorization_scope = m_authorization_scope;
    // Without an active registration the first round reserves one. Its answer makes the new id
    // active, and the pump that follows comes back here to send the configure message.
    bool const reservation = m_store.active_id.isEmpty();
    if (!reservation) {
        configuration.action = Push_action::configure;
        configuration.registration_id = m_store.active_id;
    } else {
        // load refuses a record with more entries than this, so going over the limit would save a
        // file that could not be read back.
        if (m_store.registrations.size() >= maximum_registrations) {
            set_status(u"Pending background alert removals must complete before registering "
                       u"again."_s);
            return;
        }
        clear_pending_secret();
        m_pending_secret.resize(secret_bytes);
        QRandomGenerator::system()->generate(m_pending_secret.begin(), m_pending_secret.end());
        configuration = Push_configuration {};
        configuration.action = Push_action::reserve;
        // The desktop receives just the SHA-256 hash of the secret. The secret itself stays here
        // until a revocation has to prove ownership. The reservation carries neither the device
        // token nor the alert preferences.
        configuration.revoke_secret_hash =
            lower_hex(QCryptographicHash::hash(m_pending_secret, QCryptographicHash::Sha256));
        configuration.authorization_scope = m_authorization_scope;
        configuration.environment = m_preferences.environment;
    }
    // Encoding and decoding once locally applies the protocol's own checks before anything is
    // sent. The secret is dropped on failure, or pump would believe a reservation was waiting for
    // an answer.
    if (!corvantic::companion::decode_push_configuration(
            corvantic::companion::encode_push_configuration(configuration))) {
        clear_pending_secret();
        set_status(u"Background alert preferences are invalid."_s);
        return;
    }
    // The pending state and the timer are set before the signal goes out, so an answer given from
    // within a connected slot is already recognised.
    m_pending_registration_id = m_store.active_id;
    m_sent_generation = m_preferences_generation;
    m_response_timer.start(response_timeout_ms);
    QPointer<Client> const guard(this);
    set_status(reservation ? u"Preparing background alert registration with the desktop."_s
                           : u"Registering background alerts with the desktop."_s);
    if (guard)
        Q_EMIT configuration_requested(configuration);
}

void Client::complete_configuration(corvantic::companion::Response_message const& response)
{
    // Taking both markers out first ends the waiting state. A second or late answer then finds
    // nothing pending and is ignored.
    QByteArray secret = std::exchange(m_pending_secret, {});
    QString const pending_id = std::exchange(m_pending_registration_id, {});
    if (secret.isEmpty() && pending_id.isEmpty())
        return;
    m_response_timer.stop();
    bool const reservation = !secret.isEmpty();
    auto wipe_secret = qScopeGuard([&secret] { corvantic::secure_wipe(secret); });

    if (!reservation) {
        // The registration may have been retired while the configure message was on its way; its
        // answer no longer matters and pump decides what comes next.
        auto const named = m_store.registrations.constFind(pending_id);
        if (named == m_store.registrations.cend() || named->retiring
            || pending_id != m_store.active_id) {
            pump();
            return;
        }
    }
    QJsonObject const& result = response.result;
    QUrl const endpoint(result.value(u"revoke_endpoint"_s).toString());
    QJsonValue const expires_value = result.value(u"expires_at"_s);
    std::int64_t const expires_at = expires_value.toInteger(0);
    QString const registration_id = result.value(u"registration_id"_s).toString();

    if (response.ok) {
        // The expiry has to be a whole number in the future, and the endpoint must pass the same
        // check that load applies, or the saved record could not be read again.
        bool accepted = result.value(u"version"_s) == QJsonValue(1)
            && result.value(u"status"_s).toString()
                == (reservation ? u"reserved"_s : u"registered"_s)
            && corvantic::companion::valid_push_service_endpoint(endpoint, m_service)
            && expires_value.isDouble() && expires_value == QJsonValue(qint64(expires_at))
            && expires_at > wall_seconds();
        if (accepted && reservation)
            accepted = corvantic::companion::valid_push_digest(registration_id)
                && !m_store.registrations.contains(registration_id);
        if (accepted && !reservation)
            accepted = registration_id == pending_id
                && endpoint == m_store.registrations.value(pending_id).endpoint;
        if (accepted && reservation) {
            Registration registration;
            registration.id = registration_id;
            registration.scope = m_authorization_scope;
            registration.secret = secret;
            registration.endpoint = endpoint;
            m_store.registrations.insert(registration_id, std::move(registration));
            m_store.active_id = registration_id;
            // The secret must be on disk before pump sends the device token; otherwise a crash in
            // between could leave a registration nobody can revoke. If the save fails, pump saves
            // again before it configures.
            if (save(m_store))
                pump();
            return;
        }
        if (accepted) {
            m_store.registrations[pending_id].expires_at = expires_at;
            if (!save(m_store))
                return;
            // If preferences changed after the message was sent, the answer confirms outdated
            // settings, so the current ones are sent straight away.
            m_configuration_due = m_preferences_generation != m_sent_generation;
            if (m_configuration_due) {
                pump();
                return;
            }
            std::int64_t const remaining = expires_at - wall_seconds();
            // Refreshes after half the remaining lifetime: 3,600 seconds left gives 1,800,000 ms,
            // or 30 minutes. With less than two seconds left it waits one second.
            std::int64_t const delay = remaining < 2
                ? 1'000
                : std::min(std::min(remaining, maximum_refresh_half_s) * 500, maximum_timer_ms);
            m_refresh_timer.start(int(delay));
            set_status(m_store.registrations.size() == 1
                    ? u"Background alerts are registered."_s
                    : u"Background alerts are registered; earlier alert removal is still "
                      u"pending."_s);
            return;
        }
    } else if (!reservation && response.error && response.error->code == u"revoked") {
        m_next_configuration_ms = now_ms() + minute_ms;
        if (!retire_current_registration())
            return;
        arm_retry_within_a_minute();
        set_status(u"Background alert registration expired. It will register again."_s);
        return;
    }

    // Reached by refusals and also by positive answers that failed the checks. The configuration
    // is still due, so the pump after the wait sends it again.
    m_next_configuration_ms = now_ms() + minute_ms;
    arm_retry_within_a_minute();
    QString const code = response.error ? response.error->code : QString();
    if (code == u"account_required")
        set_status(u"Sign in to the desktop account to enable background alerts."_s);
    else if (code == u"environment_mismatch")
        set_status(u"The push service environment does not match this app. Background alerts "
                   u"will retry."_s);
    else
        set_status(u"Background alert registration was not confirmed. It will retry."_s);
}

// Serves the response timeout as well. Clearing both markers means an answer that arrives
// afterwards is ignored by complete_configuration.
void Client::configuration_send_failed()
{
    m_pending_registration_id.clear();
    clear_pending_secret();
    m_response_timer.stop();
    m_configuration_due = true;
    m_next_configuration_ms = now_ms() + minute_ms;
    arm_retry_within_a_minute();
    set_status(u"Background alert registration could not be sent. It will retry."_s);
}

// Marks the active registration as retiring and saves that before telling anyone, so the removal
// survives a restart. With nothing active it just finishes pending saves and pumps revocations. It
// returns false when storage fails or when the object was deleted by a slot.
bool Client::retire_current_registration()
{
    QPointer<Client> const guard(this);
    clear_pending_secret();
    m_response_timer.stop();
    // Set before the steps that can fail and cleared once the save has succeeded; in between, pump
    // sees it and resumes the retirement.
    m_retirement_pending = true;
    if (!m_store.loaded) {
        m_store.loaded = load(m_store, false);
        if (!m_store.loaded) {
            set_status(u"Background alert removal is blocked by unavailable protected storage."_s);
            return false;
        }
    }
    QString const active_id = m_store.active_id;
    QString scope;
    if (!active_id.isEmpty()) {
        Registration& active = m_store.registrations[active_id];
        scope = active.scope;
        active.retiring = true;
        m_store.active_id.clear();
        m_pending_registration_id.clear();
        m_response_timer.stop();
        m_refresh_timer.stop();
        m_store.save_pending = true;
    }
    if (m_store.save_pending && !save(m_store))
        return false;
    if (!guard)
        return false;
    m_retirement_pending = false;
    // The desktop is told directly only if it is connected and the registration belongs to the
    // current scope. The revocation at the push service follows in any case.
    if (!active_id.isEmpty() && scope == m_authorization_scope && m_link_ready && m_push_offered) {
        Push_configuration disable;
        disable.action = Push_action::disable;
        disable.registration_id = active_id;
        disable.minimum_minutes = 10;
        Q_EMIT configuration_requested(disable);
        if (!guard)
            return false;
    }
    pump_revocations();
    return !guard.isNull();
}

bool Client::retire_registration()
{
    QPointer<Client> const guard(this);
    bool const retired = retire_current_registration();
    if (!guard)
        return false;
    // The link is marked down only after the retirement, because the disable message is sent only
    // while the link is ready.
    m_link_ready = false;
    m_pending_registration_id.clear();
    clear_pending_secret();
    m_response_timer.stop();
    m_refresh_timer.stop();
    m_configuration_due = true;
    return retired;
}

bool Client::forget_registration()
{
    QPointer<Client> const guard(this);
    bool const retired = retire_registration();
    // If the record cannot be read, its registrations cannot be marked one by one. Setting the
    // file aside lets pump_revocations keep trying, and false tells the caller that removal is
    // unconfirmed.
    if (guard && !m_store.loaded && !retired) {
        preserve_unreadable_store();
        set_status(u"Background alert removal is unconfirmed because the previous protected "
                   u"record could not be read."_s);
        return false;
    }
    return retired;
}

// Clears away what belongs to another scope: a waiting reservation is dropped and an active
// registration is retired. An empty scope changes nothing. A false result means the old
// registration is not yet retired.
bool Client::prepare_authorization_scope(QString const& scope)
{
    if (scope.isEmpty())
        return true;
    if (scope != m_authorization_scope && !m_pending_secret.isEmpty()) {
        m_link_ready = false;
        m_pending_registration_id.clear();
        clear_pending_secret();
        m_response_timer.stop();
        m_refresh_timer.stop();
        m_configuration_due = true;
    }
    if (!m_store.active_id.isEmpty()
        && m_store.registrations.value(m_store.active_id).scope != scope)
        return retire_registration();
    return true;
}

void Client::authenticated(QString const& authorization_scope, bool push_negotiated)
{
    if (!prepare_authorization_scope(authorization_scope))
        return;
    // Assigned after the old registration has been dealt with, since the retirement compares that
    // registration's scope with the previous value of this member.
    m_authorization_scope = authorization_scope;
    m_push_offered = push_negotiated;
    m_link_ready = true;
    m_configuration_due = true;
    m_pending_registration_id.clear();
    clear_pending_secret();
    m_response_timer.stop();
    // A new connection starts without the wait left over from earlier failures.
    m_next_configuration_ms = 0;
    retry_pending();
}

// Drops unanswered requests but keeps the active registration, which the push service can go on
// using. The configuration is due again for the next connection.
void Client::disconnected()
{
    m_link_ready = false;
    m_pending_registration_id.clear();
    clear_pending_secret();
    m_response_timer.stop();
    m_refresh_timer.stop();
    m_configuration_due = true;
}

// Gives each registration three more revocation attempts. revoke_from_store passes over those that
// have used theirs up, so without this call they would stay pending.
void Client::retry_pending()
{
    for (Registration& registration : m_store.registrations)
        registration.attempts_left = 3;
    for (Store& retired : m_retired_stores) {
        for (Registration& registration : retired.registrations)
            registration.attempts_left = 3;
    }
    pump();
}

// Starts at most one revocation, from the main store first and then from the retired ones;
// revoke_finished leads back here for the next. An unreadable retired store is skipped and tried
// again on a later pump.
void Client::pump_revocations()
{
    if (m_revocation_reply)
        return;
    QPointer<Client> const guard(this);
    if (m_store.loaded && !m_store.save_pending && revoke_from_store(m_store))
        return;
    // By name, not by iterator: a save may emit, and a slot may change the map meanwhile.
    QList<QByteArray> const names = m_retired_stores.keys();
    for (QByteArray const& name : names) {
        auto found = m_retired_stores.find(name);
        if (found == m_retired_stores.end())
            continue;
        if (!found->loaded) {
            found->loaded = load(*found, true);
            if (!found->loaded)
                continue;
        }
        if (found->save_pending || found->registrations.isEmpty()) {
            bool const saved = save(*found);
            if (!guard)
                return;
            // Looked up again because save may have emitted a signal whose slot changed the map,
            // which would leave the earlier iterator invalid.
            found = m_retired_stores.find(name);
            if (!saved || found == m_retired_stores.end())
                continue;
            if (found->registrations.isEmpty()) {
                m_retired_stores.erase(found);
                continue;
            }
        }
        if (revoke_from_store(*found))
            return;
    }
}

// Sends the first retiring registration that is due and has attempts left. For those not yet due,
// the retry timer is set to the soonest. A true result means a request is now running.
bool Client::revoke_from_store(Store& store)
{
    Registration const* chosen = nullptr;
    for (Registration const& registration : std::as_const(store.registrations)) {
        if (!registration.retiring || registration.attempts_left <= 0)
            continue;
        std::int64_t const wait = registration.next_attempt_ms - now_ms();
        if (wait < 1) {
            chosen = &registration;
            break;
        }
        int const delay = int(std::min(wait, maximum_timer_ms));
        if (!m_retry_timer.isActive() || delay < m_retry_timer.remainingTime())
            m_retry_timer.start(delay);
    }
    if (!chosen)
        return false;

    QNetworkRequest request(chosen->endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
    // Redirects are not followed, so the secret in the header goes to the stored endpoint alone. A
    // redirect answer then counts as a failure, as its status is not 204.
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(revocation_timeout_ms);
    QByteArray authorization = "KZR-Push-Revoke " + encoded_secret(chosen->secret);
    request.setRawHeader("Authorization", authorization);
    corvantic::secure_wipe(authorization);
    QByteArray const body = QJsonDocument(QJsonObject {
                                              { u"action"_s, u"revoke"_s },
                                              { u"registration_id"_s, chosen->id },
                                              { u"version"_s, 1 },
                                          })
                                .toJson(QJsonDocument::Compact);

    QNetworkReply* const reply = m_network->post(request, body);
    m_revocation_reply = reply;
    reply->setReadBufferSize(1);
    // The transfer timeout above starts afresh whenever data moves, so this timer limits the whole
    // request. With the reply as its context it ends together with the reply.
    QTimer::singleShot(revocation_timeout_ms, reply, [reply] {
        if (!reply->isFinished())
            reply->abort();
    });
    // The push service answers with an empty body; any byte means it is not the one we trust.
    connect(reply, &QNetworkReply::readyRead, reply, [reply] {
        if (reply->bytesAvailable() > 0 && !reply->isFinished())
            reply->abort();
    });
    // Captures the file name and id instead of pointers, because the store may be changed or gone
    // by the time the answer arrives.
    connect(reply, &QNetworkReply::finished, this,
        [this, file_name = store.file_name, id = chosen->id, reply] {
            revoke_finished(file_name, id, reply);
        });
    return true;
}

void Client::revoke_finished(QByteArray const& file_name, QString const& id, QNetworkReply* reply)
{
    bool const success = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 204
        && reply->error() == QNetworkReply::NoError && reply->bytesAvailable() == 0;
    bool retry_after_parsed = false;
    // A Retry-After given as a date does not parse as a number, and the delay of one minute is
    // used instead.
    std::int64_t const retry_after =
        reply->rawHeader("Retry-After").trimmed().toLongLong(&retry_after_parsed, 10);
    reply->deleteLater();
    if (m_revocation_reply == reply)
        m_revocation_reply = nullptr;

    Store* store = nullptr;
    if (file_name == m_store.file_name) {
        store = &m_store;
    } else {
        auto const found = m_retired_stores.find(file_name);
        if (found != m_retired_stores.end())
            store = &found.value();
    }
    if (!store) {
        pump();
        return;
    }
    auto const registration = store->registrations.find(id);
    if (registration == store->registrations.end() || !registration->retiring) {
        pump();
        return;
    }
    // The secret is given up only after the service has confirmed the removal. If saving fails,
    // the armed timer brings pump back to write the change.
    if (success) {
        corvantic::secure_wipe(registration->secret);
        store->registrations.erase(registration);
        if (save(*store))
            pump();
        return;
    }
    // A Retry-After of 120 gives 120,000 ms, while a missing, zero or negative one gives 60,000.
    // The backoff kept with the registration can lengthen this wait but not shorten it.
    std::int64_t const delay = retry_after_parsed && retry_after > 0
        ? std::min(retry_after, maximum_retry_after_s) * 1'000
        : minute_ms;
    std::int64_t const wait = std::max<std::int64_t>(delay, registration->backoff_ms);
    registration->next_attempt_ms = now_ms() + wait;
    registration->backoff_ms = minute_ms;
    --registration->attempts_left;
    QPointer<Client> const guard(this);
    // Moves on to other registrations that are due, so one that keeps failing does not block the
    // rest.
    pump_revocations();
    if (guard)
        set_status(u"Background alert removal is pending; it has not been confirmed."_s);
}

} // namespace corvantic_mobile
