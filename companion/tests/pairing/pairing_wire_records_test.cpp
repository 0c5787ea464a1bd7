/*
 * Checks the text form of pairing requests and responses from both sides, encoder and decoder.
 * Valid values come from the samples; one pair of tests compares their encoding with literal JSON,
 * another breaks a value and expects the encoder to return empty bytes, and a third edits encoded
 * text and expects the decoder to return nothing. The decoder tests take the encoder's output as
 * their starting text, so a broken encoder makes them fail too. Last, a seeded generator builds
 * values within the same rules and sends them through encoder and decoder, where they must come
 * back equal.
 */
#include "companion/pairing/pairing_document.h"
#include "companion/pairing/pairing_wire_records.h"
#include "companion/tests/pairing/pairing_samples.h"
#include "companion/tests/pairing/pairing_test_edits.h"

#include <QRandomGenerator>
#include <QUuid>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;
namespace samples = pairing_samples;
using samples::edited;


// --- requests -------------------------------------------------------------------------------

TEST(Pairing_request, encodes_compact_members_in_key_order)
{
    // Members and scope names are both sorted, quotation marks in the label are escaped, and
    // characters outside ASCII stay as raw UTF-8. The 16-byte secret is 22 base64url characters
    // without padding. A request without the relay has no optional_relay_version member at all,
    // rather than one with the value 0.
    EXPECT_EQ(encode_pairing_request(samples::request()),
        "{\"capability_scope\":[\"sessions.read\",\"terminal.input\"],"
        "\"device_label\":\"Pixel \\\"9\\\" \xe2\x80\x93 Ana\xe2\x80\x99s\","
        "\"installation_id\":\"0b6d3f2a-91c4-4e58-a7d3-000000000001\","
        "\"pairing_secret\":\"-_8-AQIDBAUGBwgJCgsM_g\","
        "\"type\":\"corvantic.pairing.request\",\"version\":2}");
    // The relay version takes its place by key order, between installation_id and pairing_secret,
    // and not at the end as an appended member would.
    EXPECT_EQ(encode_pairing_request(samples::joint_request()),
        "{\"capability_scope\":[\"pairing.device_identity\",\"pairing.optional_relay\","
        "\"sessions.read\"],"
        "\"device_label\":\"Pixel \\\"9\\\" \xe2\x80\x93 Ana\xe2\x80\x99s\","
        "\"installation_id\":\"0b6d3f2a-91c4-4e58-a7d3-000000000001\","
        "\"optional_relay_version\":1,\"pairing_secret\":\"-_8-AQIDBAUGBwgJCgsM_g\","
        "\"type\":\"corvantic.pairing.request\",\"version\":2}");
}

// Each case starts from a fresh valid request and changes it, so a refusal comes from that change
// alone. The accepted cases mark the edge of a rule, which shows that the refusal beside them is
// not too broad.
TEST(Pairing_request, encoder_refuses_a_request_that_breaks_a_rule)
{
    // An encoder refusal has no error value; it shows only as an empty byte array, so a case needs
    // no more than a yes or no.
    struct Case {
        char const* name;
        std::function<void(Pairing_wire_request&)> change;
        bool encodes;
    };
    using R = Pairing_wire_request;
    // The label limit counts UTF-8 bytes, not characters: 128 times U+00E9 is 128 * 2 = 256 bytes
    // and passes, while one more "x" makes 257 and is refused, although the string has only 129
    // characters.
    Case const cases[] = {
        { "label of 256 UTF-8 bytes", [](R& r) { r.device_label = QString(128, u'\u00e9'); },
            true },
        { "label of 257 UTF-8 bytes", [](R& r) { r.device_label = QString(128, u'\u00e9') + u'x'; },
            false },
        { "label of 256 ASCII bytes", [](R& r) { r.device_label = QString(256, u'x'); }, true },
        { "empty label", [](R& r) { r.device_label.clear(); }, false },
        { "label with U+0000", [](R& r) { r.device_label = u"Pixel"_s + QChar(u'\0') + u"9"_s; },
            false },
        { "identity in upper case", [](R& r) { r.installation_id = r.installation_id.toUpper(); },
            false },
        { "identity with braces", [](R& r) { r.installation_id = u'{' + r.installation_id + u'}'; },
            false },
        { "15-byte secret",
            [](R& r) { r.pairing_secret = pairing_base64url(samples::counting_bytes(15, 3)); },
            false },
        { "padded secret", [](R& r) { r.pairing_secret += u"=="_s; }, false },
        { "empty scope", [](R& r) { r.capability_scope.clear(); }, false },
        { "invalid name", [](R& r) { r.capability_scope.insert(u"9lives"_s); }, false },
        { "name of 65 bytes", [](R& r) { r.capability_scope.insert(QString(65, u'q')); }, false },
        { "relay version without the relay", [](R& r) { r.optional_relay_version = 1; }, false },
        { "relay version 2", [](R& r) { r.optional_relay_version = 2; }, false },
        { "relay without its version",
            [](R& r) {
                // Only the scope changes here, so the request asks for the relay while its version
                // stays as the plain request has it.
                r.capability_scope.unite(
                    { u"pairing.device_identity"_s, u"pairing.optional_relay"_s });
            },
            false },
        { "relay without device identity",
            [](R& r) {
                // The version is set as well, so that the missing pairing.device_identity is the
                // one rule left broken.
                r.capability_scope.insert(u"pairing.optional_relay"_s);
                r.optional_relay_version = 1;
            },
            false },
        { "relay with device identity and version 1",
            [](R& r) {
                // The accepted counterpart of the two cases above: the relay needs the device
                // identity name and version 1 together.
                r.capability_scope.unite(
                    { u"pairing.device_identity"_s, u"pairing.optional_relay"_s });
                r.optional_relay_version = 1;
            },
            true },
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the name tells
    // which one failed.
    for (Case const& c : cases) {
        Pairing_wire_request request = samples::request();
        c.change(request);
        EXPECT_EQ(encode_pairing_request(request).isEmpty(), !c.encodes) << c.name;
    }
}

// The decoder takes one spelling of a request. Several inputs here are valid JSON with the same
// meaning as the original, such as an added space, swapped members or an escaped quotation mark,
// and they are still refused because their bytes differ from what the encoder writes.
TEST(Pairing_request, decoder_accepts_only_the_encoding)
{
    QByteArray const plain = encode_pairing_request(samples::request());
    QByteArray const joint = encode_pairing_request(samples::joint_request());
    // The secret as it stands in the text, used as the search pattern for edits. It contains both
    // "-" and "_", so changing to the standard alphabet really alters it.
    QByteArray const secret = samples::pairing_secret().toLatin1();
    // A request whose encoding is exactly 4096 bytes, the largest size accepted. The size is
    // asserted below, because the 4097-byte case is made by adding one letter to this text.
    std::optional<Pairing_wire_request> const at_bound = samples::request_of_size(4'096);
    ASSERT_TRUE(at_bound);
    QByteArray const longest = encode_pairing_request(*at_bound);
    ASSERT_EQ(longest.size(), 4'096);

    // The whole decoded value is compared, not just whether decoding succeeded, so a field that is
    // dropped or misread fails the accepted cases.
    struct Case {
        char const* name;
        QByteArray input;
        std::optional<Pairing_wire_request> expected;
    };
    std::optional<Pairing_wire_request> const refused;
    // Each edit must match exactly once, or the helper fails the test instead of passing on text
    // without the intended change. The relay version 4294967297 is 2^32 + 1, which would become
    // the valid 1 if it were cut to 32 bits before the check. In "depth 5" the object is level 1,
    // the scope array level 2, and the three added brackets reach level 5.
    Case const cases[] = {
        { "plain", plain, samples::request() },
        { "joint", joint, samples::joint_request() },
        { "4096 bytes", longest, at_bound },
        { "4097 bytes", edited(longest, "\"device_label\":\"", "\"device_label\":\"L"), refused },
        { "space added", edited(plain, ",\"type\"", ", \"type\""), refused },
        { "two members swapped",
            edited(plain, "\"type\":\"corvantic.pairing.request\",\"version\":2",
                "\"version\":2,\"type\":\"corvantic.pairing.request\""),
            refused },
        { "version 2.0", edited(plain, "\"version\":2", "\"version\":2.0"), refused },
        { "version 3", edited(plain, "\"version\":2", "\"version\":3"), refused },
        { "other type", edited(plain, "corvantic.pairing.request", "corvantic.pairing.bundle"),
            refused },
        { "padded secret", edited(plain, secret, secret + "=="), refused },
        { "standard-alphabet secret",
            edited(plain, secret, QByteArray(secret).replace('-', '+').replace('_', '/')),
            refused },
        { "names unsorted",
            edited(plain, "[\"sessions.read\",\"terminal.input\"]",
                "[\"terminal.input\",\"sessions.read\"]"),
            refused },
        { "name duplicated",
            edited(plain, "[\"sessions.read\",\"terminal.input\"]",
                "[\"sessions.read\",\"terminal.input\",\"terminal.input\"]"),
            refused },
        { "name not a string", edited(plain, "\"terminal.input\"]", "7]"), refused },
        { "scope not an array",
            edited(plain, "[\"sessions.read\",\"terminal.input\"]", "\"sessions.read\""), refused },
        { "label not a string",
            edited(plain, "\"Pixel \\\"9\\\" \xe2\x80\x93 Ana\xe2\x80\x99s\"", "9"), refused },
        { "label escaped differently", edited(plain, "\\\"9\\\"", "\\u00229\\u0022"), refused },
        { "relay version 0",
            edited(plain, "\"pairing_secret\"", "\"optional_relay_version\":0,\"pairing_secret\""),
            refused },
        { "relay version 1 without the relay",
            edited(plain, "\"pairing_secret\"", "\"optional_relay_version\":1,\"pairing_secret\""),
            refused },
        { "relay version 1.0",
            edited(joint, "\"optional_relay_version\":1", "\"optional_relay_version\":1.0"),
            refused },
        { "relay version past 32 bits",
            edited(joint, "\"optional_relay_version\":1", "\"optional_relay_version\":4294967297"),
            refused },
        { "relay requested without its version", edited(joint, "\"optional_relay_version\":1,", ""),
            refused },
        { "extra member", edited(plain, "{", "{\"a\":\"b\","), refused },
        { "depth 5", edited(plain, "\"terminal.input\"]", "[[[\"terminal.input\"]]]]"), refused },
        { "byte after the document", plain + "}", refused },
        { "byte-order mark", "\xef\xbb\xbf" + plain, refused },
    };
    for (Case const& c : cases)
        EXPECT_EQ(decode_pairing_request(c.input), c.expected) << c.name;
}

// --- responses ------------------------------------------------------------------------------

TEST(Pairing_response, encodes_acceptance_joint_material_and_the_one_rejection)
{
    // Both ways to a rejection, the dedicated function and the general encoder, must give these
    // same bytes. The text has one fixed code and no further detail, so it does not tell the phone
    // why it was refused.
    QByteArray const rejection =
        "{\"code\":\"pairing_rejected\",\"ok\":false,\"type\":\"corvantic.pairing.response\","
        "\"version\":2}";
    EXPECT_EQ(encode_pairing_rejection(), rejection);
    EXPECT_EQ(encode_pairing_response(samples::rejection()), rejection);

    QString const credential = samples::credential();
    // An acceptance has neither a code nor an optional_relay member; fields that do not apply are
    // left out, not written as empty.
    EXPECT_EQ(encode_pairing_response(samples::acceptance()),
        "{\"capability_scope\":[\"sessions.read\",\"terminal.input\"],\"credential\":\""
            + credential.toLatin1()
            + "\",\"credential_id\":\"0b6d3f2a-91c4-4e58-a7d3-000000000002\","
              "\"expires_at_ms\":1766340600000,"
              "\"installation_id\":\"0b6d3f2a-91c4-4e58-a7d3-000000000001\",\"ok\":true,"
              "\"type\":\"corvantic.pairing.response\",\"version\":2}");

    // Three bytes of relay material make exactly four base64url characters, which keeps the
    // expected text short.
    Pairing_wire_response const joint = samples::joint_acceptance(3);
    QByteArray const encoded = encode_pairing_response(joint);
    QByteArray const material = "\"optional_relay\":{\"device_public_key\":\""
        + pairing_base64url(joint.optional_relay->device_public_key).toLatin1()
        + "\",\"local\":{\"endpoint\":\"wss://10.0.0.2:443/companion\","
          "\"leaf_certificate_sha256\":\""
        + pairing_base64url(samples::leaf_digest()).toLatin1()
        + "\",\"locator\":{\"udp_port\":47001,\"version\":1}},"
          "\"relay\":{\"material\":\"8PHy\",\"version\":1},\"version\":1},"
          "\"type\":\"corvantic.pairing.response\",\"version\":2}";
    // Only the end is compared, since the joint material is what differs in form. By key order
    // "ok" comes directly before "optional_relay", so the comparison also fixes where the material
    // is placed.
    EXPECT_TRUE(encoded.endsWith(",\"ok\":true," + material)) << encoded.toStdString();
}

// A response is either a rejection or an acceptance, and fields of one may not appear in the
// other. Relay material and the relay scope name also depend on each other: either one without the
// other is refused.
TEST(Pairing_response, encoder_refuses_a_response_of_neither_form)
{
    // A case makes its own response here, because the changes start from three different samples.
    struct Case {
        char const* name;
        std::function<Pairing_wire_response()> make;
        bool encodes;
    };
    using R = Pairing_wire_response;
    // The inner lambda copies the change. It runs in the loop at the end of the test, when the
    // parameter of the outer lambda no longer exists, so a capture by reference would dangle.
    auto const rejection_with = [](std::function<void(R&)> change) {
        return [change] {
            R r = samples::rejection();
            change(r);
            return r;
        };
    };
    auto const acceptance_with = [](std::function<void(R&)> change) {
        return [change] {
            R r = samples::acceptance();
            change(r);
            return r;
        };
    };
    // Starts from a sample that already has joint material, so the changes may reach through
    // optional_relay without checking it.
    auto const joint_with = [](std::function<void(R&)> change) {
        return [change] {
            R r = samples::joint_acceptance();
            change(r);
            return r;
        };
    };
    Case const cases[] = {
        { "rejection", [] { return samples::rejection(); }, true },
        { "rejection with another code",
            rejection_with([](R& r) { r.code = u"pairing_expired"_s; }), false },
        { "rejection without a code", rejection_with([](R& r) { r.code.clear(); }), false },
        { "rejection with an identity",
            rejection_with([](R& r) { r.installation_id = samples::identity(1); }), false },
        { "rejection with a credential id",
            rejection_with([](R& r) { r.credential_id = samples::identity(2); }), false },
        { "rejection with a credential",
            rejection_with([](R& r) { r.credential = samples::credential(); }), false },
        { "rejection with an expiry", rejection_with([](R& r) { r.expires_at_ms = 1; }), false },
        { "rejection with a scope",
            rejection_with([](R& r) { r.capability_scope = samples::scope(); }), false },
        { "rejection with material",
            rejection_with([](R& r) { r.optional_relay = samples::joint_material(); }), false },
        { "acceptance with a code", acceptance_with([](R& r) { r.code = u"pairing_rejected"_s; }),
            false },
        { "acceptance with expiry 0", acceptance_with([](R& r) { r.expires_at_ms = 0; }), false },
        { "acceptance with a 31-byte credential", acceptance_with([](R& r) {
             // The text is well-formed base64url, but 31 bytes give 42 characters where 32 bytes
             // give 43, so the length is the only thing wrong.
             r.credential = pairing_base64url(samples::counting_bytes(31, 0));
         }),
            false },
        { "acceptance with a padded credential",
            acceptance_with([](R& r) { r.credential += u'='; }), false },
        { "acceptance with a bad credential id",
            acceptance_with([](R& r) { r.credential_id = u"x"_s; }), false },
        { "acceptance with a bad identity",
            acceptance_with([](R& r) { r.installation_id.clear(); }), false },
        { "acceptance with an empty scope",
            acceptance_with([](R& r) { r.capability_scope.clear(); }), false },
        { "acceptance of the relay without material",
            acceptance_with([](R& r) { r.capability_scope = samples::joint_scope(); }), false },
        { "material without the relay",
            acceptance_with([](R& r) { r.optional_relay = samples::joint_material(); }), false },
        { "joint acceptance", [] { return samples::joint_acceptance(); }, true },
        { "8192 bytes of material", [] { return samples::joint_acceptance(8'192); }, true },
        { "8193 bytes of material", [] { return samples::joint_acceptance(8'193); }, false },
        { "no material", [] { return samples::joint_acceptance(0); }, false },
        { "empty endpoint", joint_with([](R& r) { r.optional_relay->endpoint = QUrl(); }), true },
        { "endpoint path /pair", joint_with([](R& r) {
             // The material is for reconnecting, so its endpoint has to be the /companion path and
             // not the one used for pairing. An empty endpoint is allowed, as the case above
             // shows.
             r.optional_relay->endpoint = QUrl(u"wss://10.0.0.2:443/pair"_s);
         }),
            false },
        { "endpoint without a port", joint_with([](R& r) {
             // The port has to be written out, even where it would be 443, the default for wss.
             r.optional_relay->endpoint = QUrl(u"wss://10.0.0.2/companion"_s);
         }),
            false },
        { "material version 2", joint_with([](R& r) { r.optional_relay->version = 2; }), false },
        { "31-byte device key",
            joint_with([](R& r) { r.optional_relay->device_public_key.chop(1); }), false },
        { "31-byte digest",
            joint_with([](R& r) { r.optional_relay->leaf_certificate_sha256.chop(1); }), false },
        { "locator port 0", joint_with([](R& r) { r.optional_relay->locator.udp_port = 0; }),
            false },
        { "locator version 2", joint_with([](R& r) { r.optional_relay->locator.version = 2; }),
            false },
        { "relay version 2", joint_with([](R& r) { r.optional_relay->relay.version = 2; }), false },
    };
    for (Case const& c : cases)
        EXPECT_EQ(encode_pairing_response(c.make()).isEmpty(), !c.encodes) << c.name;
}

// Covers the same strictness as the request decoder, and also the nested objects of the joint
// material, the link between scope and material, and the two size limits: 16384 bytes with
// material and 4096 without.
TEST(Pairing_response, decoder_accepts_only_the_encoding)
{
    QByteArray const rejection = encode_pairing_rejection();
    QByteArray const plain = encode_pairing_response(samples::acceptance());
    QByteArray const joint = encode_pairing_response(samples::joint_acceptance());
    QByteArray const credential = samples::credential().toLatin1();
    // Key and material are kept as they appear in the encoded text, so that edits can find and
    // replace exactly those characters.
    QByteArray const key =
        pairing_base64url(samples::joint_material().device_public_key).toLatin1();
    QByteArray const material =
        pairing_base64url(samples::joint_material().relay.material).toLatin1();
    // 47 bytes: the last character carries two bits that must be zero.
    ASSERT_EQ(material.size(), 63);
    // Sets the lowest bit of the last character's 6-bit value, for example "A" (0) becomes "B"
    // (1). In a valid 63-character text that bit is unused and zero, so the character always
    // changes, while a lenient decoder would still give the same 47 bytes. Accepting it would
    // allow two texts for one value.
    auto const with_stray_bits = [](QByteArray text) {
        QByteArray const alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        text.back() = alphabet[alphabet.indexOf(text.back()) | 1];
        return text;
    };
    // A joint acceptance that encodes to exactly 16384 bytes, so the accepted side of the limit is
    // tested with a complete value.
    std::optional<Pairing_wire_response> const at_bound = samples::joint_acceptance_of_size(16'384);
    ASSERT_TRUE(at_bound);
    QByteArray const longest = encode_pairing_response(*at_bound);
    ASSERT_EQ(longest.size(), 16'384);
    // An empty endpoint is valid and must survive the round trip as an empty URL, not turn into a
    // refusal.
    Pairing_wire_response without_endpoint = samples::joint_acceptance();
    without_endpoint.optional_relay->endpoint = QUrl();

    // An acceptance without material is bound by 4096 bytes.
    std::optional<Pairing_wire_request> const long_request = samples::request_of_size(4'000);
    ASSERT_TRUE(long_request);
    Pairing_wire_response long_plain = samples::acceptance();
    // A label may have at most 256 bytes, so a request of 4000 bytes consists mostly of scope
    // names. Borrowing that scope brings the acceptance near its own limit.
    long_plain.capability_scope = long_request->capability_scope;
    QByteArray const long_plain_text = encode_pairing_response(long_plain);
    // Empty text would mean that the encoder had refused this scope, and the case built from it
    // would prove nothing.
    ASSERT_FALSE(long_plain_text.isEmpty());
    long_plain.capability_scope.insert(QString(62, u'y'));
    QByteArray past_plain = long_plain_text;
    past_plain.insert(past_plain.indexOf("[\"") + 1, "\"" + QByteArray(62, 'y') + "\",");

    struct Case {
        char const* name;
        QByteArray input;
        std::optional<Pairing_wire_response> expected;
    };
    // Nesting counts from the outer object: optional_relay is level 2, local 3, locator 4, and an
    // array around the port 5, one too many. The 13-member case adds nine members to the four that
    // optional_relay has. As "version":1 occurs three times in the joint text, the version edits
    // include the neighbouring characters to pick out one of them.
    std::optional<Pairing_wire_response> const refused;
    Case const cases[] = {
        { "rejection", rejection, samples::rejection() },
        { "acceptance", plain, samples::acceptance() },
        { "joint acceptance", joint, samples::joint_acceptance() },
        { "joint acceptance without endpoint", encode_pairing_response(without_endpoint),
            without_endpoint },
        { "16384 bytes", longest, at_bound },
        { "16385 bytes", edited(longest, "\"credential\":", " \"credential\":"), refused },
        { "acceptance without material past 4096 bytes", past_plain, refused },
        { "ok as 1", edited(rejection, "\"ok\":false", "\"ok\":0"), refused },
        { "ok as text", edited(plain, "\"ok\":true", "\"ok\":\"true\""), refused },
        { "rejection with a fifth member", edited(rejection, "{", "{\"a\":1,"), refused },
        { "rejection with another code", edited(rejection, "pairing_rejected", "pairing_expired"),
            refused },
        { "rejection with a credential",
            edited(rejection, "\"code\"", "\"credential\":\"\",\"code\""), refused },
        { "rejection as an acceptance", edited(rejection, "\"ok\":false", "\"ok\":true"), refused },
        { "space added", edited(plain, "\"ok\":true", "\"ok\": true"), refused },
        { "two members swapped",
            edited(rejection, "\"code\":\"pairing_rejected\",\"ok\":false",
                "\"ok\":false,\"code\":\"pairing_rejected\""),
            refused },
        { "version 2.0", edited(plain, "\"version\":2", "\"version\":2.0"), refused },
        { "expiry 2.0", edited(plain, "1766340600000", "1766340600000.0"), refused },
        { "expiry 0", edited(plain, "1766340600000", "0"), refused },
        { "padded credential", edited(plain, credential, credential + "="), refused },
        { "names unsorted",
            edited(plain, "[\"sessions.read\",\"terminal.input\"]",
                "[\"terminal.input\",\"sessions.read\"]"),
            refused },
        { "name duplicated",
            edited(plain, "[\"sessions.read\",\"terminal.input\"]",
                "[\"sessions.read\",\"sessions.read\",\"terminal.input\"]"),
            refused },
        { "material for a scope without the relay",
            edited(joint, "\"pairing.device_identity\",\"pairing.optional_relay\",", ""), refused },
        { "relay scope without material",
            edited(plain, "\"sessions.read\"",
                "\"pairing.device_identity\",\"pairing.optional_relay\",\"sessions.read\""),
            refused },
        { "material not an object",
            edited(joint, "\"optional_relay\":{", "\"optional_relay\":[{")
                .replace("}},\"type\"", "}}],\"type\""),
            refused },
        { "padded material", edited(joint, material, material + "=="), refused },
        { "standard-alphabet material",
            edited(joint, material, QByteArray(material).replace('-', '+').replace('_', '/')),
            refused },
        { "material with stray bits", edited(joint, material, with_stray_bits(material)), refused },
        { "empty material", edited(joint, material, ""), refused },
        { "31-byte device key",
            edited(joint, key,
                pairing_base64url(
                    QByteArray::fromBase64(key, QByteArray::Base64UrlEncoding).chopped(1))
                    .toLatin1()),
            refused },
        { "padded device key", edited(joint, key, key + "="), refused },
        { "material version 2",
            edited(joint, "\"version\":1},\"version\":1},\"type\"",
                "\"version\":1},\"version\":2},\"type\""),
            refused },
        { "relay version 2",
            edited(joint, "\"version\":1},\"version\"", "\"version\":2},\"version\""), refused },
        { "relay version 1.0",
            edited(joint, "\"version\":1},\"version\"", "\"version\":1.0},\"version\""), refused },
        { "locator version 2",
            edited(joint, "\"udp_port\":47001,\"version\":1", "\"udp_port\":47001,\"version\":2"),
            refused },
        { "locator port 0", edited(joint, "\"udp_port\":47001", "\"udp_port\":0"), refused },
        { "endpoint path /pair", edited(joint, "10.0.0.2:443/companion", "10.0.0.2:443/pair"),
            refused },
        { "endpoint with a query",
            edited(joint, "10.0.0.2:443/companion", "10.0.0.2:443/companion?x"), refused },
        { "relay object with a third member",
            edited(joint, "\"relay\":{", "\"relay\":{\"extra\":1,"), refused },
        { "local object with a fourth member", edited(joint, "\"local\":{", "\"local\":{\"a\":1,"),
            refused },
        { "local not an object",
            edited(joint, "\"local\":{\"endpoint\"", "\"local\":[{\"endpoint\"")
                .replace("}}},\"relay\"", "}}],\"relay\""),
            refused },
        { "depth 5", edited(joint, "\"udp_port\":47001", "\"udp_port\":[47001]"), refused },
        { "13 members in one object",
            edited(joint, "\"optional_relay\":{",
                "\"optional_relay\":{\"a\":0,\"b\":0,\"c\":0,\"d\":0,\"e\":0,"
                "\"f\":0,\"g\":0,\"h\":0,\"i\":0,"),
            refused },
        { "byte after the document", joint + "x", refused },
    };
    for (Case const& c : cases)
        EXPECT_EQ(decode_pairing_response(c.input), c.expected) << c.name;
}

// --- generated round trips --------------------------------------------------------------------

class Generator {
public:
    // The same seed gives the same values in each run, so a failure can be repeated.
    explicit Generator(quint32 seed)
        : m_random(seed)
    {
    }

    // Sixteen random bytes in lower case without braces, the form the encoder demands. Version and
    // variant bits stay as drawn.
    QString identity() { return QUuid::fromRfc4122(bytes(16)).toString(QUuid::WithoutBraces); }

    QByteArray bytes(qsizetype count)
    {
        // The loop writes every byte, so there is no need to clear the array first.
        QByteArray result(count, Qt::Uninitialized);
        for (char& byte : result)
            byte = static_cast<char>(m_random.bounded(256));
        return result;
    }

    int between(int low, int high)
    {
        // bounded() leaves out its upper limit, so the + 1 makes both ends possible: between(0, 1)
        // draws from bounded(2) and gives 0 or 1. low must not be greater than high.
        return low + static_cast<int>(m_random.bounded(high - low + 1));
    }

    // Characters that the writer escapes, non-ASCII ones and ones outside the basic plane.
    QString label()
    {
        // The pieces are strings and not single QChars because U+1F4F1 takes two UTF-16 units,
        // which must stay together to be valid text.
        static QList<QString> const pieces = { u"a"_s, u"Z"_s, u" "_s, u"\""_s, u"\\"_s, u"/"_s,
            u"\n"_s, u"\t"_s, u"\u0001"_s, u"\u001f"_s, u"\u007f"_s, u"\u00e9"_s, u"\u2028"_s,
            u"\u2019"_s, u"\U0001F4F1"_s, u"\uFFFD"_s };
        QString text;
        // A piece is at most 4 bytes in UTF-8, so 60 pieces give at most 240 bytes and stay within
        // the label limit of 256. Keep this in mind when adding longer pieces or raising the
        // count.
        int const count = between(1, 60);
        for (int i = 0; i < count; ++i) {
            QString const& piece = pieces[between(0, static_cast<int>(pieces.size()) - 1)];
            if ((text + piece).toUtf8().size() > 256)
                break;
            text += piece;
        }
        return text.isEmpty() ? u"x"_s : text;
    }

    // Gives only scopes the encoder accepts, so that an empty encoding in the round trip is a real
    // failure.
    QSet<QString> scope(bool relay)
    {
        // Includes a one-letter name, names with digits and punctuation, and one of 64 bytes, the
        // longest allowed, since 65 are refused.
        static QStringList const names = { u"sessions.read"_s, u"terminal.input"_s, u"a"_s,
            u"launch-2"_s, u"z_._-9"_s, QString(64, u'm') };
        QSet<QString> result;
        for (QString const& name : names) {
            if (between(0, 1) == 1)
                result.insert(name);
        }
        // The relay requires the device identity, so that name is always added with it. Without
        // the relay it appears about one time in four, as it is also valid alone.
        if (relay || between(0, 3) == 0)
            result.insert(u"pairing.device_identity"_s);
        if (relay)
            result.insert(u"pairing.optional_relay"_s);
        // When no name was drawn the set is still empty, and an empty scope is refused.
        if (result.isEmpty())
            result.insert(u"sessions.read"_s);
        return result;
    }

    QUrl endpoint()
    {
        for (;;) {
            QHostAddress const address(m_random.generate());
            if (address.isMulticast() || address == QHostAddress(QHostAddress::AnyIPv4)
                || address == QHostAddress(QHostAddress::Broadcast))
                continue;
            // The port starts at 1 and is always written, as an endpoint without a port is
            // refused.
            return QUrl(u"wss://%1:%2/companion"_s.arg(address.toString()).arg(between(1, 65'535)));
        }
    }

    Joint_pairing_material material()
    {
        // One third each for tiny, middling and largest material. Sizes 1 to 3 cover the three
        // possible base64 endings of 2, 3 and 4 characters, and 8192 is the most the encoder
        // takes.
        int const size_class = between(0, 2);
        qsizetype const material_bytes = size_class == 0 ? between(1, 3)
            : size_class == 1                            ? between(4, 600)
                                                         : 8'192;
        // The endpoint is empty about one time in four. A braced list is evaluated from left to
        // right, so the draws happen in a fixed order and the seed keeps its meaning.
        return Joint_pairing_material { 1, bytes(32), between(0, 3) == 0 ? QUrl() : endpoint(),
            bytes(32), Locator_capability { 1, static_cast<std::uint16_t>(between(1, 65'535)) },
            Optional_relay_capability { 1, bytes(material_bytes) } };
    }

    std::int64_t expiry()
    {
        // The largest 64-bit value comes up one time in five; a double cannot hold it exactly, so
        // a decoder that went through one would return something else. Otherwise the 1 + keeps the
        // expiry above 0, which is refused, and the cast comes before the multiplication, whose
        // result can reach almost 4 * 10^12.
        return between(0, 4) == 0
            ? std::numeric_limits<std::int64_t>::max()
            : 1 + static_cast<std::int64_t>(m_random.bounded(1'000'000'000)) * 4'000;
    }

private:
    // Shared by all the methods above, so adding, removing or moving one draw changes every value
    // after it.
    QRandomGenerator m_random;
};

TEST(Pairing_wire_records, generated_values_decode_to_themselves)
{
    Generator generate(103);
    for (int round = 0; round < 400; ++round) {
        // One draw decides for both the request and the response of a round, so each round tests
        // either the plain or the relay form of the two.
        bool const relay = generate.between(0, 1) == 1;
        // The version is 1 exactly when the scope has the relay, as the encoder requires.
        Pairing_wire_request const request { generate.identity(),
            pairing_base64url(generate.bytes(16)), generate.label(), generate.scope(relay),
            relay ? 1 : 0 };
        QByteArray const request_text = encode_pairing_request(request);
        // Checked before decoding: an empty text means the generator and the encoder disagree
        // about a rule, which is a different failure from a faulty round trip.
        ASSERT_FALSE(request_text.isEmpty()) << request.device_label.toStdString();
        EXPECT_EQ(decode_pairing_request(request_text), request) << request_text.toStdString();

        // An acceptance, so the code stays empty; the material is added below only if the scope
        // grants the relay.
        Pairing_wire_response response { true, generate.identity(), generate.identity(),
            pairing_base64url(generate.bytes(32)), generate.expiry(), generate.scope(relay),
            QString(), std::nullopt };
        if (relay)
            response.optional_relay = generate.material();
        QByteArray const response_text = encode_pairing_response(response);
        ASSERT_FALSE(response_text.isEmpty()) << round;
        // The message is cut to 400 bytes because 8192 bytes of material alone take 10923
        // characters.
        EXPECT_EQ(decode_pairing_response(response_text), response)
            << response_text.left(400).toStdString();
    }
    // A rejection has no content that varies, so one round trip outside the loop is enough.
    EXPECT_EQ(decode_pairing_response(encode_pairing_rejection()), samples::rejection());
}

} // namespace
} // namespace corvantic::companion
