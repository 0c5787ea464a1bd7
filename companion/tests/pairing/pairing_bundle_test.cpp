/*
 * Checks that a pairing bundle has exactly one accepted text. Fixed samples pin the encoded bytes,
 * tables of single changes show what the encoder and the decoder refuse, and bundles drawn from a
 * seeded generator go through both and must come back equal. The one tolerance is a locator that
 * cannot be read: the decoder then returns the bundle without it, provided the rest is still
 * canonical. The last tests cover the helpers that derive the pairing endpoint, the correlation
 * tag and the request for the relay.
 */
#include "companion/pairing/pairing_bundle.h"
#include "companion/pairing/pairing_document.h"
#include "companion/tests/pairing/pairing_samples.h"
#include "companion/tests/pairing/pairing_test_edits.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QUuid>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;
namespace samples = pairing_samples;
using samples::edited;


TEST(Pairing_bundle, encodes_compact_members_in_key_order)
{
    QString const secret = samples::pairing_secret();
    QString const leaf = pairing_base64url(samples::leaf_digest());
    // The sample bytes are chosen so that both '-' and '_' appear, the two characters in which
    // base64url differs from standard base64. Without padding, 16 bytes take 22 characters and the
    // 32 bytes of the digest take 43.
    EXPECT_EQ(secret, u"-_8-AQIDBAUGBwgJCgsM_g"_s);
    EXPECT_EQ(leaf, u"-_-_-_8AESIzRFVmd4iZqrvM3e7_ABEiM0RVZneImao"_s);
    QByteArray const plain =
        "{\"capability_scope\":[\"sessions.read\",\"terminal.input\"],"
        "\"companion_endpoint\":\"wss://192.168.1.5:7000/companion\","
        "\"expires_at_ms\":1766340000000,"
        "\"installation_id\":\"0b6d3f2a-91c4-4e58-a7d3-000000000001\","
        "\"leaf_certificate_sha256\":\"-_-_-_8AESIzRFVmd4iZqrvM3e7_ABEiM0RVZneImao\","
        "\"pairing_secret\":\"-_8-AQIDBAUGBwgJCgsM_g\","
        "\"type\":\"corvantic.pairing.bundle\",\"version\":2}";
    // Members without a value are left out and not written as null: this sample has neither a
    // locator nor a relay version.
    EXPECT_EQ(encode_pairing_bundle(samples::bundle()), plain);
    EXPECT_EQ(pairing_bundle_qr_payload(samples::bundle()), plain);
    EXPECT_EQ(pairing_bundle_manual_text(samples::bundle()), QString::fromUtf8(plain));

    // Here the optional members are present and have to fall into key order too, the locator and
    // then the relay version, both before the secret.
    QByteArray const joint = encode_pairing_bundle(samples::joint_bundle());
    EXPECT_TRUE(joint.contains("\"capability_scope\":[\"pairing.device_identity\","
                               "\"pairing.optional_relay\",\"sessions.read\"],"));
    EXPECT_TRUE(joint.contains(",\"locator\":{\"udp_port\":47001,\"version\":1},"
                               "\"optional_relay_version\":1,\"pairing_secret\":"));
}

// Each case makes one change to a bundle that encodes, so a refusal can be put down to that
// change. Refusal shows as an empty result, not as an error value.
TEST(Pairing_bundle, encoder_refuses_a_bundle_that_breaks_a_rule)
{
    struct Case {
        char const* name;
        std::function<void(Pairing_bundle&)> change;
    };
    // Makes a change that replaces only the endpoint. The inner function keeps the bare pointer,
    // which is fine for string literals, as they live as long as the program.
    auto const endpoint = [](char const* text) {
        return
            [text](Pairing_bundle& b) { b.companion_endpoint = QUrl(QString::fromLatin1(text)); };
    };
    // Some secrets here would still decode to the right bytes and are refused for their spelling
    // alone. In the case with stray bits, 22 characters carry 132 bits for 128 bits of data, so
    // the last four bits must be zero: the sample's final 'g' is 100000 in binary, and 'h' is
    // 100001, which sets one of the spare bits.
    Case const cases[] = {
        { "identity in upper case",
            [](Pairing_bundle& b) { b.installation_id = b.installation_id.toUpper(); } },
        { "null identity",
            [](Pairing_bundle& b) {
                b.installation_id = u"00000000-0000-0000-0000-000000000000"_s;
            } },
        { "scheme ws", endpoint("ws://192.168.1.5:7000/companion") },
        { "no port", endpoint("wss://192.168.1.5/companion") },
        { "port 0", endpoint("wss://192.168.1.5:0/companion") },
        { "trailing slash", endpoint("wss://192.168.1.5:7000/companion/") },
        { "query", endpoint("wss://192.168.1.5:7000/companion?a=1") },
        { "empty query", endpoint("wss://192.168.1.5:7000/companion?") },
        { "fragment", endpoint("wss://192.168.1.5:7000/companion#f") },
        { "user information", endpoint("wss://u@192.168.1.5:7000/companion") },
        { "host name", endpoint("wss://desktop.local:7000/companion") },
        { "unspecified host", endpoint("wss://0.0.0.0:7000/companion") },
        { "broadcast host", endpoint("wss://255.255.255.255:7000/companion") },
        { "multicast host", endpoint("wss://224.0.0.251:7000/companion") },
        { "IPv6 host", endpoint("wss://[::1]:7000/companion") },
        { "path /pair", endpoint("wss://192.168.1.5:7000/pair") },
        { "empty endpoint", endpoint("") },
        { "31-byte digest", [](Pairing_bundle& b) { b.leaf_certificate_sha256.chop(1); } },
        { "33-byte digest", [](Pairing_bundle& b) { b.leaf_certificate_sha256 += 'x'; } },
        { "15-byte secret",
            [](Pairing_bundle& b) {
                // 15 bytes make 20 characters of well-formed base64url with no spare bits, so only
                // the length rule can refuse them.
                b.pairing_secret = pairing_base64url(samples::counting_bytes(15, 1));
            } },
        { "17-byte secret",
            [](Pairing_bundle& b) {
                b.pairing_secret = pairing_base64url(samples::counting_bytes(17, 1));
            } },
        { "padded secret", [](Pairing_bundle& b) { b.pairing_secret += u"=="_s; } },
        { "standard-alphabet secret",
            [](Pairing_bundle& b) { b.pairing_secret.replace(u'-', u'+').replace(u'_', u'/'); } },
        { "secret with stray bits", [](Pairing_bundle& b) { b.pairing_secret.back() = u'h'; } },
        { "expiry 0", [](Pairing_bundle& b) { b.expires_at_ms = 0; } },
        { "negative expiry", [](Pairing_bundle& b) { b.expires_at_ms = -1; } },
        { "empty scope", [](Pairing_bundle& b) { b.capability_scope.clear(); } },
        { "invalid name", [](Pairing_bundle& b) { b.capability_scope.insert(u"Sessions"_s); } },
        { "relay without device identity",
            [](Pairing_bundle& b) { b.capability_scope.insert(u"pairing.optional_relay"_s); } },
        { "locator version 2",
            [](Pairing_bundle& b) { b.locator = Locator_capability { 2, 47'001 }; } },
        { "locator port 0", [](Pairing_bundle& b) { b.locator = Locator_capability { 1, 0 }; } },
        { "over 4096 bytes",
            [](Pairing_bundle& b) { b.capability_scope.unite(samples::filler_names(62)); } },
        { "over 96 values",
            [](Pairing_bundle& b) {
                // Objects, arrays and plain values all count, the outermost object included, but
                // member names do not. The bundle with a locator has 14 values, so 88 more names
                // make 102. The names are short, which keeps the text far below 4096 bytes and
                // leaves the value limit as the only one broken.
                for (int i = 0; i < 88; ++i)
                    b.capability_scope.insert(u"n%1"_s.arg(i));
            } },
    };
    for (Case const& c : cases) {
        Pairing_bundle bundle = samples::bundle_with_locator();
        // Shows that the bundle is good before the change; without this, a broken sample would let
        // each case pass for the wrong reason.
        ASSERT_FALSE(encode_pairing_bundle(bundle).isEmpty());
        c.change(bundle);
        EXPECT_TRUE(encode_pairing_bundle(bundle).isEmpty()) << c.name;
        EXPECT_TRUE(pairing_bundle_manual_text(bundle).isEmpty()) << c.name;
        // The pairing endpoint is refused for a fault anywhere in the bundle, even when the
        // companion endpoint itself is well formed, as in the cases on the secret or the scope.
        EXPECT_FALSE(pairing_endpoint_for_bundle(bundle)) << c.name;
    }

    // The limits themselves are allowed.
    Pairing_bundle bundle = samples::bundle();
    // Highest port and latest expiry together, on a loopback host, which is not among the refused
    // kinds.
    bundle.companion_endpoint = QUrl(u"wss://127.0.0.1:65535/companion"_s);
    bundle.locator = Locator_capability { 1, 65'535 };
    bundle.expires_at_ms = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(encode_pairing_bundle(bundle).isEmpty());
    // The host is one below the broadcast address, with the lowest port and the earliest expiry.
    bundle.companion_endpoint = QUrl(u"wss://255.255.255.254:1/companion"_s);
    bundle.locator = Locator_capability { 1, 1 };
    bundle.expires_at_ms = 1;
    // Device identity may be asked for without the relay, though the relay may not be asked for
    // without device identity.
    bundle.capability_scope = { u"pairing.device_identity"_s };
    EXPECT_FALSE(encode_pairing_bundle(bundle).isEmpty());
}

// Two outcomes count as success: the exact encoding gives its bundle back, and an otherwise exact
// encoding with an unreadable locator gives the bundle without one. Anything else is refused as a
// whole, even where a JSON reader would see the same values.
TEST(Pairing_bundle, decoder_accepts_only_the_encoding_or_a_dropped_locator)
{
    QByteArray const plain = encode_pairing_bundle(samples::bundle());
    QByteArray const located = encode_pairing_bundle(samples::bundle_with_locator());
    QByteArray const joint = encode_pairing_bundle(samples::joint_bundle());
    QString const secret = samples::pairing_secret();
    QByteArray const leaf = pairing_base64url(samples::leaf_digest()).toLatin1();

    // Padding a locator member with text until the document has `size` bytes: its locator is
    // then one this version cannot read.
    auto const with_unread_locator_of_size = [&](qsizetype size) {
        // A third member makes the locator unreadable, and "note" sorts before "udp_port", so the
        // members stay in key order and the order rule is not what gets tested.
        QByteArray document = edited(located, "\"locator\":{", "\"locator\":{\"note\":\"\",");
        // The 8 is the length of "note":" with its three quotes, so the filler lands inside the
        // empty text. The size must not be below that of the document with the empty note, or the
        // filler's length would be negative.
        document.insert(
            document.indexOf("\"note\":\"") + 8, QByteArray(size - document.size(), 'n'));
        return document;
    };
    // The locator's start with `extra` more members before its own two.
    auto const locator_with_members = [](int extra) {
        // Names run from 'a', which sorts before "udp_port" and so keeps the key order. 10 extra
        // members with the locator's own two make 12, the most that one object may have; 11 extra
        // make 13.
        QByteArray start = "\"locator\":{";
        for (int member = 0; member < extra; ++member)
            start += "\"" + QByteArray(1, static_cast<char>('a' + member)) + "\":0,";
        return start;
    };

    auto const zeros = [](int count) {
        // Starts with one zero, so the count must be at least 1: 3 gives 0,0,0.
        QByteArray list = "0";
        for (int i = 1; i < count; ++i)
            list += ",0";
        return list;
    };

    struct Case {
        char const* name;
        QByteArray input;
        // Empty when the input must be refused. For a dropped locator this is the plain sample, so
        // the comparison also shows that nothing else was lost.
        std::optional<Pairing_bundle> expected;
    };
    std::optional<Pairing_bundle> const refused;
    // Limits on the document are tested from both sides, inside an unreadable locator: at the
    // limit only the locator is dropped, one past it the whole input is refused. For values, the
    // located bundle has 14, the added array is one more, and 81 zeros bring it to 96; 82 make 97.
    // For depth, the bundle is level 1 and its locator level 2, so [[1]] reaches level 4 and
    // [[[1]]] level 5. Faults of spelling, order or duplication within the locator also refuse the
    // whole input.
    Case const cases[] = {
        { "plain", plain, samples::bundle() },
        { "with locator", located, samples::bundle_with_locator() },
        { "joint", joint, samples::joint_bundle() },
        { "space after a colon", edited(plain, "\"type\":", "\"type\": "), refused },
        { "space at the end", plain + ' ', refused },
        { "line feed at the end", plain + '\n', refused },
        { "two members swapped",
            edited(plain, "\"type\":\"corvantic.pairing.bundle\",\"version\":2",
                "\"version\":2,\"type\":\"corvantic.pairing.bundle\""),
            refused },
        { "version 2.0", edited(plain, "\"version\":2", "\"version\":2.0"), refused },
        { "version 1", edited(plain, "\"version\":2", "\"version\":1"), refused },
        { "version as text", edited(plain, "\"version\":2", "\"version\":\"2\""), refused },
        { "expiry with a fraction", edited(plain, "1766340000000", "1766340000000.0"), refused },
        { "expiry in exponent form", edited(plain, "1766340000000", "1.76634e12"), refused },
        { "expiry as text", edited(plain, "1766340000000", "\"1766340000000\""), refused },
        { "expiry 0", edited(plain, "1766340000000", "0"), refused },
        { "expiry past the 64-bit range", edited(plain, "1766340000000", "9223372036854775808"),
            refused },
        { "other type", edited(plain, "corvantic.pairing.bundle", "corvantic.pairing.request"),
            refused },
        { "names descending",
            edited(plain, "[\"sessions.read\",\"terminal.input\"]",
                "[\"terminal.input\",\"sessions.read\"]"),
            refused },
        { "name duplicated",
            edited(plain, "[\"sessions.read\",\"terminal.input\"]",
                "[\"sessions.read\",\"sessions.read\",\"terminal.input\"]"),
            refused },
        { "empty scope", edited(plain, "[\"sessions.read\",\"terminal.input\"]", "[]"), refused },
        { "invalid name", edited(plain, "\"sessions.read\"", "\"Sessions.read\""), refused },
        { "padded secret", edited(plain, secret.toLatin1(), secret.toLatin1() + "=="), refused },
        { "standard-alphabet secret",
            edited(plain, secret.toLatin1(), secret.toLatin1().replace('-', '+').replace('_', '/')),
            refused },
        { "padded digest", edited(plain, leaf, leaf + "="), refused },
        { "standard-alphabet digest",
            edited(plain, leaf, QByteArray(leaf).replace('-', '+').replace('_', '/')), refused },
        { "escaped slash in the endpoint",
            edited(plain, "wss://192.168.1.5", "wss:\\/\\/192.168.1.5"), refused },
        { "endpoint host with a leading zero", edited(plain, "192.168.1.5", "192.168.1.05"),
            refused },
        { "endpoint in upper case", edited(plain, "wss://", "WSS://"), refused },
        { "endpoint path escaped", edited(plain, "/companion", "/compan%69on"), refused },
        { "relay version without the relay",
            edited(plain, "\"pairing_secret\"", "\"optional_relay_version\":1,\"pairing_secret\""),
            refused },
        { "relay version 2",
            edited(joint, "\"optional_relay_version\":1", "\"optional_relay_version\":2"),
            refused },
        { "relay version 0",
            edited(joint, "\"optional_relay_version\":1", "\"optional_relay_version\":0"),
            refused },
        { "relay requested without its version", edited(joint, "\"optional_relay_version\":1,", ""),
            refused },
        { "extra member", edited(plain, "{", "{\"a\":1,"), refused },
        { "member missing", edited(plain, "\"expires_at_ms\":1766340000000,", ""), refused },
        { "byte-order mark", "\xef\xbb\xbf" + plain, refused },
        { "locator version 2 dropped", edited(located, "\"version\":1}", "\"version\":2}"),
            samples::bundle() },
        { "locator port 0 dropped", edited(located, "47001", "0"), samples::bundle() },
        { "locator with a third member dropped",
            edited(located, "\"locator\":{", "\"locator\":{\"tcp_port\":1,"), samples::bundle() },
        { "locator as text dropped",
            edited(located, "{\"udp_port\":47001,\"version\":1}", "\"47001\""), samples::bundle() },
        { "locator at depth 4 dropped", edited(located, "\"version\":1}", "\"version\":[[1]]}"),
            samples::bundle() },
        { "locator with 12 members dropped",
            edited(located, "\"locator\":{", locator_with_members(10)), samples::bundle() },
        { "document of 4096 bytes with its locator dropped", with_unread_locator_of_size(4'096),
            samples::bundle() },
        { "document of 4097 bytes", with_unread_locator_of_size(4'097), refused },
        { "document of 96 values with its locator dropped",
            edited(located, "\"locator\":{", "\"locator\":{\"a\":[" + zeros(81) + "],"),
            samples::bundle() },
        { "document of 97 values",
            edited(located, "\"locator\":{", "\"locator\":{\"a\":[" + zeros(82) + "],"), refused },
        { "locator member of the largest integer dropped",
            edited(located, "\"locator\":{", "\"locator\":{\"a\":9223372036854775807,"),
            samples::bundle() },
        { "locator member past the largest integer",
            edited(located, "\"locator\":{", "\"locator\":{\"a\":9223372036854775808,"), refused },
        { "depth 5", edited(located, "\"version\":1}", "\"version\":[[[1]]]}"), refused },
        { "13 members in one object", edited(located, "\"locator\":{", locator_with_members(11)),
            refused },
        { "locator version 1.0", edited(located, "\"version\":1}", "\"version\":1.0}"), refused },
        { "locator port with a fraction dropped", edited(located, "47001", "47001.5"),
            samples::bundle() },
        { "locator with a space", edited(located, "\"locator\":{", "\"locator\": {"), refused },
        { "locator members swapped",
            edited(located, "{\"udp_port\":47001,\"version\":1}",
                "{\"version\":1,\"udp_port\":47001}"),
            refused },
        { "unread locator in a non-canonical bundle",
            edited(edited(located, "\"version\":1}", "\"version\":2}"), "bundle\",\"version\":2}",
                "bundle\",\"version\":2.0}"),
            refused },
        { "unread locator and relay version without the relay",
            edited(edited(located, "\"version\":1}", "\"version\":2}"), "\"pairing_secret\"",
                "\"optional_relay_version\":1,\"pairing_secret\""),
            refused },
        { "locator member duplicated",
            edited(located, "\"locator\":{", "\"locator\":{\"udp_port\":1,"), refused },
        { "empty", QByteArray(), refused },
        { "array", "[" + plain + "]", refused },
    };
    for (Case const& c : cases) {
        std::optional<Pairing_bundle> const decoded = decode_pairing_bundle(c.input);
        // Compares the optionals themselves, so a refusal matches only an empty expectation and a
        // bundle only an equal one.
        EXPECT_EQ(decoded, c.expected) << c.name;
    }
    // Checks the helper itself: had it missed the size, the two cases at the byte limit would not
    // show where the limit lies.
    EXPECT_EQ(with_unread_locator_of_size(4'097).size(), 4'097);
}

QString random_identity(QRandomGenerator& random)
{
    QByteArray bytes(16, Qt::Uninitialized);
    // Four 32-bit numbers fill the 16 bytes. Version and variant bits stay random, so the encoder
    // has to take identities that do not follow a particular UUID version.
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces);
}

QByteArray random_bytes(QRandomGenerator& random, qsizetype count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // The bound is exclusive, so each byte can take any value from 0 to 255.
    for (char& byte : bytes)
        byte = static_cast<char>(random.bounded(256));
    return bytes;
}

QUrl random_endpoint(QRandomGenerator& random)
{
    // Draws again until the address is one the encoder takes. Multicast, unspecified and broadcast
    // hosts are the kinds refused in the encoder's table, and one of them here would fail the
    // round trip for no fault of the code under test.
    for (;;) {
        QHostAddress const address(random.generate());
        if (address.isMulticast() || address == QHostAddress(QHostAddress::AnyIPv4)
            || address == QHostAddress(QHostAddress::Broadcast))
            continue;
        QUrl url;
        url.setScheme(u"wss"_s);
        url.setHost(address.toString());
        // bounded(65'535) gives 0 to 65534, so adding 1 covers the ports 1 to 65535 and leaves out
        // 0.
        url.setPort(1 + static_cast<int>(random.bounded(65'535)));
        url.setPath(u"/companion"_s);
        return url;
    }
}

QSet<QString> random_scope(QRandomGenerator& random)
{
    static QStringList const names = { u"sessions.read"_s, u"terminal.input"_s, u"accounts.read"_s,
        u"launch"_s, u"a"_s, u"z9-_."_s, QString(64, u'q') };
    QSet<QString> scope;
    // An empty scope is refused, so the draw repeats until a name is in. Each of the seven names
    // is taken half of the time, which leaves a pass empty about once in 128.
    while (scope.isEmpty()) {
        for (QString const& name : names) {
            if (random.bounded(2) == 0)
                scope.insert(name);
        }
    }
    if (random.bounded(3) == 0)
        scope.insert(u"pairing.device_identity"_s);
    // The relay is added together with device identity, because a scope with the relay alone would
    // not encode.
    if (random.bounded(3) == 0)
        scope.unite({ u"pairing.device_identity"_s, u"pairing.optional_relay"_s });
    return scope;
}

TEST(Pairing_bundle, generated_bundles_decode_to_themselves)
{
    // The fixed seed draws the same bundles in each run, so a failure can be repeated. A change in
    // the order or number of draws changes the bundles that follow.
    QRandomGenerator random(15);
    for (int round = 0; round < 500; ++round) {
        Pairing_bundle bundle;
        bundle.installation_id = random_identity(random);
        bundle.companion_endpoint = random_endpoint(random);
        bundle.leaf_certificate_sha256 = random_bytes(random, 32);
        bundle.pairing_secret = pairing_base64url(random_bytes(random, 16));
        // The shift gives 0 to the largest 64-bit signed value, and the remainder maps that
        // largest value to 0. Adding 1 then gives 1 up to the largest value: it cannot overflow,
        // and it cannot give the refused expiry 0.
        bundle.expires_at_ms = 1
            + static_cast<std::int64_t>(random.generate64() >> 1)
                % std::numeric_limits<std::int64_t>::max();
        bundle.capability_scope = random_scope(random);
        // About half of the bundles have no locator, so both forms of the text are covered.
        // Version 1 is the one the decoder reads.
        if (random.bounded(2) == 0)
            bundle.locator =
                Locator_capability { 1, static_cast<std::uint16_t>(1 + random.bounded(65'535)) };
        QByteArray const encoded = encode_pairing_bundle(bundle);
        // Stops at the first bundle that does not encode and names its round, as there is no text
        // to print yet.
        ASSERT_FALSE(encoded.isEmpty()) << round;
        EXPECT_EQ(decode_pairing_bundle(encoded), bundle) << encoded.toStdString();
        EXPECT_EQ(pairing_bundle_qr_payload(bundle), encoded);
        EXPECT_EQ(pairing_bundle_manual_text(bundle), QString::fromUtf8(encoded));
        std::optional<QUrl> const pairing = pairing_endpoint_for_bundle(bundle);
        // Fatal, because the lines below dereference the result.
        ASSERT_TRUE(pairing);
        EXPECT_EQ(pairing->path(), u"/pair"_s);
        EXPECT_EQ(pairing->host(), bundle.companion_endpoint.host());
        EXPECT_EQ(pairing->port(), bundle.companion_endpoint.port());
    }
}

TEST(Pairing_bundle, pairing_endpoint_keeps_scheme_host_and_port)
{
    Pairing_bundle bundle = samples::bundle();
    // The port is the usual one for wss, and it still has to appear in the result.
    bundle.companion_endpoint = QUrl(u"wss://10.0.0.2:443/companion"_s);
    std::optional<QUrl> const endpoint = pairing_endpoint_for_bundle(bundle);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->toString(QUrl::FullyEncoded), u"wss://10.0.0.2:443/pair"_s);
}

TEST(Pairing_bundle, correlation_tag_is_the_start_of_the_payload_digest)
{
    // No payload gives no tag, not the digest of nothing. The encoder returns an empty payload for
    // a bundle it refuses, so such a bundle has an empty tag as well.
    EXPECT_EQ(pairing_correlation_tag(QByteArray()), QString());
    // The SHA-256 of "abc" is a published test value, which ties the tag to the algorithm
    // independently of Qt's own hash below.
    EXPECT_EQ(pairing_correlation_tag("abc"), u"ba7816bf8f01cfea"_s);
    QByteArray const payload = encode_pairing_bundle(samples::bundle());
    QString const tag = pairing_correlation_tag(payload);
    // 16 hexadecimal digits are the first 8 bytes of the digest.
    EXPECT_EQ(tag,
        QString::fromLatin1(
            QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex().left(16)));
    EXPECT_EQ(tag.size(), 16);
    EXPECT_EQ(tag, tag.toLower());
}

TEST(Pairing_bundle, requests_optional_relay_looks_for_its_one_name)
{
    // Only the relay's name is looked for: the answer is yes even though a bundle with this scope
    // would not encode for want of device identity.
    EXPECT_TRUE(requests_optional_relay({ u"pairing.optional_relay"_s }));
    EXPECT_TRUE(requests_optional_relay(samples::joint_scope()));
    EXPECT_FALSE(requests_optional_relay(samples::scope()));
    // The whole name has to match, with its case: a longer name that starts the same and one with
    // a capital letter do not count.
    EXPECT_FALSE(
        requests_optional_relay({ u"pairing.optional_relay.v2"_s, u"Pairing.optional_relay"_s }));
    EXPECT_FALSE(requests_optional_relay({}));
}

} // namespace
} // namespace corvantic::companion
