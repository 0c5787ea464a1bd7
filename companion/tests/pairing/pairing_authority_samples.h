/*
 * Builds fixed sample records from small numbers, so that equal arguments give equal values in
 * each run. The larger samples are put together from the smaller ones, and their times are offsets
 * from one start time, at which the fixture's clock also starts. Salts and verifiers are plain
 * byte patterns, not computed from a secret.
 */
#pragma once

// Values of the pairing authority's documents, for the tests and the fuzz seeds.
#include "companion/pairing/pairing_authority_records.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace corvantic::companion::authority_samples {

using namespace Qt::StringLiterals;

inline QString const installation_id = u"6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"_s;
inline constexpr std::int64_t start_ms = 1'766'340'000'000;

// A canonical credential id whose last group is `n`.
inline QString credential_id(int n)
{
    // The number is padded to twelve decimal digits: 3 gives a last group of 000000000003.
    return u"7c0e5a1d-2b3f-4c6d-9e8f-%1"_s.arg(n, 12, 10, QChar(u'0'));
}

inline QByteArray bytes_of(qsizetype size, int first)
{
    QByteArray bytes(size, '\0');
    // Steps by 29 and wraps at 256: a first value of 250 gives 250, 23, 52. As 29 is odd, no value
    // comes back within 256 bytes.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((first + i * 29) & 0xff);
    return bytes;
}

inline QSet<QString> local_scope()
{
    return { u"pairing.device_identity"_s, u"sessions.read"_s };
}

inline QSet<QString> relay_scope()
{
    return { u"pairing.device_identity"_s, u"pairing.optional_relay"_s, u"sessions.read"_s };
}

inline Stored_device_credential device(int n, bool revoked = false)
{
    Stored_device_credential device;
    device.record.credential_id = credential_id(n);
    device.record.device_label = u"Phone %1 – Ünïcode"_s.arg(n);
    device.record.capability_scope = local_scope();
    device.record.paired_at_ms = start_ms + n;
    device.record.revoked = revoked;
    device.salt = bytes_of(16, n);
    // The offset keeps the verifier apart from the salt: device(1) has a salt that starts at 1 and
    // a verifier that starts at 101.
    device.verifier = bytes_of(32, n + 100);
    return device;
}

inline Pairing_window window()
{
    Pairing_window window;
    window.expires_at_ms = start_ms + 300'000;
    window.salt = bytes_of(16, 7);
    window.verifier = bytes_of(32, 9);
    window.capability_scope = local_scope();
    // Equals the sum of the failures by source below, 2 + 1.
    window.global_failures = 3;
    window.source_failures = { { u"192.0.2.10"_s, 2 }, { u"relay:fn5-"_s, 1 } };
    return window;
}

inline Pending_device_credential pending(int n)
{
    Stored_device_credential const stored = device(n);
    // Filled in by position, so the order must match the members of the type.
    return { stored.record, stored.salt, stored.verifier, start_ms + 300'000 };
}

// A window and three devices, one revoked.
inline Pairing_authority_state state_with_window()
{
    Pairing_authority_state state;
    state.window = window();
    state.devices = { device(1), device(2, true), device(3) };
    return state;
}

// A pending credential and no devices.
inline Pairing_authority_state state_with_pending()
{
    Pairing_authority_state state;
    state.pending = pending(9);
    return state;
}

inline Device_replacement replacement(bool submitted = false)
{
    Pending_device_credential const credential = pending(11);
    // Number 11 takes the place of number 1, which state_with_window() holds as a device.
    return { credential.record, credential.salt, credential.verifier, credential.expires_at_ms,
        credential_id(1), submitted };
}

inline Paired_device_identity identity(int n = 1)
{
    return { bytes_of(32, n * 3), Paired_device_carrier::local };
}

inline QJsonObject names()
{
    return {
        { u"credential:"_s + credential_id(3),
            QJsonObject { { u"credential_ids"_s, QJsonArray { credential_id(3) } },
                { u"display_name"_s, u"Work phone"_s } } },
        { u"key:AAAA"_s,
            QJsonObject {
                { u"credential_ids"_s, QJsonArray { credential_id(1), credential_id(4) } },
                { u"display_name"_s, u"Ada’s phone"_s } } },
    };
}

} // namespace corvantic::companion::authority_samples
