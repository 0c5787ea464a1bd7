#pragma once

// Pairing records as a desktop and a phone would write them, for the tests and the fuzz seeds.
#include "companion/pairing/pairing_bundle.h"
#include "companion/pairing/pairing_document.h"
#include "companion/pairing/pairing_wire_records.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>
#include <ostream>

namespace corvantic::companion {

// Test failures show a record as its encoding.
inline void PrintTo(Pairing_bundle const& bundle, std::ostream* out)
{
    QByteArray const text = encode_pairing_bundle(bundle);
    *out << (text.isEmpty() ? "<bundle that does not encode>" : text.toStdString());
}

inline void PrintTo(Pairing_wire_request const& request, std::ostream* out)
{
    QByteArray const text = encode_pairing_request(request);
    *out << (text.isEmpty() ? "<request that does not encode>" : text.toStdString());
}

inline void PrintTo(Pairing_wire_response const& response, std::ostream* out)
{
    QByteArray const text = encode_pairing_response(response);
    *out << (text.isEmpty() ? "<response that does not encode>" : text.left(600).toStdString());
}

} // namespace corvantic::companion

namespace corvantic::companion::pairing_samples {

using namespace Qt::Literals::StringLiterals;

// A canonical identity whose last group is `n`.
[[nodiscard]] inline QString identity(int n)
{
    return QStringLiteral("0b6d3f2a-91c4-4e58-a7d3-%1").arg(n, 12, 10, QChar(u'0'));
}

// `count` bytes that start at `first` and count up.
[[nodiscard]] inline QByteArray counting_bytes(qsizetype count, int first)
{
    QByteArray bytes(count, Qt::Uninitialized);
    for (qsizetype i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((first + i) & 0xff);
    return bytes;
}

// Sixteen bytes whose base64url has both "-" and "_", so a standard-alphabet spelling differs.
[[nodiscard]] inline QString pairing_secret()
{
    return pairing_base64url(QByteArray::fromHex("fbff3e0102030405060708090a0b0cfe"));
}

[[nodiscard]] inline QString credential()
{
    return pairing_base64url(counting_bytes(32, 0xe0));
}

// A SHA-256 digest whose base64url has "-" and "_" as well.
[[nodiscard]] inline QByteArray leaf_digest()
{
    return QByteArray::fromHex("fbffbffbff00112233445566778899aabbccddeeff00112233445566778899aa");
}

[[nodiscard]] inline QSet<QString> scope()
{
    return { u"sessions.read"_s, u"terminal.input"_s };
}

[[nodiscard]] inline QSet<QString> joint_scope()
{
    return { u"pairing.device_identity"_s, u"pairing.optional_relay"_s, u"sessions.read"_s };
}

[[nodiscard]] inline Pairing_bundle bundle()
{
    return Pairing_bundle { identity(1), QUrl(u"wss://192.168.1.5:7000/companion"_s), leaf_digest(),
        pairing_secret(), 1'766'340'000'000, scope(), std::nullopt };
}

[[nodiscard]] inline Pairing_bundle bundle_with_locator()
{
    Pairing_bundle bundle = pairing_samples::bundle();
    bundle.locator = Locator_capability { 1, 47'001 };
    return bundle;
}

[[nodiscard]] inline Pairing_bundle joint_bundle()
{
    Pairing_bundle bundle = bundle_with_locator();
    bundle.capability_scope = joint_scope();
    return bundle;
}

[[nodiscard]] inline Pairing_wire_request request()
{
    return Pairing_wire_request { identity(1), pairing_secret(), u"Pixel \"9\" \u2013 Ana\u2019s"_s,
        scope(), 0 };
}

[[nodiscard]] inline Pairing_wire_request joint_request()
{
    Pairing_wire_request request = pairing_samples::request();
    request.capability_scope = joint_scope();
    request.optional_relay_version = 1;
    return request;
}

[[nodiscard]] inline Joint_pairing_material joint_material(qsizetype material_bytes = 47)
{
    return Joint_pairing_material { 1, counting_bytes(32, 0x40),
        QUrl(u"wss://10.0.0.2:443/companion"_s), leaf_digest(), Locator_capability { 1, 47'001 },
        Optional_relay_capability { 1, counting_bytes(material_bytes, 0xf0) } };
}

[[nodiscard]] inline Pairing_wire_response acceptance()
{
    return Pairing_wire_response { true, identity(1), identity(2), credential(), 1'766'340'600'000,
        scope(), QString(), std::nullopt };
}

[[nodiscard]] inline Pairing_wire_response joint_acceptance(qsizetype material_bytes = 47)
{
    Pairing_wire_response response = acceptance();
    response.capability_scope = joint_scope();
    response.optional_relay = joint_material(material_bytes);
    return response;
}

[[nodiscard]] inline Pairing_wire_response rejection()
{
    Pairing_wire_response response;
    response.code = u"pairing_rejected"_s;
    return response;
}

// `count` capability names of 64 characters, all sorting after the samples' names.
[[nodiscard]] inline QSet<QString> filler_names(int count)
{
    QSet<QString> names;
    for (int i = 0; i < count; ++i)
        names.insert(u"z%1"_s.arg(i, 3, 10, QChar(u'0')).leftJustified(64, u'x'));
    return names;
}

// A request of exactly `size` bytes (up to the bound): a long scope and an ASCII label of the
// length that makes up the rest.
[[nodiscard]] inline std::optional<Pairing_wire_request> request_of_size(qsizetype size)
{
    for (int count = 0; count <= 90; ++count) {
        Pairing_wire_request request = pairing_samples::request();
        request.capability_scope.unite(filler_names(count));
        request.device_label = u"L"_s;
        qsizetype const shortest = encode_pairing_request(request).size();
        if (shortest == 0 || shortest > size)
            return std::nullopt;
        qsizetype const label = 1 + size - shortest;
        if (label > 256)
            continue;
        request.device_label = QString(label, u'L');
        if (encode_pairing_request(request).size() == size)
            return request;
    }
    return std::nullopt;
}

// A joint acceptance of exactly `size` bytes (up to the bound): the longest scope that leaves
// room, and relay material of up to 8192 bytes for the rest.
[[nodiscard]] inline std::optional<Pairing_wire_response> joint_acceptance_of_size(qsizetype size)
{
    auto const base64_length = [](qsizetype bytes) { return (4 * bytes + 2) / 3; };
    // Measured with less material, which keeps the document inside the bound.
    constexpr qsizetype measured_bytes = 4'096;
    for (int count = 75; count >= 0; --count) {
        Pairing_wire_response response = joint_acceptance(measured_bytes);
        response.capability_scope.unite(filler_names(count));
        qsizetype const measured = encode_pairing_response(response).size();
        if (measured == 0)
            continue;
        for (qsizetype bytes = 8'192; bytes >= 1; --bytes) {
            qsizetype const predicted =
                measured - base64_length(measured_bytes) + base64_length(bytes);
            if (predicted < size)
                break;
            if (predicted > size)
                continue;
            response.optional_relay->relay.material = counting_bytes(bytes, 0xf0);
            if (encode_pairing_response(response).size() == size)
                return response;
        }
    }
    return std::nullopt;
}

} // namespace corvantic::companion::pairing_samples
