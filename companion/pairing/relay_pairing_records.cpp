/*
 * Turns relay pairing data into size-limited binary records and back: the invitation text, the
 * signed request answering it, the stored capability and the two kinds of relay access it can
 * carry. Encoders validate first and answer a refusal with empty bytes or material; decoders read
 * fields in exactly the order they were written and test the outcome before returning it. The
 * binding is a block shared by invitation and capability. A request is tied to its invitation by a
 * digest of the re-encoded invitation text. The functions share no mutable state, and the current
 * time comes from the caller in milliseconds.
 */
#include "companion/pairing/relay_pairing_records.h"

#include "companion/base/secure_bytes.h"
#include "companion/protocol/protocol_basics.h"

#include <QCryptographicHash>

#include <algorithm>
#include <limits>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// For the text this includes the 16-byte prefix, so it is the tighter bound: a record of 1734
// bytes gives 16 + 2312 = 2328 characters and fits, one of 1735 bytes gives 16 + 2314 = 2330 and
// does not.
constexpr qsizetype maximum_invitation_bytes = 2329; // the record and the text alike
constexpr qsizetype maximum_record_bytes = 8192;
constexpr qsizetype maximum_assertion_bytes = 4096;
constexpr qsizetype maximum_label_bytes = 1024;
constexpr qsizetype maximum_authority_url_bytes = 2048;
constexpr qsizetype key_bytes = 32;
constexpr qsizetype pairing_secret_bytes = 16;
// Longest time a decoded rendezvous stays usable, counted from its decoding, however late it
// expires.
constexpr std::int64_t maximum_usable_ms = 300'000;
constexpr std::uint64_t invitation_version = 1;
constexpr std::uint64_t invitation_end_mark = 1;
constexpr std::uint64_t rendezvous_version = 1;
// Differs from rendezvous_version because both kinds of record begin with their version: neither
// decoder accepts a record of the other kind.
constexpr std::uint64_t reconnect_version = 2;
constexpr std::uint64_t top_bit = std::uint64_t { 1 } << 63;

constexpr QByteArrayView invitation_prefix = "corvantic-relay:";
// This and the handshake name are written into every binding and compared on reading, so changing
// either makes existing invitations and stored capabilities unreadable.
constexpr QByteArrayView relay_contract = "relay-contract/v1";
constexpr QByteArrayView relay_handshake = "Noise_NNpsk0_25519_ChaChaPoly_SHA256";
constexpr QByteArrayView capability_magic = "optional_relay_pairing/v1";
// These strings are part of the encoded formats. The lengths count the bytes before the
// terminating zero, and a change to the prefix length also shifts how large an invitation record
// may be.
static_assert(invitation_prefix.size() == 16 && relay_contract.size() == 17
    && relay_handshake.size() == 36 && capability_magic.size() == 25);

// An invitation's scope must hold both this name and the next; a stored capability needs only the
// next one.
QString const device_identity_name = u"pairing.device_identity"_s;
QString const optional_relay_name = u"pairing.optional_relay"_s;
QString const route_path_prefix = u"/relay/v1/routes/"_s;
QString const reconnect_path = u"/reconnect"_s;

constexpr auto unpadded_base64url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
// Without the abort option Qt skips invalid characters, and damaged text would decode to other
// bytes instead of failing.
constexpr auto strict_base64url =
    QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors;

// An empty scope is refused, so a record that grants nothing cannot be encoded.
bool is_valid_scope(QSet<QString> const& scope)
{
    if (scope.isEmpty())
        return false;
    for (QString const& name : scope) {
        if (!is_valid_capability_name(name))
            return false;
    }
    return true;
}

// Characters of unpadded base64 for `bytes` bytes.
qsizetype unpadded_base64_length(qsizetype bytes)
{
    // One leftover byte takes two characters and two take three: 32 bytes are 10 full groups and 2
    // bytes, so 40 + 3 = 43 characters.
    qsizetype const rest = bytes % 3;
    return bytes / 3 * 4 + (rest == 0 ? 0 : rest + 1);
}

// The bytes of the strict base64url spelling `text`; nothing for any invalid character.
std::optional<QByteArray> decode_strict_base64url(QByteArrayView text)
{
    // A copy of its own, passed on as an lvalue so that Qt decodes into a second buffer; this one
    // can then be wiped without touching the caller's text.
    QByteArray input = text.toByteArray();
    auto decoded = QByteArray::fromBase64Encoding(input, strict_base64url);
    secure_wipe(input);
    if (!decoded) {
        // A failed decoding may still have produced bytes, which can be part of a secret.
        secure_wipe(decoded.decoded);
        return std::nullopt;
    }
    return std::move(decoded.decoded);
}

// A u64 of a signed time; a set top bit fails the reader.
std::int64_t read_time(Relay_record_reader& reader)
{
    std::uint64_t const value = reader.read_u64();
    // A value from 2^63 up would turn negative in the cast. The reader is failed as well because
    // the returned 0 does not by itself tell the caller of an error.
    if (value & top_bit) {
        reader.fail();
        return 0;
    }
    return static_cast<std::int64_t>(value);
}

// Refuses whatever could make two URLs for one endpoint differ or carry extra data: user info,
// query, fragment and ports other than 443. Port -1 means that none was written. The path is left
// to the callers.
bool is_plain_web_url(QUrl const& url, QStringView scheme)
{
    return url.isValid() && url.scheme() == scheme && !url.host(QUrl::FullyDecoded).isEmpty()
        && url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment()
        && (url.port() == -1 || url.port() == 443);
}

// The URL of a text in its one fully encoded spelling; an invalid URL otherwise.
QUrl read_strict_url(QString const& text)
{
    // QUrl normalises while parsing, for instance an upper-case host to lower case. Comparing with
    // the original text refuses such spellings, so a URL that was read is written back byte for
    // byte.
    QUrl const url(text, QUrl::StrictMode);
    if (!url.isValid() || url.toString(QUrl::FullyEncoded) != text)
        return {};
    return url;
}

// Stricter than is_valid_scope: an invitation must offer the relay and also the device identity,
// which both request functions demand.
bool is_valid_invitation_scope(QSet<QString> const& scope)
{
    return is_valid_scope(scope) && scope.contains(optional_relay_name)
        && scope.contains(device_identity_name);
}

// The secret is text that spells 16 bytes. Its Latin-1 form is what goes into the record, so it
// must convert back without loss.
bool is_valid_pairing_secret(QString const& secret)
{
    QByteArray latin1 = secret.toLatin1();
    // A character outside Latin-1 would turn into "?" and could still look canonical.
    bool const valid = QString::fromLatin1(latin1) == secret
        && is_canonical_base64url_of(latin1, pairing_secret_bytes);
    secure_wipe(latin1);
    return valid;
}

// SHA-256 over the whole text, prefix included, so a change to any encoded field gives another
// digest. It is empty when the invitation cannot be encoded, which both callers treat as a
// refusal.
QByteArray invitation_digest(Relay_invitation const& invitation)
{
    Pairing_secret_buffer const text = encode_relay_invitation(invitation);
    if (text.empty())
        return {};
    return QCryptographicHash::hash(text.view(), QCryptographicHash::Sha256);
}

} // namespace

// The pairing secret is a plain QString and has to be wiped explicitly. This also covers a
// half-read invitation that decode_relay_invitation abandons.
Relay_invitation::~Relay_invitation()
{
    secure_wipe(pairing_secret);
}

// Checks the form only: three non-empty base64url words joined by two dots. Nothing is decoded and
// no signature is verified.
bool has_valid_relay_assertion_form(QByteArrayView assertion)
{
    if (assertion.isEmpty() || assertion.size() > maximum_assertion_bytes)
        return false;
    int dots = 0;
    // Starting as if after a dot makes a leading dot fail like a doubled one: ".b.c" and "a..c"
    // stop in the loop, while "a.b." has two dots and fails at the final test.
    char previous = '.';
    for (char const c : assertion) {
        bool const word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || c == '_' || c == '-';
        if (c == '.') {
            if (previous == '.')
                return false;
            ++dots;
        } else if (!word) {
            return false;
        }
        previous = c;
    }
    return dots == 2 && previous != '.';
}

// Every binding that is encoded or decoded passes through here, so both directions keep the same
// rules.
bool is_valid_relay_pairing_binding(Relay_pairing_binding const& binding)
{
    if (!is_valid_relay_environment(binding.environment))
        return false;
    // The limit applies to UTF-8 bytes, not characters: a label of two-byte letters may have at
    // most 512 of them.
    QByteArray const label = binding.label.toUtf8();
    if (label.isEmpty() || binding.label.contains(QChar(u'\0'))
        || label.size() > maximum_label_bytes)
        return false;
    if (binding.route.size() != key_bytes
        || !is_canonical_identity(binding.desktop_installation_id))
        return false;
    // The route is held twice, as 32 bytes and as the last 43 characters of the URL path.
    // Demanding the exact path keeps the two from naming different routes.
    return is_plain_web_url(binding.relay_url, u"wss")
        && binding.relay_url.path(QUrl::FullyEncoded)
        == route_path_prefix + QString::fromLatin1(binding.route.toBase64(unpadded_base64url));
}

// Does not validate; callers check the binding first. The field order is the format and must match
// read_relay_pairing_binding.
void write_relay_pairing_binding(Relay_record_writer& writer, Relay_pairing_binding const& binding)
{
    writer.write_u64(static_cast<std::uint32_t>(binding.environment));
    writer.write_text(binding.label);
    writer.write_text(binding.relay_url.toString(QUrl::FullyEncoded));
    writer.write_bytes(binding.route);
    writer.write_text(binding.desktop_installation_id);
    writer.write_bytes(relay_contract);
    writer.write_bytes(relay_handshake);
}

// Returns an empty binding and fails the reader on any error, so a caller may go on reading and
// ask the reader at the end.
Relay_pairing_binding read_relay_pairing_binding(Relay_record_reader& reader)
{
    Relay_pairing_binding binding;
    std::uint64_t const environment = reader.read_u64();
    binding.label = reader.read_text();
    QString const url = reader.read_text();
    binding.route = reader.read_bytes().toByteArray();
    binding.desktop_installation_id = reader.read_text();
    // If the first constant differs the second is not read. The reader is then out of step, which
    // does no harm because it is failed right below.
    bool const constants =
        reader.read_bytes() == relay_contract && reader.read_bytes() == relay_handshake;
    // The range is tested before the cast, since narrowing could produce a valid value: 4294967297
    // becomes 1 in 32 bits.
    if (reader.failed() || !constants
        || environment > std::uint64_t(std::numeric_limits<std::int32_t>::max())) {
        reader.fail();
        return {};
    }
    binding.environment = static_cast<Relay_environment>(environment);
    binding.relay_url = read_strict_url(url);
    if (!is_valid_relay_pairing_binding(binding)) {
        reader.fail();
        return {};
    }
    return binding;
}

// Any path is accepted here. Reconnect URLs pass this check too, so the length limit also covers
// their "/reconnect" ending.
bool is_valid_relay_authority_url(QUrl const& url)
{
    return is_plain_web_url(url, u"https")
        && url.toString(QUrl::FullyEncoded).size() <= maximum_authority_url_bytes;
}

// Looks at the prefix only; a match does not mean that decode_relay_invitation will accept the
// text.
bool is_relay_invitation(QByteArrayView text)
{
    return text.startsWith(invitation_prefix);
}

// Refuses at the first broken rule, so the order of the checks decides which code is reported.
// `error` may be null; otherwise it gets the assertion length even on refusal, and the encoded
// length once the record has been built.
Pairing_secret_buffer encode_relay_invitation(
    Relay_invitation const& invitation, relay_invitation_error_t* error)
{
    relay_invitation_error_t report;
    report.assertion_length = invitation.rendezvous.assertion.size();
    auto const refuse = [&](std::int32_t code) {
        report.code = code;
        if (error)
            *error = report;
        return Pairing_secret_buffer();
    };
    if (error)
        *error = report;
    if (!is_valid_relay_pairing_binding(invitation.binding))
        return refuse(relay_invitation_error_t::invalid_binding);
    if (!is_valid_invitation_scope(invitation.capability_scope))
        return refuse(relay_invitation_error_t::invalid_capability_scope);
    if (!is_valid_pairing_secret(invitation.pairing_secret))
        return refuse(relay_invitation_error_t::invalid_pairing_secret);
    if (invitation.expires_at_ms < 1)
        return refuse(relay_invitation_error_t::invalid_expiry);
    if (!has_valid_relay_assertion_form(invitation.rendezvous.assertion.view())
        || invitation.rendezvous.expires_at_ms < 1)
        return refuse(relay_invitation_error_t::invalid_rendezvous);
    if (invitation.pre_shared_key.size() != key_bytes)
        return refuse(relay_invitation_error_t::invalid_pre_shared_key);
    // Equal times are allowed: the invitation must last at least as long as the rendezvous inside
    // it.
    if (invitation.expires_at_ms < invitation.rendezvous.expires_at_ms)
        return refuse(relay_invitation_error_t::expires_before_rendezvous);

    // The order of writes from here on is the wire format, and decode_relay_invitation reads in
    // the same order. Changing it also changes the digest that requests are bound to.
    Relay_record_writer record(maximum_invitation_bytes);
    record.write_u64(invitation_version);
    write_relay_pairing_binding(record, invitation.binding);
    QByteArray secret = invitation.pairing_secret.toLatin1();
    record.write_bytes(secret);
    secure_wipe(secret);
    record.write_u64(static_cast<std::uint64_t>(invitation.expires_at_ms));
    record.write_scope(invitation.capability_scope);
    record.write_u64(rendezvous_version);
    record.write_u64(static_cast<std::uint64_t>(invitation.rendezvous.expires_at_ms));
    record.write_bytes(invitation.rendezvous.assertion.view());
    record.write_bytes(invitation.pre_shared_key.view());
    record.write_u64(invitation_end_mark);
    // Computed before the failure test so that the caller learns the length also when the record
    // is too large.
    report.encoded_length = invitation_prefix.size() + unpadded_base64_length(record.needed());
    if (record.failed())
        return refuse(relay_invitation_error_t::record_too_large);
    if (report.encoded_length > maximum_invitation_bytes)
        return refuse(relay_invitation_error_t::text_too_long);

    Secure_bytes const raw(record.record().toByteArray());
    Secure_bytes encoded(raw.bytes().toBase64(unpadded_base64url));
    Secure_bytes text(invitation_prefix.toByteArray() + encoded.bytes());
    if (error)
        *error = report;
    return Pairing_secret_buffer(text.bytes());
}

// Accepts only text that is current at `now` and identical to what the encoder would write. Size
// and prefix are tested first, which bounds the work spent on arbitrary scanned text.
std::optional<Relay_invitation> decode_relay_invitation(QByteArrayView text, qint64 now)
{
    if (now < 0 || text.size() > maximum_invitation_bytes || !is_relay_invitation(text))
        return std::nullopt;
    std::optional<QByteArray> decoded =
        decode_strict_base64url(text.sliced(invitation_prefix.size()));
    if (!decoded)
        return std::nullopt;
    Secure_bytes record(std::move(*decoded));
    if (record.bytes().isEmpty())
        return std::nullopt;

    // The reader works on a view of `record`, which therefore has to outlive it.
    Relay_record_reader reader(record.bytes());
    Relay_invitation invitation;
    if (reader.read_u64() != invitation_version)
        return std::nullopt;
    invitation.binding = read_relay_pairing_binding(reader);
    invitation.pairing_secret = QString::fromLatin1(reader.read_bytes());
    invitation.expires_at_ms = read_time(reader);
    invitation.capability_scope = reader.read_scope();
    // The result is kept rather than acted upon, so that reading continues in order and one test
    // below covers all the fields.
    bool const rendezvous_version_read = reader.read_u64() == rendezvous_version;
    invitation.rendezvous.expires_at_ms = read_time(reader);
    invitation.rendezvous.assertion = Pairing_secret_buffer(reader.read_bytes());
    invitation.pre_shared_key = Pairing_secret_buffer(reader.read_bytes());
    bool const end_mark_read = reader.read_u64() == invitation_end_mark;
    // An expiry equal to `now` already counts as expired, for the invitation and the rendezvous
    // alike.
    if (!reader.finished() || !rendezvous_version_read || !end_mark_read
        || invitation.expires_at_ms <= now
        || !has_valid_relay_assertion_form(invitation.rendezvous.assertion.view())
        || invitation.rendezvous.expires_at_ms < 1 || invitation.rendezvous.expires_at_ms <= now)
        return std::nullopt;

    // Only the encoder's own spelling is an invitation, so every encoder rule holds here too.
    Pairing_secret_buffer const again = encode_relay_invitation(invitation);
    // Catches what was not tested by name above, such as a pre-shared key that is not 32 bytes or
    // an invitation expiring before its rendezvous, and also tolerated spellings such as base64
    // padding.
    if (again.empty() || again.view() != text)
        return std::nullopt;
    return invitation;
}

// Stores the expiry but not usable_until_ms, which is worked out afresh at each decoding. An
// assertion has at most 4096 bytes, well within the record limit.
Pairing_secret_buffer encode_relay_rendezvous(Relay_rendezvous const& rendezvous)
{
    if (!has_valid_relay_assertion_form(rendezvous.assertion.view())
        || rendezvous.expires_at_ms <= 0)
        return {};
    Relay_record_writer record(maximum_record_bytes);
    record.write_u64(rendezvous_version);
    record.write_u64(static_cast<std::uint64_t>(rendezvous.expires_at_ms));
    record.write_bytes(rendezvous.assertion.view());
    return Pairing_secret_buffer(record.record());
}

std::optional<Relay_rendezvous> decode_relay_rendezvous(QByteArrayView record, qint64 now)
{
    if (record.size() > maximum_record_bytes || now < 0)
        return std::nullopt;
    Relay_record_reader reader(record);
    bool const version_read = reader.read_u64() == rendezvous_version;
    Relay_rendezvous rendezvous;
    rendezvous.expires_at_ms = read_time(reader);
    rendezvous.assertion = Pairing_secret_buffer(reader.read_bytes());
    if (!reader.finished() || !version_read
        || !has_valid_relay_assertion_form(rendezvous.assertion.view())
        || rendezvous.expires_at_ms <= 0 || rendezvous.expires_at_ms <= now)
        return std::nullopt;
    // With `now` at 1,000,000, an expiry of 1,200,000 is kept, while 2,000,000 is cut to
    // 1,300,000. As the expiry is known to be later than `now`, neither the subtraction nor the
    // sum can overflow.
    rendezvous.usable_until_ms =
        now + std::min<std::int64_t>(rendezvous.expires_at_ms - now, maximum_usable_ms);
    return rendezvous;
}

// Also serves as the validity check of decode_relay_reconnect_material, so a rule added here
// applies in both directions.
Pairing_secret_buffer encode_relay_reconnect_material(Relay_reconnect_material const& material)
{
    if (!is_valid_relay_authority_url(material.reconnect_url)
        || material.reconnect_secret.size() != key_bytes
        || !material.reconnect_url.path(QUrl::FullyDecoded).endsWith(reconnect_path))
        return {};
    Relay_record_writer record(maximum_record_bytes);
    record.write_u64(reconnect_version);
    record.write_text(material.reconnect_url.toString(QUrl::FullyEncoded));
    record.write_bytes(material.reconnect_secret.view());
    return Pairing_secret_buffer(record.record());
}

// The caller names the authority it expects, and a record for any other one is refused. The stored
// URL is thus never a free choice of the record.
std::optional<Relay_reconnect_material> decode_relay_reconnect_material(
    QByteArrayView record, QUrl const& authority)
{
    // An authority path ending in a slash, such as "/a/", would give "/a//reconnect" once the
    // suffix is appended.
    if (record.size() > maximum_record_bytes || !is_valid_relay_authority_url(authority)
        || authority.path(QUrl::FullyDecoded).endsWith(u'/'))
        return std::nullopt;
    Relay_record_reader reader(record);
    bool const version_read = reader.read_u64() == reconnect_version;
    QString const url = reader.read_text();
    Relay_reconnect_material material;
    material.reconnect_secret = Pairing_secret_buffer(reader.read_bytes());
    if (!reader.finished() || !version_read
        || url != authority.toString(QUrl::FullyEncoded) + reconnect_path)
        return std::nullopt;
    material.reconnect_url = read_strict_url(url);
    // Re-encoding checks the 32-byte secret and the length of the full URL. The suffix adds 10
    // characters, so an authority of more than 2038 fails here although it passes its own check.
    if (!material.reconnect_url.isValid() || encode_relay_reconnect_material(material).empty())
        return std::nullopt;
    return material;
}

// Returns nothing unless the request repeats the invitation's secret, scope and desktop;
// request.installation_id is the desktop's id, not the phone's. `credential` may be null, and then
// an empty id and empty bytes are passed on.
QByteArray encode_relay_pairing_request(Pairing_wire_request const& request,
    Relay_invitation const& invitation, Pairing_installation_identity const& identity,
    Stored_client_credential const* credential)
{
    if (!invitation.capability_scope.contains(device_identity_name)
        || request.installation_id != invitation.binding.desktop_installation_id
        || request.pairing_secret != invitation.pairing_secret
        || request.capability_scope != invitation.capability_scope)
        return {};
    // A credential from another desktop must not be sent to this one.
    if (credential && credential->installation_id != request.installation_id)
        return {};
    QByteArray const digest = invitation_digest(invitation);
    if (digest.isEmpty())
        return {};
    Secure_bytes credential_bytes(credential ? credential->credential.toLatin1() : QByteArray());
    return encode_signed_pairing_request(request, digest, Paired_device_carrier::relay, identity,
        credential ? credential->credential_id : QString(), credential_bytes.bytes());
}

// Counterpart of encode_relay_pairing_request: it supplies the same digest and carrier, then
// repeats the comparisons with the invitation, because the decoded fields come from the sender.
std::optional<Pairing_identity_request> decode_relay_pairing_request(
    QByteArray const& request, Relay_invitation const& invitation)
{
    if (!invitation.capability_scope.contains(device_identity_name))
        return std::nullopt;
    QByteArray const digest = invitation_digest(invitation);
    if (digest.isEmpty())
        return std::nullopt;
    std::optional<Pairing_identity_request> decoded =
        decode_signed_pairing_request(request, digest, Paired_device_carrier::relay);
    if (!decoded || decoded->request.installation_id != invitation.binding.desktop_installation_id
        || decoded->request.pairing_secret != invitation.pairing_secret
        || decoded->request.capability_scope != invitation.capability_scope) {
        // The refused request already holds a decoded secret, which is wiped before the request is
        // dropped.
        if (decoded)
            secure_wipe(decoded->request.pairing_secret);
        return std::nullopt;
    }
    return decoded;
}

// On refusal the result still has version 1 but empty material, which the decoder rejects; callers
// have to look at the material, not the version.
Optional_relay_capability encode_optional_relay_capability(
    Relay_pairing_capability const& capability)
{
    Optional_relay_capability encoded { 1, {} };
    if (!is_valid_relay_pairing_binding(capability.binding)
        || !is_canonical_identity(capability.credential_id)
        || !is_valid_scope(capability.capability_scope)
        || !capability.capability_scope.contains(optional_relay_name)
        || capability.device_public_key.size() != key_bytes
        || capability.pre_shared_key.size() != key_bytes
        || capability.relay_access.size() > maximum_record_bytes)
        return encoded;
    Relay_record_writer record(maximum_record_bytes);
    record.write_bytes(capability_magic);
    write_relay_pairing_binding(record, capability.binding);
    record.write_text(capability.credential_id);
    record.write_scope(capability.capability_scope);
    record.write_bytes(capability.device_public_key);
    record.write_bytes(capability.pre_shared_key.view());
    record.write_bytes(capability.relay_access.view());
    encoded.material = record.record().toByteArray();
    return encoded;
}

// Yields the capability only if it belongs to this very credential. An empty `device_public_key`
// means that the caller has none to compare; any other must be 32 bytes and equal to the stored
// key.
std::optional<Relay_pairing_capability> decode_optional_relay_capability(
    Stored_client_credential const& credential, QByteArrayView device_public_key)
{
    if (!credential.capability_scope.contains(optional_relay_name) || !credential.optional_relay
        || credential.optional_relay->version != 1 || credential.optional_relay->material.isEmpty()
        || credential.optional_relay->material.size() > maximum_record_bytes
        || (!device_public_key.isEmpty() && device_public_key.size() != key_bytes))
        return std::nullopt;
    Relay_record_reader reader(credential.optional_relay->material);
    if (reader.read_bytes() != capability_magic)
        return std::nullopt;
    Relay_pairing_capability capability;
    capability.binding = read_relay_pairing_binding(reader);
    // Installation, credential id and scope are each stored in the material and compared with the
    // credential around it, so material moved from another credential is refused at the first
    // difference.
    if (reader.failed() || capability.binding.desktop_installation_id != credential.installation_id)
        return std::nullopt;
    capability.credential_id = reader.read_text();
    if (reader.failed() || capability.credential_id != credential.credential_id)
        return std::nullopt;
    capability.capability_scope = reader.read_scope();
    if (reader.failed() || capability.capability_scope != credential.capability_scope)
        return std::nullopt;
    capability.device_public_key = reader.read_bytes().toByteArray();
    if (capability.device_public_key.size() != key_bytes
        || (!device_public_key.isEmpty() && capability.device_public_key != device_public_key))
        return std::nullopt;
    capability.pre_shared_key = Pairing_secret_buffer(reader.read_bytes());
    capability.relay_access = Pairing_secret_buffer(reader.read_bytes());
    // The reader is asked only after the last field, so a failure in any of the final reads is
    // caught here.
    if (!reader.finished() || capability.pre_shared_key.size() != key_bytes)
        return std::nullopt;
    return capability;
}

} // namespace corvantic::companion
