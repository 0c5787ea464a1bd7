/*
 * Gives gtest output for the pairing enums, collects what one pairing client signals, and builds
 * the bundle and scopes that a phone test begins with. A Pairing_client_record has to be attached
 * before its client starts, because signals sent earlier are lost. From then on its lambdas fill
 * the public lists while the event loop turns, and wait_for_end() turns that loop until a success
 * or a failure is counted. The test then reads the lists directly.
 */
#pragma once

// What a phone pairing client reported during a test, and the records a phone test starts from.
#include "companion/pairing/companion_pairing_client.h"
#include "companion/pairing/pairing_bundle.h"
#include "companion/pairing/pairing_document.h"
#include "companion/tests/channels/channel_test_support.h"

#include <QByteArray>
#include <QDateTime>
#include <QMetaEnum>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <ostream>

namespace corvantic::companion {

// gtest finds PrintTo by argument-dependent lookup, so these overloads must stay in the namespace
// that holds the enums. In the testing namespace below they would not be picked up.
inline void PrintTo(Companion_pairing_client::Error_code code, std::ostream* out)
{
    *out << QMetaEnum::fromType<Companion_pairing_client::Error_code>().valueToKey(
        static_cast<int>(code));
}

inline void PrintTo(Companion_pairing_client::Failure_stage stage, std::ostream* out)
{
    *out << companion_pairing_failure_stage_name(stage).toStdString();
}

inline void PrintTo(Pairing_terminal_outcome outcome, std::ostream* out)
{
    *out << static_cast<int>(outcome);
}

} // namespace corvantic::companion

namespace corvantic::companion::testing {

using namespace Qt::Literals::StringLiterals;

// The phone's client id for the desktop in the tests.
inline QString const phone_client_id = u"5a0c7d1e-2b3f-4c6d-8e9f-0a1b2c3d4e5f"_s;

[[nodiscard]] inline qint64 wall_clock_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

struct Pairing_failure {
    Companion_pairing_client::Error_code code {};
    Companion_pairing_client::Failure_stage stage {};
    QString detail;
    QString target_address;
    quint16 target_port = 0;
};

// Everything one client signalled, in order.
class Pairing_client_record {
public:
    // The lambdas capture this record, but the connections end with the client, which is their
    // context object. The record must therefore stay alive and at the same address for as long as
    // the client can signal.
    explicit Pairing_client_record(Companion_pairing_client& client)
    {
        QObject::connect(&client, &Companion_pairing_client::milestone_reached, &client,
            [this](QString const& stage, QString const& cause) {
                milestones << stage + u'/' + cause;
            });
        QObject::connect(
            &client, &Companion_pairing_client::succeeded, &client, [this] { ++successes; });
        QObject::connect(&client, &Companion_pairing_client::failed, &client,
            [this](Companion_pairing_client::Error_code code,
                Companion_pairing_client::Failure_stage stage, QString const& detail,
                QString const& address,
                quint16 port) { failures.append({ code, stage, detail, address, port }); });
    }

    // Both ends are counted rather than flagged, so a test can still see that a client reported
    // two of them.
    [[nodiscard]] bool ended() const { return successes + failures.size() > 0; }
    [[nodiscard]] bool wait_for_end() const
    {
        return run_until([this] { return ended(); });
    }

    QStringList milestones; // "stage/cause"
    int successes = 0;
    QList<Pairing_failure> failures;
};

// A bundle of the test desktop for a listener at `endpoint` ("/companion") with that pin.
[[nodiscard]] inline Pairing_bundle phone_test_bundle(QUrl const& endpoint, QByteArray const& pin,
    QSet<QString> scope = { u"pairing.device_identity"_s, u"sessions.read"_s })
{
    Pairing_bundle bundle;
    bundle.installation_id = desktop_installation_id;
    bundle.companion_endpoint = endpoint;
    bundle.leaf_certificate_sha256 = pin;
    bundle.pairing_secret =
        pairing_base64url(QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0"));
    // Counted from the moment the bundle is built: it expires two minutes later, so build it
    // shortly before use.
    bundle.expires_at_ms = wall_clock_ms() + 120'000;
    bundle.capability_scope = std::move(scope);
    return bundle;
}

[[nodiscard]] inline QSet<QString> phone_test_joint_scope()
{
    return { u"pairing.device_identity"_s, u"pairing.optional_relay"_s, u"sessions.read"_s };
}

} // namespace corvantic::companion::testing
