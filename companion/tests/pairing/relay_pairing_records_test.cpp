/*
 * Checks the byte formats used for relay pairing: the low-level record writer and reader, the
 * invitation text, and the rendezvous, reconnect, capability and signed request records. Most
 * tests start from a valid sample, encode it, then alter one thing and expect the encoder to give
 * an empty result or the decoder to give no value. Small helpers take an invitation text apart
 * into its binary record and put an altered record back behind the prefix, so that a change
 * reaches the checks on the record itself. Round trips also encode the decoded value again, which
 * pins each format to a single spelling. Time is passed in as a number, so expiry is tested
 * without reading a clock.
 */
#include "companion/pairing/relay_pairing_records.h"
#include "companion/tests/pairing/relay_pairing_samples.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <functional>
#include <gtest/gtest.h>
#include <random>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using namespace relay_samples;

// Gives the encoded text as a plain byte array, which is empty when the encoder refuses the
// invitation. A caller that wants the reason passes an error object; the others leave it null.
QByteArray text_of(Relay_invitation const& invitation, relay_invitation_error_t* error = nullptr)
{
    // The encoder returns a temporary buffer and the view points into it, so the bytes are copied
    // before the statement ends.
    return encode_relay_invitation(invitation, error).view().toByteArray();
}

// Undoes the outer layer of an invitation text. The prefix "corvantic-relay:" is 16 characters
// long, so the base64url part starts at index 16; a text shorter than that breaks the precondition
// of sliced().
QByteArray record_of(QByteArray const& text)
{
    return QByteArray::fromBase64(text.sliced(16), QByteArray::Base64UrlEncoding);
}

// The reverse of record_of. It checks nothing about the record, so broken bytes arrive at the
// decoder in well-formed base64url and are refused for their content, not for their spelling.
QByteArray text_with_record(QByteArray const& record)
{
    return "corvantic-relay:"
        + record.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The one occurrence of `from` in `bytes` replaced by `to`.
QByteArray replaced(QByteArray bytes, QByteArrayView from, QByteArrayView to)
{
    // These checks keep a case honest: if the sample changed and the bytes were missing or
    // occurred twice, the case might test something other than its name says. They are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    qsizetype const at = bytes.indexOf(from);
    EXPECT_GE(at, 0);
    EXPECT_EQ(bytes.indexOf(from, at + 1), -1);
    return bytes.replace(at, from.size(), to.toByteArray());
}

// Spells a field the way the record writer does: a 16-bit big-endian length, then the bytes. "a.b"
// becomes 00 03 61 2e 62. The length is cast down to 16 bits, so the text must not exceed 65535
// bytes.
QByteArray text_field(QByteArrayView text)
{
    QByteArray field(2, '\0');
    qToBigEndian(static_cast<std::uint16_t>(text.size()), field.data());
    return field + text.toByteArray();
}

// Compares field by field, and looks at secrets through their views. The failures are not fatal,
// so one run reports every field that differs.
void expect_same(Relay_invitation const& decoded, Relay_invitation const& original)
{
    EXPECT_EQ(decoded.binding, original.binding);
    EXPECT_EQ(decoded.pairing_secret, original.pairing_secret);
    EXPECT_EQ(decoded.expires_at_ms, original.expires_at_ms);
    EXPECT_EQ(decoded.capability_scope, original.capability_scope);
    EXPECT_EQ(decoded.rendezvous.assertion.view(), original.rendezvous.assertion.view());
    EXPECT_EQ(decoded.rendezvous.expires_at_ms, original.rendezvous.expires_at_ms);
    // The usable-until time is not carried by an invitation, so it comes out as zero. Decoding a
    // separate rendezvous record is what fills it in.
    EXPECT_EQ(decoded.rendezvous.usable_until_ms, 0);
    EXPECT_EQ(decoded.pre_shared_key.view(), original.pre_shared_key.view());
}

// A writer gets a fixed capacity. A write that does not fit marks it as failed and withdraws the
// whole record, yet the needed size goes on counting, so a caller can report how large the record
// would have been.
TEST(Relay_record_codec, counts_what_does_not_fit_and_gives_no_record)
{
    // Twelve bytes are filled exactly: 8 for the u64, 2 for the length and 2 for "ab". Reaching
    // the capacity is not a failure.
    Relay_record_writer writer(12);
    writer.write_u64(1);
    writer.write_bytes("ab");
    EXPECT_FALSE(writer.failed());
    // The size is given because the literal contains zero bytes. It is split before "ab" because a
    // and b are hex digits and would otherwise be read as part of the \x02 escape.
    EXPECT_EQ(writer.record(),
        QByteArrayView("\0\0\0\0\0\0\0\x01\0\x02"
                       "ab",
            12));
    writer.write_text(u"more");
    EXPECT_TRUE(writer.failed());
    // The text "more" needs 2 + 4 bytes on top of the 12 already written, which makes 18.
    EXPECT_EQ(writer.needed(), 18);
    EXPECT_TRUE(writer.record().isEmpty());

    // The capacity of 70000 would hold these bytes, so the failure can only come from the 16-bit
    // length, whose largest value is 65535.
    Relay_record_writer large(70'000);
    large.write_bytes(QByteArray(65'536, 'x'));
    EXPECT_TRUE(large.failed()) << "a byte field holds at most 65535 bytes";
}

TEST(Relay_record_codec, reads_only_inside_the_record)
{
    // One malformed record and the single read that must fail on it.
    struct Case {
        char const* name;
        QByteArray record;
        std::function<void(Relay_record_reader&)> read;
    };
    // Eight big-endian bytes, used here both as a bare number and as the count in front of a
    // scope's names.
    auto const u64 = [](std::uint64_t value) {
        QByteArray field(8, '\0');
        qToBigEndian(value, field.data());
        return field;
    };
    // The text cases differ in kind: c3 28 is a lead byte without its continuation, c0 af is "/"
    // spelt in two bytes where one is enough, and U+0000 is valid UTF-8 that is refused all the
    // same. The scope cases fix one order and one spelling: a count of at least one, then valid
    // names in ascending order without repeats. The largest count of all has only one name behind
    // it, so reading has to stop at the end of the data.
    Case const cases[] = {
        { "a u64 of seven bytes", QByteArray(7, '\0'),
            [](Relay_record_reader& r) { (void)r.read_u64(); } },
        { "a length past the end",
            QByteArray("\0\x05"
                       "abcd",
                6),
            [](Relay_record_reader& r) { (void)r.read_bytes(); } },
        { "half a length", QByteArray(1, '\0'),
            [](Relay_record_reader& r) { (void)r.read_bytes(); } },
        { "invalid UTF-8", QByteArray("\0\x02\xc3\x28", 4),
            [](Relay_record_reader& r) { (void)r.read_text(); } },
        { "overlong UTF-8", QByteArray("\0\x02\xc0\xaf", 4),
            [](Relay_record_reader& r) { (void)r.read_text(); } },
        { "U+0000",
            QByteArray("\0\x03"
                       "a\0b",
                5),
            [](Relay_record_reader& r) { (void)r.read_text(); } },
        { "an empty scope", u64(0), [](Relay_record_reader& r) { (void)r.read_scope(); } },
        { "a count past the end", u64(0xffff'ffff'ffff'ffff) + text_field("a.b"),
            [](Relay_record_reader& r) { (void)r.read_scope(); } },
        { "names unsorted", u64(2) + text_field("b") + text_field("a"),
            [](Relay_record_reader& r) { (void)r.read_scope(); } },
        { "a name twice", u64(2) + text_field("a") + text_field("a"),
            [](Relay_record_reader& r) { (void)r.read_scope(); } },
        { "an invalid name", u64(1) + text_field("A"),
            [](Relay_record_reader& r) { (void)r.read_scope(); } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Relay_record_reader reader(c.record);
        c.read(reader);
        EXPECT_TRUE(reader.failed());
        // A failed reader must not count as finished either, so a caller that only asks finished()
        // at the end still notices an earlier failure.
        EXPECT_FALSE(reader.finished());
    }
    // The good counterpart of the scope cases above: count 2, then "a" and "b" in order. It shows
    // that those cases fail for their fault and not because of how the fields are built.
    QByteArray const scope = u64(2) + text_field("a") + text_field("b");
    Relay_record_reader reader(scope);
    EXPECT_EQ(reader.read_scope(), (QSet<QString> { u"a"_s, u"b"_s }));
    EXPECT_TRUE(reader.finished());
}

// On success the error object is filled in too: the code is none, and both lengths describe what
// was encoded. The encoded length counts the whole text including the prefix, not the binary
// record.
TEST(Relay_invitation, decodes_what_it_encodes)
{
    Relay_invitation const invitation = relay_samples::invitation();
    relay_invitation_error_t error;
    QByteArray const text = text_of(invitation, &error);
    ASSERT_FALSE(text.isEmpty()) << error.code;
    EXPECT_EQ(error.code, relay_invitation_error_t::none);
    EXPECT_EQ(error.assertion_length, invitation.rendezvous.assertion.size());
    EXPECT_EQ(error.encoded_length, text.size());
    EXPECT_TRUE(is_relay_invitation(text));
    std::optional<Relay_invitation> const decoded = decode_relay_invitation(text, now_ms);
    ASSERT_TRUE(decoded);
    expect_same(*decoded, invitation);
}

// The decoder accepts only the exact text the encoder would write. Each case decodes to nothing
// although it is one small step away from a good text.
TEST(Relay_invitation, refuses_its_own_text_with_one_change)
{
    QByteArray const good = text_of(relay_samples::invitation());
    QByteArray const record = record_of(good);
    // The same record in the other base64 alphabet, with + and / where base64url has - and _. If
    // the sample record needed neither character, both texts would be equal and the case would
    // prove nothing, hence the assertion below.
    QByteArray const standard =
        "corvantic-relay:" + record.toBase64(QByteArray::OmitTrailingEquals);
    ASSERT_NE(standard, good) << "the sample must hold characters the alphabets spell apart";
    // The three names as they lie side by side in the record, in ascending order. Swapping whole
    // fields, with their lengths, leaves the record readable, so only the rule about order or
    // repeats is broken.
    QByteArray const device = text_field("pairing.device_identity");
    QByteArray const relay = text_field("pairing.optional_relay");
    QByteArray const reads = text_field("sessions.read");
    QByteArray version_2 = record;
    // The version is a big-endian u64 at the start of the record, so byte 7 is its lowest byte.
    version_2[7] = 2;
    QByteArray end_mark_2 = record;
    end_mark_2[end_mark_2.size() - 1] = 2;
    struct Case {
        char const* name;
        QByteArray text;
    };
    // The replacements inside strings have the same length as the originals, so the length fields
    // in front of them stay correct and the decoder has to object to the content.
    Case const cases[] = {
        { "padding", good + "=" },
        { "standard alphabet", standard },
        { "names unsorted",
            text_with_record(replaced(record, device + relay + reads, relay + device + reads)) },
        { "a name twice",
            text_with_record(replaced(record, device + relay + reads, device + device + reads)) },
        { "version 2", text_with_record(version_2) },
        { "end mark 2", text_with_record(end_mark_2) },
        { "a byte after the end mark", text_with_record(record + '\x01') },
        { "another contract",
            text_with_record(replaced(record, "relay-contract/v1", "relay-contract/v2")) },
        { "another handshake",
            text_with_record(replaced(record, "Noise_NNpsk0_25519_ChaChaPoly_SHA256",
                "Noise_NNpsk0_25519_ChaChaPoly_SHA512")) },
        { "another route path",
            text_with_record(replaced(record, "/relay/v1/routes/", "/relay/v2/routes/")) },
        { "an upper-case scheme", text_with_record(replaced(record, "wss://", "WSS://")) },
        { "a space", good + ' ' },
        { "no record", "corvantic-relay:" },
        { "another prefix", "corvantic-relax:" + good.sliced(16) },
    };
    // The unchanged text has to decode at the same time, or the refusals below would mean nothing.
    ASSERT_TRUE(decode_relay_invitation(good, now_ms));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(c.text, good);
        EXPECT_FALSE(decode_relay_invitation(c.text, now_ms));
    }
    // A broken record behind the prefix is still an invitation to recognise, never to decode.
    EXPECT_TRUE(is_relay_invitation("corvantic-relay:broken"));
    // Recognition goes by the full prefix, colon included.
    EXPECT_FALSE(is_relay_invitation("corvantic-relay"));
    // Cuts the record at each length from zero to one byte short. The base64url is well formed
    // every time, so the record reader has to notice the missing end.
    for (qsizetype size = 0; size < record.size(); ++size)
        EXPECT_FALSE(decode_relay_invitation(text_with_record(record.first(size)), now_ms)) << size;
}

// Expiry times are exclusive: one millisecond before the rendezvous expires the text still
// decodes, at that very millisecond it does not. The encoder refuses an invitation that expires
// before its rendezvous, so the rendezvous sets the earlier limit or an equal one. A negative
// current time is refused as well.
TEST(Relay_invitation, holds_only_while_it_and_its_rendezvous_are_current)
{
    Relay_invitation const invitation = relay_samples::invitation();
    QByteArray const text = text_of(invitation);
    EXPECT_TRUE(decode_relay_invitation(text, invitation.rendezvous.expires_at_ms - 1));
    EXPECT_FALSE(decode_relay_invitation(text, invitation.rendezvous.expires_at_ms));
    EXPECT_FALSE(decode_relay_invitation(text, invitation.expires_at_ms));
    EXPECT_FALSE(decode_relay_invitation(text, -1));
}

// Each case breaks one rule in a valid sample and names the code the encoder must report for it.
TEST(Relay_invitation, reports_why_it_cannot_be_encoded)
{
    using E = relay_invitation_error_t;
    struct Case {
        char const* name;
        std::function<void(Relay_invitation&)> change;
        std::int32_t code;
    };
    // Binding cases include pairs that must agree: the relay address ends in the base64url form of
    // the route, so changing the first route byte alone makes the binding invalid. The label of
    // 1025 ASCII characters is also 1025 bytes in UTF-8, the unit the case name counts in.
    Case const cases[] = {
        { "environment 3",
            [](Relay_invitation& v) { v.binding.environment = Relay_environment { 3 }; },
            E::invalid_binding },
        { "empty label", [](Relay_invitation& v) { v.binding.label.clear(); }, E::invalid_binding },
        { "label of 1025 bytes", [](Relay_invitation& v) { v.binding.label = QString(1025, u'x'); },
            E::invalid_binding },
        { "route of 31 bytes", [](Relay_invitation& v) { v.binding.route.chop(1); },
            E::invalid_binding },
        { "route not the path", [](Relay_invitation& v) { v.binding.route[0] = 'x'; },
            E::invalid_binding },
        { "port 8443", [](Relay_invitation& v) { v.binding.relay_url.setPort(8443); },
            E::invalid_binding },
        { "a query", [](Relay_invitation& v) { v.binding.relay_url.setQuery(u"a=b"_s); },
            E::invalid_binding },
        { "upper-case desktop id",
            [](Relay_invitation& v) {
                v.binding.desktop_installation_id = u"ABCDEF01-0000-4000-8000-000000000001"_s;
            },
            E::invalid_binding },
        { "scope without the relay",
            [](Relay_invitation& v) { v.capability_scope.remove(u"pairing.optional_relay"_s); },
            E::invalid_capability_scope },
        { "scope without the device identity",
            [](Relay_invitation& v) { v.capability_scope.remove(u"pairing.device_identity"_s); },
            E::invalid_capability_scope },
        { "an invalid name", [](Relay_invitation& v) { v.capability_scope.insert(u"Bad"_s); },
            E::invalid_capability_scope },
        { "secret with padding", [](Relay_invitation& v) { v.pairing_secret += u"=="_s; },
            E::invalid_pairing_secret },
        { "secret of 15 bytes",
            [](Relay_invitation& v) { v.pairing_secret = base64url(bytes_of(15, 3)); },
            E::invalid_pairing_secret },
        { "secret with stray low bits",
            [](Relay_invitation& v) {
                // Sixteen bytes are 128 bits, and 22 characters carry 132. The last one, at index
                // 21, therefore has four low bits that must be zero. B is 000001 and C is 000010,
                // so either breaks the rule, and picking the one not already there guarantees a
                // change.
                v.pairing_secret[21] = QChar(v.pairing_secret[21].unicode() == u'B' ? u'C' : u'B');
            },
            E::invalid_pairing_secret },
        { "no expiry", [](Relay_invitation& v) { v.expires_at_ms = 0; }, E::invalid_expiry },
        { "assertion of two segments",
            [](Relay_invitation& v) { v.rendezvous.assertion = Pairing_secret_buffer("a.b"); },
            E::invalid_rendezvous },
        { "rendezvous without expiry", [](Relay_invitation& v) { v.rendezvous.expires_at_ms = 0; },
            E::invalid_rendezvous },
        { "key of 31 bytes",
            [](Relay_invitation& v) { v.pre_shared_key = Pairing_secret_buffer(bytes_of(31, 1)); },
            E::invalid_pre_shared_key },
        { "expires before its rendezvous",
            [](Relay_invitation& v) { v.expires_at_ms = v.rendezvous.expires_at_ms - 1; },
            E::expires_before_rendezvous },
        { "record past 2329 bytes",
            [](Relay_invitation& v) {
                // The assertion alone has 2 + 2400 + 2 = 2404 bytes, so the binary record exceeds
                // 2329 before it is turned into text.
                v.rendezvous.assertion = Pairing_secret_buffer("a." + QByteArray(2400, 'b') + ".c");
            },
            E::record_too_large },
        { "text past 2329 characters",
            [](Relay_invitation& v) {
                // With 1504 bytes of assertion the record itself still fits in 2329 bytes, but
                // base64 makes four characters of every three bytes, and the text goes over the
                // limit.
                v.rendezvous.assertion = Pairing_secret_buffer("a." + QByteArray(1500, 'b') + ".c");
            },
            E::text_too_long },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Relay_invitation invitation = relay_samples::invitation();
        c.change(invitation);
        relay_invitation_error_t error;
        // A value that is no expected code, so the test fails if the encoder leaves the error
        // untouched.
        error.code = -1;
        EXPECT_TRUE(encode_relay_invitation(invitation, &error).empty());
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.assertion_length, invitation.rendezvous.assertion.size());
        // The two size codes must stay numbered after the other codes for this comparison to work.
        // Only they report a length, since the other faults are found before there is anything to
        // measure.
        if (c.code >= E::record_too_large)
            EXPECT_GT(error.encoded_length, 2329);
        else
            EXPECT_EQ(error.encoded_length, 0);
        // The reason is optional: without an error object the encoder refuses in the same way.
        EXPECT_TRUE(encode_relay_invitation(invitation).empty());
    }
}

// An invitation whose text is `length` characters long, by the length of its assertion.
Relay_invitation invitation_of_length(qsizetype length)
{
    // The probe has an assertion of 5 bytes. Encoding it gives the text length from which the size
    // of everything else in the record is worked out.
    Relay_invitation probe = relay_samples::invitation("a.b.c");
    relay_invitation_error_t error;
    (void)encode_relay_invitation(probe, &error);
    // Three bytes of record are four characters of text.
    qsizetype const base_record = (error.encoded_length - 16) * 3 / 4 - 5;
    // Turns the wanted text length into record bytes. For 2328: 2312 characters follow the prefix,
    // which is 578 groups of four, so 1734 bytes. A remainder of two characters adds one byte and
    // a remainder of three adds two; a remainder of one cannot occur in base64.
    qsizetype const record =
        (length - 16) / 4 * 3 + ((length - 16) % 4 == 0 ? 0 : (length - 16) % 4 - 1);
    // Whatever the fixed fields do not use goes to the assertion. Its start "a.b." takes 4 bytes
    // and the rest is filled with c, so the wanted length must leave room for at least one.
    return relay_samples::invitation("a.b." + QByteArray(record - base_record - 4, 'c'));
}

// Works at the exact limit of 2329 characters. The encoder must use the last length that exists
// and give the true size when one byte more is asked for.
TEST(Relay_invitation, the_longest_text_decodes_and_a_longer_one_is_refused_unread)
{
    // Unpadded base64 has no spelling of 2313 characters, so 2328 is the longest text there is.
    Relay_invitation const longest = invitation_of_length(2328);
    relay_invitation_error_t error;
    QByteArray const text = text_of(longest, &error);
    ASSERT_EQ(text.size(), 2328) << error.code << " " << error.encoded_length;
    std::optional<Relay_invitation> const decoded = decode_relay_invitation(text, now_ms);
    ASSERT_TRUE(decoded);
    expect_same(*decoded, longest);

    // One more assertion byte needs 2330 characters.
    Relay_invitation one_more = invitation_of_length(2328);
    // The record grows from 1734 to 1735 bytes. The extra byte takes two characters, so the text
    // grows from 2328 to 2330 and skips 2329.
    one_more.rendezvous.assertion =
        Pairing_secret_buffer(longest.rendezvous.assertion.view().toByteArray() + 'c');
    EXPECT_TRUE(encode_relay_invitation(one_more, &error).empty());
    EXPECT_EQ(error.code, relay_invitation_error_t::text_too_long);
    EXPECT_EQ(error.encoded_length, 2330);

    // Whatever follows the prefix, 2329 characters that are not the encoder's and 2330 of any
    // kind are refused.
    EXPECT_FALSE(decode_relay_invitation(text + "A", now_ms));
    EXPECT_FALSE(decode_relay_invitation(text + "AA", now_ms));
    EXPECT_FALSE(decode_relay_invitation(text + "\xff\xff", now_ms));
}

// Sends 300 varied but valid invitations through the encoder and decoder. Whatever is generated
// has to keep the rules of the encoder, so a refusal here is a failure of the test.
TEST(Relay_invitation, round_trips_generated_invitations)
{
    // The fixed seed repeats the same run each time with a given standard library. Another library
    // may map the numbers to ranges differently and so produce other invitations.
    std::mt19937 random(15);
    auto const pick = [&random](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    QString const name_characters = u"abcdefghijklmnopqrstuvwxyz0123456789-._"_s;
    QByteArray const assertion_characters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        Relay_invitation invitation = relay_samples::invitation();
        invitation.binding.environment = Relay_environment { pick(1, 2) };
        invitation.binding.label.clear();
        // About a third of the characters are printable ASCII. The others run from U+00A0 to
        // U+D7FF, which leaves out control characters and stops before the surrogates, so each
        // unit is a whole character of at most three UTF-8 bytes. Forty of them need at most 120
        // bytes.
        for (int i = pick(1, 40); i > 0; --i)
            invitation.binding.label +=
                QChar(char16_t(pick(1, 3) == 1 ? pick(0x20, 0x7e) : pick(0xa0, 0xd7ff)));
        invitation.binding.route = bytes_of(32, pick(0, 255));
        // The address is built from the route chosen just above, because a binding whose path does
        // not spell its route is invalid.
        invitation.binding.relay_url =
            QUrl(u"wss://relay%1.example.net/relay/v1/routes/"_s.arg(pick(0, 99))
                + base64url(invitation.binding.route));
        invitation.binding.desktop_installation_id = identity(pick(1, 999));
        invitation.pairing_secret = base64url(bytes_of(16, pick(0, 255)));
        // Adds up to five names to those the sample already has, so the required pairing names
        // stay in. A name begins with a letter and has at most 21 characters; a repeated one
        // disappears in the set.
        for (int i = pick(0, 5); i > 0; --i) {
            QString name(1, QChar(u'a' + pick(0, 25)));
            for (int j = pick(0, 20); j > 0; --j)
                name += name_characters[pick(0, int(name_characters.size()) - 1)];
            invitation.capability_scope.insert(name);
        }
        QByteArray assertion;
        for (int segment = 0; segment < 3; ++segment) {
            if (segment > 0)
                assertion += '.';
            // Three segments of 1 to 300 characters and two dots give at most 902 bytes, which
            // leaves room for the other fields under the text limit.
            for (int i = pick(1, 300); i > 0; --i)
                assertion += assertion_characters[pick(0, int(assertion_characters.size()) - 1)];
        }
        invitation.rendezvous.assertion = Pairing_secret_buffer(assertion);
        // At least one millisecond ahead, because a rendezvous that expires exactly now would not
        // decode. The invitation may expire at the same moment as its rendezvous but not earlier,
        // so its own offset may be zero.
        invitation.rendezvous.expires_at_ms = now_ms + pick(1, 1'000'000);
        invitation.expires_at_ms = invitation.rendezvous.expires_at_ms + pick(0, 1'000'000);
        invitation.pre_shared_key = Pairing_secret_buffer(bytes_of(32, pick(0, 255)));

        relay_invitation_error_t error;
        QByteArray const text = text_of(invitation, &error);
        ASSERT_FALSE(text.isEmpty()) << error.code;
        EXPECT_LE(text.size(), 2329);
        std::optional<Relay_invitation> const decoded = decode_relay_invitation(text, now_ms);
        ASSERT_TRUE(decoded);
        expect_same(*decoded, invitation);
        // Encoding the decoded value must give the same bytes, which also shows that the order in
        // which the set yields its names does not reach the text.
        EXPECT_EQ(text_of(*decoded), text);
    }
}

// The form check looks at shape only: exactly three segments, none empty, made of letters, digits,
// - and _.
TEST(Relay_assertion, has_three_non_empty_segments_of_plain_characters)
{
    struct Case {
        QByteArray assertion;
        bool valid;
    };
    // The two long cases meet the size limit: 2 + 4092 + 2 = 4096 bytes is accepted, 4097 is not.
    // The case with a zero byte gives its size, because as a plain literal it would end at that
    // byte and repeat the case "a.b.".
    Case const cases[] = {
        { "a.b.c", true },
        { "eyJ0-_.x_Y-.Z09", true },
        { "a." + QByteArray(4092, 'b') + ".c", true },
        { "a." + QByteArray(4093, 'b') + ".c", false },
        { "", false },
        { "a.b", false },
        { "a.b.c.d", false },
        { ".a.b", false },
        { "a.b.", false },
        { "a..b", false },
        { "a.b.c=", false },
        { "a.b.c+", false },
        { "a.b.c/", false },
        { "a.b c.d", false },
        { QByteArray("a.b.\0", 5), false },
        { "a.b.\xc3\xa9", false },
    };
    for (Case const& c : cases)
        EXPECT_EQ(has_valid_relay_assertion_form(c.assertion), c.valid)
            << c.assertion.left(40).toStdString();
}

// The decoder works out the usable-until time as the earlier of the expiry and five minutes after
// the time of decoding. An expiry in 600000 ms gives 300000 ms of use, one in 60000 ms gives the
// full 60000. The expiry itself comes back unchanged.
TEST(Relay_rendezvous, is_usable_for_five_minutes_at_most)
{
    struct Case {
        std::int64_t expires_in_ms;
        std::int64_t usable_for_ms;
    };
    Case const cases[] = { { 600'000, 300'000 }, { 300'000, 300'000 }, { 300'001, 300'000 },
        { 60'000, 60'000 }, { 1, 1 } };
    for (Case const& c : cases) {
        Pairing_secret_buffer const record =
            encode_relay_rendezvous(rendezvous(now_ms + c.expires_in_ms));
        ASSERT_FALSE(record.empty());
        std::optional<Relay_rendezvous> const decoded =
            decode_relay_rendezvous(record.view(), now_ms);
        ASSERT_TRUE(decoded) << c.expires_in_ms;
        EXPECT_EQ(decoded->usable_until_ms, now_ms + c.usable_for_ms);
        EXPECT_EQ(decoded->expires_at_ms, now_ms + c.expires_in_ms);
        EXPECT_EQ(decoded->assertion.view(), rendezvous().assertion.view());
        // The decoded value now has a usable-until time, and the bytes are still the same, so that
        // time is not part of the record.
        EXPECT_EQ(encode_relay_rendezvous(*decoded).view(), record.view());
    }
}

// The changes follow the layout of the record: the version in bytes 0 to 7, the expiry in bytes 8
// to 15, a 16-bit length at byte 16, then the assertion up to the end.
TEST(Relay_rendezvous, refuses_records_with_one_change)
{
    QByteArray const good = encode_relay_rendezvous(rendezvous()).view().toByteArray();
    QByteArray version_2 = good;
    version_2[7] = 2;
    QByteArray top_bit = good;
    // Sets the highest bit of the expiry, which makes it too large for a signed 64-bit time.
    top_bit[8] = char(0x80);
    QByteArray long_length = good;
    // The length now claims 65535 bytes, far more than follow it.
    qToBigEndian(std::uint16_t(0xffff), long_length.data() + 16);
    QByteArray bad_assertion = good;
    // A dot at the very end leaves an empty segment, so the lengths are right and only the form of
    // the assertion is wrong.
    bad_assertion[bad_assertion.size() - 1] = '.';
    for (QByteArray const& record : { good + 'x', good.first(good.size() - 1), version_2, top_bit,
             long_length, bad_assertion, QByteArray() })
        EXPECT_FALSE(decode_relay_rendezvous(record, now_ms));
    EXPECT_FALSE(decode_relay_rendezvous(good, now_ms + 600'000)) << "expired";
    EXPECT_FALSE(decode_relay_rendezvous(good, -1));
    EXPECT_TRUE(encode_relay_rendezvous(rendezvous(0)).empty());
    Relay_rendezvous bad = rendezvous();
    bad.assertion = Pairing_secret_buffer("a..b");
    EXPECT_TRUE(encode_relay_rendezvous(bad).empty());
    // The longest assertion the form check accepts must also pass through this record, in both
    // directions.
    Relay_rendezvous longest = rendezvous();
    longest.assertion = Pairing_secret_buffer("a." + QByteArray(4092, 'b') + ".c");
    Pairing_secret_buffer const record = encode_relay_rendezvous(longest);
    EXPECT_TRUE(decode_relay_rendezvous(record.view(), now_ms));
}

// The caller names the authority it expects when it decodes, and a record made for any other gets
// no value. The comparison is strict: a slash at the end, another path, http for https or an empty
// address is enough for a refusal.
TEST(Relay_reconnect_material, belongs_to_one_authority)
{
    Pairing_secret_buffer const record = encode_relay_reconnect_material(reconnect_material());
    ASSERT_FALSE(record.empty());
    std::optional<Relay_reconnect_material> const decoded =
        decode_relay_reconnect_material(record.view(), authority());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->reconnect_url, reconnect_material().reconnect_url);
    EXPECT_EQ(decoded->reconnect_secret.view(), reconnect_material().reconnect_secret.view());
    EXPECT_EQ(encode_relay_reconnect_material(*decoded).view(), record.view());

    EXPECT_FALSE(decode_relay_reconnect_material(
        record.view(), QUrl(u"https://relay.example.net/authority/"_s)));
    EXPECT_FALSE(
        decode_relay_reconnect_material(record.view(), QUrl(u"https://relay.example.net/other"_s)));
    EXPECT_FALSE(decode_relay_reconnect_material(
        record.view(), QUrl(u"http://relay.example.net/authority"_s)));
    EXPECT_FALSE(decode_relay_reconnect_material(record.view(), QUrl()));
    QByteArray const bytes = record.view().toByteArray();
    EXPECT_FALSE(decode_relay_reconnect_material(bytes + 'x', authority()));
    EXPECT_FALSE(decode_relay_reconnect_material(bytes.first(bytes.size() - 1), authority()));
}

// Encoding and decoding ask different questions. The encoder accepts any well-formed reconnect
// address, while the decoder also wants the one that belongs to the given authority, spelt the
// same way.
TEST(Relay_reconnect_material, refuses_other_spellings_of_the_reconnect_address)
{
    struct Case {
        char const* url;
        bool encodes;
        bool decodes; // for the sample authority
    };
    // The written-out port 443 shows the difference: it means the same server and encodes, but it
    // is not the spelling derived from the sample authority. Where encoding is refused the record
    // is empty, and decoding an empty record must fail too.
    Case const cases[] = {
        { "https://relay.example.net/authority/reconnect", true, true },
        { "https://relay.example.net:443/authority/reconnect", true, false },
        { "https://relay.example.net/authority/reconnect/", false, false },
        { "https://relay.example.net/authority/Reconnect", false, false },
        { "https://relay.example.net/authority/reconnect?x=1", false, false },
        { "https://user@relay.example.net/authority/reconnect", false, false },
        { "https://relay.example.net:8443/authority/reconnect", false, false },
        { "https://relay.example.net/other/reconnect", true, false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.url);
        Relay_reconnect_material material = reconnect_material();
        material.reconnect_url = QUrl(QString::fromLatin1(c.url));
        Pairing_secret_buffer const record = encode_relay_reconnect_material(material);
        EXPECT_EQ(!record.empty(), c.encodes);
        EXPECT_EQ(
            decode_relay_reconnect_material(record.view(), authority()).has_value(), c.decodes);
    }
    Relay_reconnect_material short_secret = reconnect_material();
    short_secret.reconnect_secret = Pairing_secret_buffer(bytes_of(31, 1));
    EXPECT_TRUE(encode_relay_reconnect_material(short_secret).empty());

    // A record spelt by hand with a longer path or another case is refused.
    for (QByteArrayView url : { QByteArrayView("https://relay.example.net/authority/reconnect/"),
             QByteArrayView("https://relay.example.net/authority/Reconnect"),
             QByteArrayView("https://relay.example.net/authority/reconnect/x") }) {
        // The encoder gives no record for addresses like the first two, so the fields are written
        // one by one to put them in front of the decoder.
        Relay_record_writer writer(8192);
        writer.write_u64(2);
        writer.write_bytes(url);
        writer.write_bytes(bytes_of(32, 13));
        EXPECT_FALSE(decode_relay_reconnect_material(writer.record(), authority()))
            << url.toByteArray().toStdString();
    }
}

// An authority may have a path or none, but no other scheme and no fragment. The last address is
// 26 + 2048 = 2074 characters long and is refused for its length.
TEST(Relay_authority_url, is_a_plain_https_address)
{
    EXPECT_TRUE(is_valid_relay_authority_url(authority()));
    EXPECT_TRUE(is_valid_relay_authority_url(QUrl(u"https://relay.example.net"_s)));
    EXPECT_FALSE(is_valid_relay_authority_url(QUrl(u"wss://relay.example.net"_s)));
    EXPECT_FALSE(is_valid_relay_authority_url(QUrl(u"https://relay.example.net/a#f"_s)));
    EXPECT_FALSE(
        is_valid_relay_authority_url(QUrl(u"https://relay.example.net/"_s + QString(2048, u'a'))));
}

// A stored capability repeats the identity of the credential it is kept with, and decoding
// compares the two. Moving the material to a credential with another desktop, id or scope
// therefore gives nothing.
TEST(Relay_pairing_capability, decodes_for_its_own_credential_only)
{
    Relay_pairing_capability const capability = relay_samples::capability();
    Optional_relay_capability const encoded = encode_optional_relay_capability(capability);
    ASSERT_EQ(encoded.version, 1u);
    ASSERT_FALSE(encoded.material.isEmpty());
    Stored_client_credential const credential = credential_with(encoded);
    // An empty key leaves out the comparison with a device; a key that is given must be the one in
    // the capability.
    for (QByteArray const& key : { QByteArray(), capability.device_public_key }) {
        std::optional<Relay_pairing_capability> const decoded =
            decode_optional_relay_capability(credential, key);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->binding, capability.binding);
        EXPECT_EQ(decoded->credential_id, capability.credential_id);
        EXPECT_EQ(decoded->capability_scope, capability.capability_scope);
        EXPECT_EQ(decoded->device_public_key, capability.device_public_key);
        EXPECT_EQ(decoded->pre_shared_key.view(), capability.pre_shared_key.view());
        EXPECT_EQ(decoded->relay_access.view(), capability.relay_access.view());
        EXPECT_EQ(encode_optional_relay_capability(*decoded), encoded);
    }

    QByteArray route_changed = encoded.material;
    // Flips one bit of the raw route. The address in the material still spells the old route, so
    // the two no longer agree.
    route_changed[route_changed.indexOf(capability.binding.route)] ^= 1;
    struct Case {
        char const* name;
        std::function<void(Stored_client_credential&)> change;
        QByteArray key;
    };
    // Cases with an empty key fail because of the changed credential alone. The two device cases
    // do the opposite: they leave the credential as it is and pass a key that does not match.
    Case const cases[] = {
        { "a byte after the last field",
            [](Stored_client_credential& c) { c.optional_relay->material += 'x'; }, {} },
        { "the route not the path",
            [&](Stored_client_credential& c) { c.optional_relay->material = route_changed; }, {} },
        { "another desktop", [](Stored_client_credential& c) { c.installation_id = identity(9); },
            {} },
        { "another credential", [](Stored_client_credential& c) { c.credential_id = identity(9); },
            {} },
        { "another scope",
            [](Stored_client_credential& c) { c.capability_scope.insert(u"sessions.write"_s); },
            {} },
        { "no relay in the scope",
            [](Stored_client_credential& c) {
                c.capability_scope.remove(u"pairing.optional_relay"_s);
            },
            {} },
        { "version 2", [](Stored_client_credential& c) { c.optional_relay->version = 2; }, {} },
        { "no capability", [](Stored_client_credential& c) { c.optional_relay.reset(); }, {} },
        { "empty material", [](Stored_client_credential& c) { c.optional_relay->material.clear(); },
            {} },
        { "another device", [](Stored_client_credential&) {}, installation_identity(8).public_key },
        { "a 31-byte device key", [](Stored_client_credential&) {}, bytes_of(31, 1) },
        { "another magic", [](Stored_client_credential& c) { c.optional_relay->material[4] = 'X'; },
            {} },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Stored_client_credential changed = credential;
        c.change(changed);
        EXPECT_FALSE(decode_optional_relay_capability(changed, c.key));
    }
    // Covers each cut from empty to one byte short, so no field boundary can pass for the end of
    // the material.
    for (qsizetype size = 0; size < encoded.material.size(); ++size) {
        Stored_client_credential cut = credential;
        cut.optional_relay->material.truncate(size);
        EXPECT_FALSE(decode_optional_relay_capability(cut, {})) << size;
    }
}

// A refusal shows in the empty material, not in the version, which is 1 either way. Callers have
// to look at the material.
TEST(Relay_pairing_capability, is_not_encoded_when_invalid)
{
    struct Case {
        char const* name;
        std::function<void(Relay_pairing_capability&)> change;
    };
    Case const cases[] = {
        { "invalid binding", [](Relay_pairing_capability& c) { c.binding.route.chop(1); } },
        { "credential id", [](Relay_pairing_capability& c) { c.credential_id = u"x"_s; } },
        { "scope without the relay",
            [](Relay_pairing_capability& c) { c.capability_scope = { u"sessions.read"_s }; } },
        { "device key", [](Relay_pairing_capability& c) { c.device_public_key.chop(1); } },
        { "pre-shared key",
            [](Relay_pairing_capability& c) {
                c.pre_shared_key = Pairing_secret_buffer(bytes_of(33, 1));
            } },
        { "relay access",
            [](Relay_pairing_capability& c) {
                c.relay_access = Pairing_secret_buffer(QByteArray(8193, 'a'));
            } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Relay_pairing_capability capability = relay_samples::capability();
        c.change(capability);
        Optional_relay_capability const encoded = encode_optional_relay_capability(capability);
        EXPECT_EQ(encoded.version, 1u);
        EXPECT_TRUE(encoded.material.isEmpty());
    }
    // Relay access is the one secret here that may be missing: a capability whose access has been
    // taken out must still encode, while access of 8193 bytes is refused above.
    Relay_pairing_capability taken = relay_samples::capability();
    taken.relay_access.clear();
    EXPECT_FALSE(encode_optional_relay_capability(taken).material.isEmpty())
        << "taken access is empty";
}

// A request is bound to one invitation through the SHA-256 digest of its text and to the relay as
// its carrier. It is tried with and without a credential the device already holds.
TEST(Relay_pairing_request, is_signed_for_one_invitation_through_the_relay)
{
    Relay_invitation const invitation = relay_samples::invitation();
    Pairing_wire_request const value = request();
    Stored_client_credential const held = credential();
    // The cast gives both list elements the same type; a bare nullptr would leave the loop without
    // a list type to deduce.
    for (Stored_client_credential const* credential :
        { static_cast<Stored_client_credential const*>(nullptr), &held }) {
        QByteArray const signed_request =
            encode_relay_pairing_request(value, invitation, installation_identity(), credential);
        ASSERT_FALSE(signed_request.isEmpty());
        std::optional<Pairing_identity_request> const decoded =
            decode_relay_pairing_request(signed_request, invitation);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->request, value);
        // The proof is there in both cases. Without a credential its two credential fields are
        // just empty.
        ASSERT_TRUE(decoded->proof);
        EXPECT_EQ(decoded->proof->credential_id, credential ? held.credential_id : QString());
        EXPECT_EQ(decoded->proof->credential.view(),
            credential ? QByteArrayView(held.credential.toLatin1()) : QByteArrayView());
    }

    QByteArray const signed_request =
        encode_relay_pairing_request(value, invitation, installation_identity(), nullptr);
    Relay_invitation other = relay_samples::invitation();
    // Only the pre-shared key differs. That changes the invitation text and with it the digest, so
    // the request no longer fits.
    other.pre_shared_key = Pairing_secret_buffer(bytes_of(32, 12));
    EXPECT_FALSE(decode_relay_pairing_request(signed_request, other)) << "another invitation";
    // Builds the digest by hand to show what the relay functions add to the general signed
    // request: the same bytes decode with this digest for the relay carrier and are refused for
    // the local one.
    QByteArray const digest = QCryptographicHash::hash(
        encode_relay_invitation(invitation).view(), QCryptographicHash::Sha256);
    EXPECT_TRUE(
        decode_signed_pairing_request(signed_request, digest, Paired_device_carrier::relay));
    EXPECT_FALSE(
        decode_signed_pairing_request(signed_request, digest, Paired_device_carrier::local));

    Pairing_wire_request other_secret = value;
    other_secret.pairing_secret = base64url(bytes_of(16, 4));
    // A request has to ask for the same scope as the invitation. This one leaves out
    // sessions.read, and asking for less is refused just like a different secret.
    Pairing_wire_request narrower =
        request({ u"pairing.device_identity"_s, u"pairing.optional_relay"_s });
    Stored_client_credential other_desktop = held;
    other_desktop.installation_id = identity(9);
    Relay_invitation expired = relay_samples::invitation();
    // An expiry of zero makes the invitation impossible to encode, so it has no text from which a
    // digest could be taken.
    expired.expires_at_ms = 0;
    EXPECT_TRUE(
        encode_relay_pairing_request(other_secret, invitation, installation_identity(), nullptr)
            .isEmpty());
    EXPECT_TRUE(encode_relay_pairing_request(narrower, invitation, installation_identity(), nullptr)
            .isEmpty());
    EXPECT_TRUE(
        encode_relay_pairing_request(value, invitation, installation_identity(), &other_desktop)
            .isEmpty());
    EXPECT_TRUE(
        encode_relay_pairing_request(value, expired, installation_identity(), nullptr).isEmpty());
}

} // namespace
} // namespace corvantic::companion
