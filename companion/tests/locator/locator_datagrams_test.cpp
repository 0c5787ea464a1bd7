/*
 * Pins down the locator wire format: what the two writers emit, what the two readers accept, and
 * which error a refusal yields. The expected text is built by datagram() from one fixed
 * installation id and nonce. Refusals are tables of Refused rows that expect_refused() runs
 * through one reader, comparing code, field and message exactly. The tables also fix the order of
 * the checks, because some rows are wrong in more than one way and expect the error of the
 * earliest check.
 */
#include "companion/locator/locator_datagrams.h"

#include <QMetaType>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;

QString const installation = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s;
QString const nonce = u"7c9e6679-7425-40de-944b-e07fc1f90ae7"_s;

// Fills in $I and $N with the installation id and nonce above.
QByteArray datagram(char const* text)
{
    return QByteArray(text).replace("$I", installation.toLatin1()).replace("$N", nonce.toLatin1());
}

// Built from installation and nonce at namespace scope, which works because objects in one
// translation unit are initialised in order of definition; placed above them, this would read
// strings not yet constructed.
QByteArray const valid_query =
    datagram(R"({"installation_id":"$I","locator_version":1,"nonce":"$N","type":"query"})");
QByteArray const valid_reply = datagram(
    R"({"installation_id":"$I","locator_version":1,"nonce":"$N","type":"reply","wss_port":47001})");

// Offsets count bytes from zero. An offset equal to the datagram's size means the input ended too
// early.
QString malformed_at(qsizetype offset)
{
    return u"locator datagram is malformed at byte %1"_s.arg(offset);
}

std::string text_of(Locator_error const& error)
{
    return std::to_string(static_cast<int>(error.code)) + " " + error.field.toStdString() + ": "
        + error.message.toStdString();
}

// Renumbering a sampled enumerator or moving the type to another namespace fails here, although
// code that uses the names would still compile.
TEST(Locator_datagrams, error_codes_keep_their_numbers_and_meta_type_name)
{
    EXPECT_EQ(static_cast<int>(Locator_error_code::datagram_too_large), 1);
    EXPECT_EQ(static_cast<int>(Locator_error_code::malformed_datagram), 3);
    EXPECT_EQ(static_cast<int>(Locator_error_code::invalid_settings), 12);
    EXPECT_EQ(static_cast<int>(Locator_error_code::connection_failed), 23);
    EXPECT_EQ(static_cast<int>(Locator_error_code::responder_capacity_exhausted), 29);
    EXPECT_STREQ(QMetaType::fromType<Locator_error_code>().name(),
                 "corvantic::companion::Locator_error_code");
}

TEST(Locator_datagrams, writers_emit_compact_members_in_name_order)
{
    // Starts with a stale error so that the comparison with Locator_error{} proves a successful
    // write resets code, field and message. The loop below puts the stale value back before each
    // reply for the same reason.
    Locator_error error{Locator_error_code::unknown_member, u"x"_s, u"x"_s};
    EXPECT_EQ(encode_locator_query({installation, nonce}, &error), valid_query);
    EXPECT_EQ(error, Locator_error{});

    struct Case {
        std::uint16_t port;
        char const* expected;
    };
    // 1 and 65535 are the ends of the accepted port range. The port is written as a bare decimal
    // number and comes last because wss_port sorts after type.
    for (
        Case const& c :
        {Case{
             1,
             R"({"installation_id":"$I","locator_version":1,"nonce":"$N","type":"reply","wss_port":1})"},
         Case{
             47001,
             R"({"installation_id":"$I","locator_version":1,"nonce":"$N","type":"reply","wss_port":47001})"},
         Case{
             65535,
             R"({"installation_id":"$I","locator_version":1,"nonce":"$N","type":"reply","wss_port":65535})"}}) {
        error = {Locator_error_code::unknown_member, u"x"_s, u"x"_s};
        EXPECT_EQ(encode_locator_reply({installation, nonce, c.port}, &error),
                  datagram(c.expected));
        EXPECT_EQ(error, Locator_error{});
    }
    // The error is optional.
    EXPECT_EQ(encode_locator_query({installation, nonce}, nullptr), valid_query);
}

// A refused write yields an empty byte array, with or without an error to fill in. The query
// writer blames the joint field installation_id/nonce and the reply writer blames reply, so
// neither says which value was at fault.
TEST(Locator_datagrams, writers_refuse_values_outside_their_rules)
{
    Locator_error const query_refused{Locator_error_code::invalid_member_value,
                                      u"installation_id/nonce"_s,
                                      u"locator identities must be canonical"_s};
    Locator_error const reply_refused{Locator_error_code::invalid_member_value, u"reply"_s,
                                      u"locator reply values are invalid"_s};
    QString const null_identity = u"00000000-0000-0000-0000-000000000000"_s;
    // Each row spoils one identity by upper case, a null string, the all-zero value or braces, and
    // keeps the other valid so that the refusal can't come from it.
    Locator_query const queries[] = {
        {installation.toUpper(), nonce},
        {installation, QString()},
        {null_identity, nonce},
        {installation, u"{"_s + nonce + u"}"_s},
    };
    for (Locator_query const& query : queries) {
        Locator_error error;
        EXPECT_TRUE(encode_locator_query(query, &error).isEmpty());
        EXPECT_EQ(error, query_refused) << query.installation_id.toStdString();
        EXPECT_TRUE(encode_locator_query(query, nullptr).isEmpty());
    }
    Locator_reply const replies[] = {
        {installation, nonce, 0},
        {installation, nonce.toUpper(), 443},
        {QString(), nonce, 443},
    };
    for (Locator_reply const& reply : replies) {
        Locator_error error;
        EXPECT_TRUE(encode_locator_reply(reply, &error).isEmpty());
        EXPECT_EQ(error, reply_refused) << reply.wss_port;
    }
}

TEST(Locator_datagrams, readers_take_what_writers_emit_in_any_layout)
{
    auto const query = decode_locator_query(valid_query);
    ASSERT_TRUE(query.ok()) << text_of(query.error);
    EXPECT_EQ(*query.value, (Locator_query{installation, nonce}));
    EXPECT_EQ(query.error, Locator_error{});

    auto const reply = decode_locator_reply(valid_reply);
    ASSERT_TRUE(reply.ok()) << text_of(reply.error);
    EXPECT_EQ(*reply.value, (Locator_reply{installation, nonce, 47001}));

    QByteArray const layouts[] = {
        datagram(" \t\r\n{ \"type\" : \"query\" ,\n\"nonce\"\t:\"$N\", \"locator_version\" :1 ,"
                 "\"installation_id\":\"$I\" } \r\n"),
        // Escaped member names count as their decoded text.
        datagram(
            R"({"\u0074ype":"query","n\u006fnce":"$N","locator_version":1,"installation_id":"$I"})"),
        datagram(
            R"({"type":"qu\u0065ry","nonce":"$N","locator_version":1,"installation_id":"\u0030f8fad5b-d9cb-469f-a165-70867728950e"})"),
    };
    for (QByteArray const& bytes : layouts) {
        auto const decoded = decode_locator_query(bytes);
        ASSERT_TRUE(decoded.ok()) << bytes.toStdString() << " " << text_of(decoded.error);
        EXPECT_EQ(*decoded.value, (Locator_query{installation, nonce}));
    }
}

TEST(Locator_datagrams, size_bound_is_512_bytes_whatever_the_content)
{
    QByteArray at_bound = valid_query;
    // The valid query is 140 bytes long, so 372 spaces bring it to exactly 512. Whitespace around
    // the object is legal, which leaves the size as the one thing under test.
    at_bound.append(QByteArray(512 - valid_query.size(), ' '));
    ASSERT_EQ(at_bound.size(), 512);
    EXPECT_TRUE(decode_locator_query(at_bound).ok());
    QByteArray leading(512 - valid_query.size(), '\n');
    EXPECT_TRUE(decode_locator_query(leading + valid_query).ok());

    Locator_error const too_large{Locator_error_code::datagram_too_large, u"datagram"_s,
                                  u"locator datagram exceeds 512 bytes"_s};
    // Size is judged before syntax: the run of x would otherwise report root_not_object. One byte
    // over the bound is enough, even when that byte is harmless padding.
    for (QByteArray const& bytes : {at_bound + ' ', QByteArray(513, 'x'), QByteArray(4096, '{')}) {
        EXPECT_EQ(decode_locator_query(bytes).error, too_large);
        EXPECT_EQ(decode_locator_reply(bytes).error, too_large);
        EXPECT_FALSE(decode_locator_reply(bytes).value.has_value());
    }
}

struct Refused {
    char const* label;
    QByteArray bytes;
    Locator_error_code code;
    QString field;
    QString message;
};

// The checks are EXPECT ones, so a failing row reports its mismatches and the caller's loop goes
// on to the next row.
void expect_refused(Refused const& c, bool as_reply)
{
    Locator_error const error =
        as_reply ? decode_locator_reply(c.bytes).error : decode_locator_query(c.bytes).error;
    // Decodes a second time because the two readers return different result types, which one
    // variable can't hold; the flag and the error have the same type on both paths.
    bool const has_value = as_reply ? decode_locator_reply(c.bytes).value.has_value()
                                    : decode_locator_query(c.bytes).value.has_value();
    EXPECT_FALSE(has_value) << c.label;
    EXPECT_EQ(error.code, c.code) << c.label << ": " << text_of(error);
    EXPECT_EQ(error.field, c.field) << c.label << ": " << text_of(error);
    EXPECT_EQ(error.message, c.message) << c.label << ": " << text_of(error);
}

// Syntax is judged before the member rules, so both readers must give the same answer. In {"a":1x}
// the name a is unknown as well, yet the error is malformed_datagram at byte 6.
TEST(Locator_datagrams, syntax_failures_name_their_offset)
{
    // The first byte after JSON whitespace must be an open brace; otherwise the error carries no
    // offset. Form feed isn't JSON whitespace, so the brace behind it doesn't count.
    auto const root = [](char const* label, QByteArray bytes) {
        return Refused{label, std::move(bytes), Locator_error_code::root_not_object, u"datagram"_s,
                       u"locator datagram root must be an object"_s};
    };
    // The offset is where parsing had to stop, after skipping whitespace. {} x gives 3, the
    // position of x, and {"a":1 "b":2} gives 7, the quote found where a comma was due.
    auto const malformed = [](char const* label, QByteArray bytes, qsizetype offset) {
        return Refused{label, std::move(bytes), Locator_error_code::malformed_datagram,
                       u"datagram"_s, malformed_at(offset)};
    };
    // Faults inside a string follow two rules. For a raw control byte the offset is one past that
    // byte: the tab between ty and pe is byte 4, so the answer is 5. For a bad escape or bad UTF-8
    // it is one past the closing quote: in {"ty\pe" that quote is byte 7, so the answer is 8. A
    // backslash before a raw tab falls under the second rule. A string that is not closed reports
    // the end of the input.
    Refused const cases[] = {
        root("empty", ""),
        root("whitespace only", " \t\r\n"),
        root("array", "[]"),
        root("string", "\"query\""),
        root("other whitespace before the object", "\f{}"),
        malformed("trailing byte", valid_query + " x", valid_query.size() + 1),
        malformed("second object", valid_query + "{}", valid_query.size()),
        malformed("byte after empty object", "{} x", 3),
        malformed("open brace only", "{", 1),
        malformed("open brace and space", "{ ", 2),
        malformed("unquoted name", "{type:1}", 1),
        malformed("single-quoted name", "{'type':1}", 1),
        malformed("tab inside a name", "{\"ty\tpe\":\"query\"}", 5),
        malformed("tab inside a value", "{\"type\":\"qu\tery\"}", 12),
        malformed("control byte inside a value", "{\"type\":\"\x01\"}", 10),
        malformed("unterminated name", "{\"type", 6),
        malformed("unterminated value", "{\"type\":\"query", 14),
        malformed("backslash at the end", "{\"type\\", 7),
        malformed("invalid escape", R"({"ty\pe":"query"})", 8),
        malformed("short unicode escape", R"({"\u00":1})", 7),
        malformed("lone surrogate escape", R"({"\ud800":1})", 9),
        malformed("escaped control byte", "{\"a\\\tb\":1}", 7),
        malformed("invalid UTF-8 in a name", "{\"\xff\":1}", 4),
        malformed("truncated UTF-8 in a value", "{\"type\":\"\xc3\"}", 11),
        malformed("name without colon", R"({"type" "query"})", 8),
        malformed("name at the end", "{\"type\" ", 8),
        malformed("value at the end", "{\"type\":\"query\"", 15),
        malformed("missing comma", R"({"a":1 "b":2})", 7),
        malformed("semicolon for comma", R"({"a":1;"b":2})", 6),
        malformed("trailing comma", R"({"a":1,})", 7),
        malformed("comma then end", R"({"a":1,)", 7),
        malformed("integer followed by a letter", R"({"a":1x})", 6),
    };
    for (Refused const& c : cases) {
        expect_refused(c, false);
        expect_refused(c, true);
    }
}

// During the scan a repeated name is refused before its value is read, and so is a value that is
// neither a string nor a canonical integer. Unknown members come next, then missing ones, then the
// values. {"zz":1,"b":2,"type":"query"} thus reports b as unknown although installation_id is
// missing too.
TEST(Locator_datagrams, members_and_values_are_checked_in_order)
{
    QString const canonical_integers = u"locator members must be strings or canonical integers"_s;
    // The version text goes in raw, so a row that wants a JSON string supplies the quotes itself,
    // and an empty text leaves nothing between colon and comma.
    auto const query_with_version = [](char const* version) {
        return datagram(R"({"installation_id":"$I","locator_version":)") + version
            + datagram(R"(,"nonce":"$N","type":"query"})");
    };
    // Canonical means one spelling per number, within a signed 64-bit integer. 9223372036854775807
    // still fits and gets as far as the version check, which calls it unsupported;
    // 9223372036854775808 is one too many and is refused here as a wrong type.
    auto const bad_version = [&](char const* label, char const* version) {
        return Refused{label, query_with_version(version), Locator_error_code::invalid_member_type,
                       u"locator_version"_s, canonical_integers};
    };
    Refused const cases[] = {
        {"empty object", "{}", Locator_error_code::missing_member, u"installation_id"_s,
         u"locator datagram is missing a required member"_s},
        {"query carrying a port",
         datagram(
             R"({"installation_id":"$I","locator_version":1,"nonce":"$N","type":"query","wss_port":1})"),
         Locator_error_code::unknown_member, u"wss_port"_s,
         u"locator datagram contains an unknown member"_s},
        {"first unknown name in ascending order", R"({"zz":1,"b":2,"type":"query"})",
         Locator_error_code::unknown_member, u"b"_s,
         u"locator datagram contains an unknown member"_s},
        {"escaped non-ASCII name", R"({"caf\u00e9":1})", Locator_error_code::unknown_member,
         u"caf\u00e9"_s, u"locator datagram contains an unknown member"_s},
        {"empty member name", R"({"":1})", Locator_error_code::unknown_member, QString(),
         u"locator datagram contains an unknown member"_s},
        {"value of an empty member name", R"({"":x})", Locator_error_code::invalid_member_type,
         QString(), u"locator members must be strings or canonical integers"_s},
        {"escaped surrogate pair", R"({"\ud83d\ude00":1})", Locator_error_code::unknown_member,
         QString::fromUtf8("\xf0\x9f\x98\x80"), u"locator datagram contains an unknown member"_s},
        {"raw UTF-8 name", "{\"caf\xc3\xa9\":1}", Locator_error_code::unknown_member,
         u"caf\u00e9"_s, u"locator datagram contains an unknown member"_s},
        {"duplicate before a malformed value", R"({"type":"query","type":x)",
         Locator_error_code::duplicate_member, u"type"_s,
         u"locator datagram contains a duplicate member"_s},
        {"duplicate by escape", R"({"type":"query","\u0074ype":"query"})",
         Locator_error_code::duplicate_member, u"type"_s,
         u"locator datagram contains a duplicate member"_s},
        {"duplicate unknown name", R"({"x":1,"x":2})", Locator_error_code::duplicate_member, u"x"_s,
         u"locator datagram contains a duplicate member"_s},
        {"version as a string", query_with_version("\"1\""),
         Locator_error_code::invalid_member_type, u"locator_version"_s,
         u"locator_version must be an integer"_s},
        {"version 2", query_with_version("2"), Locator_error_code::unsupported_version,
         u"locator_version"_s, u"unsupported locator version"_s},
        {"version 0", query_with_version("0"), Locator_error_code::unsupported_version,
         u"locator_version"_s, u"unsupported locator version"_s},
        {"largest integer", query_with_version("9223372036854775807"),
         Locator_error_code::unsupported_version, u"locator_version"_s,
         u"unsupported locator version"_s},
        {"smallest integer", query_with_version("-9223372036854775808"),
         Locator_error_code::unsupported_version, u"locator_version"_s,
         u"unsupported locator version"_s},
        bad_version("fraction", "1.0"),
        bad_version("leading zero", "01"),
        bad_version("minus zero", "-0"),
        bad_version("lone minus", "-"),
        bad_version("plus sign", "+1"),
        bad_version("exponent", "1e0"),
        bad_version("upper-case exponent", "1E0"),
        bad_version("overflow", "9223372036854775808"),
        bad_version("negative overflow", "-9223372036854775809"),
        bad_version("true", "true"),
        bad_version("null", "null"),
        bad_version("object", "{}"),
        bad_version("array", "[1]"),
        bad_version("nothing", ""),
        {"type as an integer",
         datagram(R"({"installation_id":"$I","locator_version":1,"nonce":"$N","type":1})"),
         Locator_error_code::invalid_member_type, u"type"_s, u"type must be a string"_s},
        {"reply read as a query",
         datagram(R"({"installation_id":"$I","locator_version":1,"nonce":"$N","type":"reply"})"),
         Locator_error_code::unexpected_message_type, u"type"_s,
         u"unexpected locator message type"_s},
        {"type in upper case",
         datagram(R"({"installation_id":"$I","locator_version":1,"nonce":"$N","type":"QUERY"})"),
         Locator_error_code::unexpected_message_type, u"type"_s,
         u"unexpected locator message type"_s},
        {"installation id in upper case",
         QByteArray(
             R"({"installation_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","locator_version":1,"nonce":"$N","type":"query"})")
             .replace("$N", nonce.toLatin1()),
         Locator_error_code::invalid_member_value, u"installation_id"_s,
         u"locator identity member is not canonical"_s},
        {"installation id checked before nonce",
         R"({"installation_id":"x","locator_version":1,"nonce":7,"type":"query"})",
         Locator_error_code::invalid_member_value, u"installation_id"_s,
         u"locator identity member is not canonical"_s},
        {"nonce as an integer",
         datagram(R"({"installation_id":"$I","locator_version":1,"nonce":7,"type":"query"})"),
         Locator_error_code::invalid_member_type, u"nonce"_s,
         u"locator identity member must be a string"_s},
        {"null nonce",
         datagram(
             R"({"installation_id":"$I","locator_version":1,"nonce":"00000000-0000-0000-0000-000000000000","type":"query"})"),
         Locator_error_code::invalid_member_value, u"nonce"_s,
         u"locator identity member is not canonical"_s},
    };
    // These rows suit the query reader alone, since wss_port is unknown to it but required by the
    // reply reader.
    for (Refused const& c : cases)
        expect_refused(c, false);
}

TEST(Locator_datagrams, reply_reader_checks_the_port)
{
    auto const reply_with_port = [](char const* port) {
        return datagram(
                   R"({"installation_id":"$I","locator_version":1,"nonce":"$N","type":"reply","wss_port":)")
            + port + "}";
    };
    // These are canonical integers, so they pass the scan and fail the range check. That check has
    // to come before narrowing to 16 bits, which would turn both -1 and 9223372036854775807 into
    // 65535 and let them in.
    auto const out_of_range = [&](char const* label, char const* port) {
        return Refused{label, reply_with_port(port), Locator_error_code::invalid_member_value,
                       u"wss_port"_s, u"wss_port is outside the valid range"_s};
    };
    // A missing port is reported before the type is looked at, so valid_query fails on wss_port;
    // the type error appears once a port is present. 443.5 is already refused by the scan, hence
    // the general message.
    Refused const cases[] = {
        {"reply without a port",
         datagram(R"({"installation_id":"$I","locator_version":1,"nonce":"$N","type":"reply"})"),
         Locator_error_code::missing_member, u"wss_port"_s,
         u"locator datagram is missing a required member"_s},
        {"query read as a reply", valid_query, Locator_error_code::missing_member, u"wss_port"_s,
         u"locator datagram is missing a required member"_s},
        {"type query with a port", reply_with_port("1").replace("\"reply\"", "\"query\""),
         Locator_error_code::unexpected_message_type, u"type"_s,
         u"unexpected locator message type"_s},
        {"port as a string", reply_with_port("\"443\""), Locator_error_code::invalid_member_type,
         u"wss_port"_s, u"wss_port must be an integer"_s},
        {"port as a fraction", reply_with_port("443.5"), Locator_error_code::invalid_member_type,
         u"wss_port"_s, u"locator members must be strings or canonical integers"_s},
        out_of_range("port 0", "0"),
        out_of_range("port 65536", "65536"),
        out_of_range("port -1", "-1"),
        out_of_range("largest integer", "9223372036854775807"),
    };
    for (Refused const& c : cases)
        expect_refused(c, true);

    // Together with the refused 0 and 65536, these two accepted ports fix the limits exactly.
    for (auto const& [text, port] : {std::pair{"1", 1}, std::pair{"65535", 65535}}) {
        auto const decoded = decode_locator_reply(reply_with_port(text));
        ASSERT_TRUE(decoded.ok()) << text_of(decoded.error);
        EXPECT_EQ(decoded.value->wss_port, port);
    }
}

} // namespace
} // namespace corvantic::companion
