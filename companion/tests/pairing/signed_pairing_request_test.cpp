/*
 * Checks two encodings of a signed pairing request: a binary record tied to a binding and a
 * carrier, and a local text that wraps such a record in base64url behind a prefix. The tests build
 * a good value from the shared samples, then change one thing and expect an empty encoding or no
 * decoded value. To edit the binary form they first work out where the fields start, then rewrite
 * lengths and bytes in place.
 */
#include "companion/pairing/signed_pairing_request.h"
#include "companion/tests/pairing/relay_pairing_samples.h"

#include <QtEndian>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using namespace relay_samples;

// The two bindings start one apart, so they differ in each of their 32 bytes.
QByteArray const binding_a = bytes_of(32, 40);
QByteArray const binding_b = bytes_of(32, 41);

// Signs with the default sample key and binding_a; tests that need another key or binding call the
// encoder themselves. The defaults leave the credential out and use the local carrier.
QByteArray signed_record(Pairing_wire_request const& value = request(),
    QString const& credential_id = {}, QByteArray const& credential_bytes = {},
    Paired_device_carrier carrier = Paired_device_carrier::local)
{
    return encode_signed_pairing_request(
        value, binding_a, carrier, installation_identity(), credential_id, credential_bytes);
}

// Offsets of the fields of a record: magic, kind, version, then the length-prefixed fields.
struct Record_layout {
    // An offset points at the two length bytes of its field; the contents start two bytes later.
    qsizetype json = 0, public_key = 0, credential_id = 0, credential = 0, signature = 0;
};

// Follows the lengths without checking them against the size of the record, so it must be given a
// complete record, before a test damages it.
Record_layout layout_of(QByteArray const& record)
{
    // Steps over the length bytes and the contents: a credential id of 36 characters at offset p
    // puts the next field at p + 38.
    auto const next = [&record](qsizetype at) {
        return at + 2 + qFromBigEndian<std::uint16_t>(record.constData() + at);
    };
    Record_layout layout;
    // Seven bytes of magic, two of length, 23 of kind and eight of version put the json length at
    // offset 40. The 23 is fixed, so a kind of another length would need another sum.
    layout.json = 7 + 2 + 23 + 8;
    layout.public_key = next(layout.json);
    layout.credential_id = next(layout.public_key);
    layout.credential = next(layout.credential_id);
    layout.signature = next(layout.credential);
    return layout;
}

// Rewrites only the two length bytes, big-endian. The contents stay as they are, so a caller who
// wants the framing to hold must also remove or insert the bytes.
void set_length(QByteArray& record, qsizetype at, std::uint16_t length)
{
    qToBigEndian(length, record.data() + at);
}

TEST(Signed_pairing_request, decodes_what_it_encodes_with_the_proof)
{
    QString const credential_id = identity(2);
    QByteArray const credential_bytes = base64url(bytes_of(32, 5)).toLatin1();
    for (bool with_credential : { false, true }) {
        SCOPED_TRACE(with_credential);
        QByteArray const record = with_credential
            ? signed_record(request(), credential_id, credential_bytes)
            : signed_record();
        ASSERT_FALSE(record.isEmpty());
        // The magic ends in a zero byte. The length 7 is written out because a view made from the
        // literal alone would stop before that byte.
        EXPECT_TRUE(record.startsWith(QByteArrayView("CVDIP1\0", 7)));
        std::optional<Pairing_identity_request> const decoded =
            decode_signed_pairing_request(record, binding_a, Paired_device_carrier::local);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->request, request());
        // The proof is there even without a credential; only its two credential fields are then
        // empty.
        ASSERT_TRUE(decoded->proof);
        EXPECT_EQ(decoded->proof->public_key, installation_identity().public_key);
        EXPECT_EQ(decoded->proof->credential_id, with_credential ? credential_id : QString());
        EXPECT_EQ(decoded->proof->credential.view(),
            with_credential ? QByteArrayView(credential_bytes) : QByteArrayView());
        // The signature is deterministic, so the record has one spelling.
        EXPECT_EQ(record,
            with_credential ? signed_record(request(), credential_id, credential_bytes)
                            : signed_record());
    }
}

// The offsets are measured once on the good record, and each case edits a fresh copy. Some cases
// break the framing; others keep it whole, so that the refusal has to come from the contents or
// the signature.
TEST(Signed_pairing_request, refuses_its_own_record_with_one_change)
{
    QByteArray const good =
        signed_record(request(), identity(2), base64url(bytes_of(32, 5)).toLatin1());
    Record_layout const at = layout_of(good);
    struct Case {
        char const* name;
        std::function<void(QByteArray&)> change;
    };
    Case const cases[] = {
        { "a byte after the signature", [](QByteArray& r) { r += '\0'; } },
        { "the last byte missing", [](QByteArray& r) { r.chop(1); } },
        { "signature length 63, one byte dropped",
            [&](QByteArray& r) {
                // Length and data agree here: 63 bytes are announced and 63 remain. This tests the
                // size of the signature itself, while the next case leaves one byte over.
                set_length(r, at.signature, 63);
                r.chop(1);
            } },
        { "signature length 63", [&](QByteArray& r) { set_length(r, at.signature, 63); } },
        { "signature length 65", [&](QByteArray& r) { set_length(r, at.signature, 65); } },
        { "a 31-byte key",
            [&](QByteArray& r) {
                // Takes a byte out of the key together with its length, so the fields behind it
                // are still found where the lengths say.
                set_length(r, at.public_key, 31);
                r.remove(at.public_key + 2, 1);
            } },
        { "a flipped signature bit", [&](QByteArray& r) { r[at.signature + 10] ^= 1; } },
        { "a flipped key bit", [&](QByteArray& r) { r[at.public_key + 5] ^= 1; } },
        { "another credential byte", [&](QByteArray& r) { r[at.credential + 2] ^= 1; } },
        { "another magic", [](QByteArray& r) { r[5] = '2'; } },
        { "a magic without its zero", [](QByteArray& r) { r[6] = ' '; } },
        { "another kind", [](QByteArray& r) { r[9] = 'P'; } },
        { "version 2", [](QByteArray& r) { r[7 + 2 + 23 + 7] = 2; } },
        { "a space in the request",
            [&](QByteArray& r) {
                // The length grows with the inserted space, so the later fields still line up. The
                // text starts at at.json + 2, which puts the space right after its first
                // character.
                std::uint16_t const json = qFromBigEndian<std::uint16_t>(r.constData() + at.json);
                set_length(r, at.json, json + 1);
                r.insert(at.json + 3, ' ');
            } },
        { "a json length past the end", [&](QByteArray& r) { set_length(r, at.json, 0xffff); } },
        { "a credential id length past the end",
            [&](QByteArray& r) { set_length(r, at.credential_id, 0xffff); } },
        { "over 4096 bytes", [](QByteArray& r) { r += QByteArray(4097 - r.size(), '\0'); } },
    };
    // The unchanged record must pass first, or the refusals below would say nothing about the
    // changes.
    ASSERT_TRUE(decode_signed_pairing_request(good, binding_a, Paired_device_carrier::local));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray changed = good;
        c.change(changed);
        // An edit that left the bytes alone would fail the next check for the wrong reason, so it
        // is caught here.
        ASSERT_NE(changed, good);
        EXPECT_FALSE(
            decode_signed_pairing_request(changed, binding_a, Paired_device_carrier::local));
    }
    // No prefix of a record is a record, and none is read past its end.
    for (qsizetype size = 0; size < good.size(); ++size)
        EXPECT_FALSE(decode_signed_pairing_request(
            good.first(size), binding_a, Paired_device_carrier::local))
            << size;
}

// The bytes of the records stay untouched in this test; only the carrier and binding handed to the
// decoder change.
TEST(Signed_pairing_request, binds_the_signature_to_carrier_and_binding)
{
    QByteArray const local = signed_record();
    QByteArray const relay = signed_record(request(), {}, {}, Paired_device_carrier::relay);
    ASSERT_FALSE(local.isEmpty());
    ASSERT_FALSE(relay.isEmpty());
    // Passing with its own carrier shows that the relay record is good, so the next refusal is
    // about the carrier.
    EXPECT_TRUE(decode_signed_pairing_request(relay, binding_a, Paired_device_carrier::relay));
    EXPECT_FALSE(decode_signed_pairing_request(relay, binding_a, Paired_device_carrier::local));
    EXPECT_FALSE(decode_signed_pairing_request(local, binding_a, Paired_device_carrier::relay));
    EXPECT_FALSE(decode_signed_pairing_request(local, binding_b, Paired_device_carrier::local));
    EXPECT_FALSE(
        decode_signed_pairing_request(local, binding_a.first(31), Paired_device_carrier::local));
    EXPECT_FALSE(decode_signed_pairing_request(local, binding_a, Paired_device_carrier { 2 }));
}

// The encoder reports a refusal as an empty array, so a caller must test for that before sending
// anything on.
TEST(Signed_pairing_request, refuses_to_sign_what_it_could_not_prove)
{
    // Joins the secret key from seed 7 to the public key from seed 8. Both have the right size, so
    // the mismatch shows only when the halves are checked against each other.
    Pairing_installation_identity damaged = installation_identity();
    damaged.public_key = installation_identity(8).public_key;
    Pairing_installation_identity short_key = installation_identity();
    short_key.public_key.chop(1);
    Pairing_wire_request unencodable = request();
    unencodable.device_label.clear();
    QString const id = identity(2);
    QByteArray const secret = base64url(bytes_of(32, 5)).toLatin1();

    EXPECT_TRUE(encode_signed_pairing_request(
        request(), binding_a, Paired_device_carrier::local, damaged, {}, {})
            .isEmpty());
    EXPECT_TRUE(encode_signed_pairing_request(
        request(), binding_a, Paired_device_carrier::local, short_key, {}, {})
            .isEmpty());
    EXPECT_TRUE(signed_record(unencodable).isEmpty());
    EXPECT_TRUE(encode_signed_pairing_request(request(), binding_a.first(31),
        Paired_device_carrier::local, installation_identity(), {}, {})
            .isEmpty());
    EXPECT_TRUE(signed_record(request(), id, {}).isEmpty()) << "an identity without bytes";
    EXPECT_TRUE(signed_record(request(), {}, secret).isEmpty()) << "bytes without an identity";
    EXPECT_TRUE(
        signed_record(request(), u"ABCDEF01-0000-4000-8000-000000000002"_s, secret).isEmpty());
    // The extra sign makes 44 characters that still stand for the same 32 bytes, so only the
    // spelling is wrong. The next line is the reverse: regular spelling, 42 characters, but 31
    // bytes.
    EXPECT_TRUE(signed_record(request(), id, secret + "=").isEmpty());
    EXPECT_TRUE(signed_record(request(), id, base64url(bytes_of(31, 5)).toLatin1()).isEmpty());
}

TEST(Signed_pairing_request, a_record_with_half_a_credential_does_not_decode)
{
    QByteArray const good =
        signed_record(request(), identity(2), base64url(bytes_of(32, 5)).toLatin1());
    Record_layout const at = layout_of(good);
    QByteArray no_bytes = good;
    set_length(no_bytes, at.credential, 0);
    // A secret of 32 bytes takes 43 characters. With the length set to 0 and the characters gone,
    // the record is still well framed but names an identity without bytes.
    no_bytes.remove(at.credential + 2, 43);
    EXPECT_FALSE(decode_signed_pairing_request(no_bytes, binding_a, Paired_device_carrier::local));
    QByteArray no_identity = good;
    set_length(no_identity, at.credential_id, 0);
    // The other half: the 36 characters of the identity go and the credential bytes stay. The
    // offsets still fit because this copy starts again from good.
    no_identity.remove(at.credential_id + 2, 36);
    EXPECT_FALSE(
        decode_signed_pairing_request(no_identity, binding_a, Paired_device_carrier::local));
}

// The request and the offer come from the same builders, so they share one secret and one scope.
// The tests below rely on that match and break it one part at a time.
class Local_pairing_request : public ::testing::Test {
protected:
    Pairing_wire_request const m_request = request();
    Pairing_offer const m_offer = offer(request());

    QByteArray text(Stored_client_credential const* credential = nullptr) const
    {
        return encode_local_pairing_request(
            m_request, m_offer, installation_identity(), credential);
    }
    // Passes only the installation id and the expiry, as the desktop knows them. The secret and
    // the scope have to come from the text.
    std::optional<Pairing_identity_request> check(QByteArray const& text) const
    {
        return decode_local_pairing_request(text, m_request.installation_id, m_offer.expires_at_ms);
    }
};

TEST_F(Local_pairing_request, is_checked_by_the_desktop_that_made_the_offer)
{
    Stored_client_credential const held = credential();
    // The cast gives both items of the list one type, without which the loop could not deduce it.
    // Inside the loop the pointer hides the sample function credential(), so held is made
    // beforehand.
    for (Stored_client_credential const* credential :
        { static_cast<Stored_client_credential const*>(nullptr), &held }) {
        QByteArray const local = text(credential);
        ASSERT_TRUE(local.startsWith("CVDIL1:"));
        std::optional<Pairing_identity_request> const decoded = check(local);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->request, m_request);
        ASSERT_TRUE(decoded->proof);
        EXPECT_EQ(decoded->proof->credential_id, credential ? held.credential_id : QString());
        // The temporary UTF-8 bytes live until the comparison has finished, so the view on them
        // stays valid.
        EXPECT_EQ(decoded->proof->credential.view(),
            credential ? QByteArrayView(held.credential.toUtf8()) : QByteArrayView());
    }
    // The same text is refused for another desktop, for an expiry one millisecond later and for an
    // expiry of 0.
    EXPECT_FALSE(decode_local_pairing_request(text(), identity(9), m_offer.expires_at_ms));
    EXPECT_FALSE(
        decode_local_pairing_request(text(), m_request.installation_id, m_offer.expires_at_ms + 1));
    EXPECT_FALSE(decode_local_pairing_request(text(), m_request.installation_id, 0));
}

TEST_F(Local_pairing_request, refuses_the_text_with_one_change)
{
    QByteArray const good = text();
    // Behind the seven characters of the prefix lies a binary record, so layout_of and set_length
    // work on it too.
    QByteArray record = QByteArray::fromBase64(good.sliced(7), QByteArray::Base64UrlEncoding);
    QByteArray const standard = "CVDIL1:" + record.toBase64(QByteArray::OmitTrailingEquals);
    ASSERT_NE(standard, good) << "the sample must hold characters the alphabets spell apart";
    auto const with_record = [](QByteArray const& bytes) {
        return "CVDIL1:"
            + bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    Record_layout const at = layout_of(record);
    QByteArray json_past_end = record;
    set_length(json_past_end, at.json, 0xffff);
    // The kind length sits at offset 7, right behind the magic; Record_layout has no field for it.
    QByteArray kind_past_end = record;
    set_length(kind_past_end, 7, 0xffff);
    // A length of 3 stays within the buffer, but makes the next field start in the middle of the
    // request text.
    QByteArray short_json = record;
    set_length(short_json, at.json, 3);
    struct Case {
        char const* name;
        QByteArray text;
    };
    // The 4097-byte case is filled with A, a letter of the alphabet, so no foreign character can
    // be the cause of its refusal.
    Case const cases[] = {
        { "padding", good + (good.size() % 4 == 3 ? "=" : "==") },
        { "standard alphabet", standard },
        { "a space", good + ' ' },
        { "another prefix", "CVDIL2:" + good.sliced(7) },
        { "4097 bytes", good + QByteArray(4097 - good.size(), 'A') },
        { "a request length past the end", with_record(json_past_end) },
        { "a kind length past the end", with_record(kind_past_end) },
        { "a request cut short", with_record(short_json) },
        { "a byte after the signature", with_record(record + 'x') },
        { "only the prefix", "CVDIL1:" },
    };
    ASSERT_TRUE(check(good));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(check(c.text));
    }
    // Every cut of the record stays inside its buffer and is refused.
    for (qsizetype size = 0; size < record.size(); ++size)
        EXPECT_FALSE(check(with_record(record.first(size)))) << size;
}

// Each altered offer or credential is compared with an otherwise matching request, and a mismatch
// gives an empty text.
TEST_F(Local_pairing_request, is_built_only_for_the_offer_it_answers)
{
    Pairing_offer other_secret = m_offer;
    other_secret.pairing_secret = base64url(bytes_of(16, 4));
    Pairing_offer no_expiry = m_offer;
    no_expiry.expires_at_ms = 0;
    Pairing_offer other_scope = m_offer;
    // The offer now allows more than the request asks for. That is refused as well, so the scopes
    // have to be equal, not merely covered.
    other_scope.capability_scope.insert(u"sessions.write"_s);
    QSet<QString> const plain_scope { u"sessions.read"_s };
    Stored_client_credential other_desktop = credential();
    // The credential belongs to installation 9, while the request is addressed to installation 1.
    other_desktop.installation_id = identity(9);
    Pairing_installation_identity const signer = installation_identity();

    EXPECT_TRUE(encode_local_pairing_request(m_request, other_secret, signer, nullptr).isEmpty());
    EXPECT_TRUE(encode_local_pairing_request(m_request, no_expiry, signer, nullptr).isEmpty());
    EXPECT_TRUE(encode_local_pairing_request(m_request, other_scope, signer, nullptr).isEmpty());
    EXPECT_TRUE(encode_local_pairing_request(
        request(plain_scope), offer(request(plain_scope)), signer, nullptr)
            .isEmpty())
        << "the scope must ask for the device identity";
    EXPECT_TRUE(encode_local_pairing_request(m_request, m_offer, signer, &other_desktop).isEmpty());
}

TEST(Local_pairing_binding, covers_the_desktop_the_secret_the_expiry_and_the_scope)
{
    Pairing_offer const base = offer(request());
    QByteArray const binding = local_pairing_binding(identity(1), base);
    ASSERT_EQ(binding.size(), 32);
    Pairing_offer secret = base;
    secret.pairing_secret = base64url(bytes_of(16, 4));
    Pairing_offer expiry = base;
    expiry.expires_at_ms += 1;
    Pairing_offer scope = base;
    scope.capability_scope.remove(u"sessions.read"_s);
    // Each copy differs from base in one field, so an unchanged binding would mean that this field
    // is not covered.
    for (Pairing_offer const& other : { secret, expiry, scope })
        EXPECT_NE(local_pairing_binding(identity(1), other), binding);
    EXPECT_NE(local_pairing_binding(identity(2), base), binding);

    Pairing_offer too_large = base;
    // Adds 200 names of 31 characters, 6,200 characters in all. A scope this large gives an empty
    // binding, which callers must tell apart from the usual 32 bytes.
    for (int i = 0; i < 200; ++i)
        too_large.capability_scope.insert(u"scope.name.%1"_s.arg(i, 20, 10, QChar(u'0')));
    EXPECT_TRUE(local_pairing_binding(identity(1), too_large).isEmpty());
}

} // namespace
} // namespace corvantic::companion
