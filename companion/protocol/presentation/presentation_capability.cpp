/*
 * Builds the capability envelope and checks it for the presentation payloads. Encoders go through
 * the plain version check before writing an envelope; decoders compare a received envelope with
 * the negotiated version. Both checks accept one version and report a mismatch with the same
 * error.
 */
#include "companion/protocol/presentation/presentation_capability.h"

#include "companion/protocol/channel_control.h"

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr int spoken_version = 1;

Protocol_error unsupported(QString const& field_path)
{
    return { Protocol_error_code::unknown_capability, field_path,
        QStringLiteral("provider presentation capability version is unsupported") };
}

} // namespace

QJsonObject provider_presentation_capability_envelope(int version)
{
    return { { "name"_L1, "provider_presentation.read"_L1 }, { "version"_L1, version } };
}

Protocol_error check_provider_presentation_capability(
    QJsonValue const& envelope, int negotiated_version, QString const& field_path)
{
    Capability_envelope_header_result const header =
        decode_capability_envelope_header(envelope, field_path);
    if (!header.header)
        return header.error;
    // The size test refuses extra members beside name and version. Agreement with the negotiated
    // version is not enough: an envelope of version 2 under a negotiated 2 is still refused,
    // because 2 is not spoken here.
    bool const supported = envelope.toObject().size() == 2
        && header.header->name == "provider_presentation.read"_L1
        && header.header->version == negotiated_version && negotiated_version == spoken_version;
    if (!supported)
        return unsupported(field_path);
    return {};
}

Protocol_error check_provider_presentation_version(int version, QString const& field_path)
{
    if (version != spoken_version)
        return unsupported(field_path);
    return {};
}

} // namespace corvantic::companion
