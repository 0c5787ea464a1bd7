/*
 * Pins down the strict form of pairing documents by testing both sides of each limit. The reader
 * cases feed raw JSON bytes and look only at whether a value comes back. The writer is held to the
 * same value count and byte bound and answers with an empty array when a document would exceed
 * them. The remaining tests cover the single accepted spelling of base64url fields and the
 * ordering of capability scopes.
 */
#include "companion/pairing/pairing_document.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;

// The separator goes in front of each item except the first, so the list has no trailing comma:
// repeated("0", 3) gives 0,0,0.
QByteArray repeated(QByteArray const& item, int count, char const* separator = ",")
{
    QByteArray list;
    for (int i = 0; i < count; ++i)
        list += (i == 0 ? QByteArray() : QByteArray(separator)) + item;
    return list;
}

// Numbered names keep the members distinct, so a refusal comes from the count and not from the
// rule against duplicates. members(2) gives "m0":0,"m1":0.
QByteArray members(int count)
{
    QByteArray list;
    for (int i = 0; i < count; ++i)
        list += QByteArray(i == 0 ? "" : ",") + "\"m" + QByteArray::number(i) + "\":0";
    return list;
}

TEST(Pairing_document, reader_keeps_the_preflight_limits_and_the_bound)
{
    struct Case {
        char const* name;
        QByteArray input;
        qsizetype bound;
        bool read;
    };
    // Most limits appear as a pair, the last accepted input and the first refused one. Depth
    // counts the root: {"a":[[{}]]} is object, array, array, object, which makes 4. The text cases
    // subtract 8 because {"a":" takes six bytes and "} takes two, so 4'096 - 8 letters fill the
    // bound exactly. The 4'097-byte text is refused under the small bound and read under the large
    // one, which shows that the caller's bound decides.
    Case const cases[] = {
        { "depth 4", R"({"a":[[{}]]})", 4'096, true },
        { "depth 5", R"({"a":[[{"b":[]}]]})", 4'096, false },
        { "12 members", "{" + members(12) + "}", 4'096, true },
        { "13 members", "{" + members(13) + "}", 4'096, false },
        // The root, the array and its items.
        { "96 values", R"({"a":[)" + repeated("0", 94) + "]}", 4'096, true },
        { "97 values", R"({"a":[)" + repeated("0", 95) + "]}", 4'096, false },
        { "number of 20 bytes", R"({"a":-1234567890123456789})", 4'096, true },
        { "number of 21 bytes", R"({"a":0.1234567890123456789})", 4'096, false },
        { "largest integer", R"({"a":9223372036854775807})", 4'096, true },
        { "integer past the signed 64-bit range", R"({"a":9223372036854775808})", 4'096, false },
        { "byte-order mark", "\xef\xbb\xbf{}", 4'096, false },
        { "duplicate member", R"({"a":1,"a":1})", 4'096, false },
        { "array root", "[]", 4'096, false },
        { "text root", "\"a\"", 4'096, false },
        { "empty", "", 4'096, false },
        { "invalid UTF-8", "{\"a\":\"\xff\"}", 4'096, false },
        { "trailing text", "{} x", 4'096, false },
        { "at the bound", R"({"a":")" + QByteArray(4'096 - 8, 'x') + "\"}", 4'096, true },
        { "past the bound", R"({"a":")" + QByteArray(4'097 - 8, 'x') + "\"}", 4'096, false },
        { "past the small bound, inside the large",
            R"({"a":")" + QByteArray(4'097 - 8, 'x') + "\"}", 16'384, true },
        { "past the large bound", R"({"a":")" + QByteArray(16'385 - 8, 'x') + "\"}", 16'384,
            false },
    };
    for (Case const& c : cases)
        EXPECT_EQ(read_pairing_document(c.input, c.bound).has_value(), c.read) << c.name;
}

TEST(Pairing_document, writer_produces_only_what_the_reader_takes)
{
    // The members are listed b first, yet the expected text starts with a: QJsonObject keeps its
    // keys sorted, so the order of insertion cannot change the bytes.
    QJsonObject const object { { u"b"_s, 2 }, { u"a"_s, QJsonArray { u"x"_s, true } } };
    EXPECT_EQ(write_pairing_document(object, 4'096), R"({"a":["x",true],"b":2})");
    // The text is exactly 22 bytes long, so a bound of 22 still admits it and 21 yields nothing.
    EXPECT_EQ(write_pairing_document(object, 22), R"({"a":["x",true],"b":2})");
    EXPECT_TRUE(write_pairing_document(object, 21).isEmpty());
    QJsonArray items;
    // With the root and the array, 95 items make 97 values, one too many. Dropping one item gives
    // 96, which passes.
    for (int i = 0; i < 95; ++i)
        items.append(0);
    EXPECT_TRUE(write_pairing_document(QJsonObject { { u"a"_s, items } }, 4'096).isEmpty());
    items.removeLast();
    EXPECT_FALSE(write_pairing_document(QJsonObject { { u"a"_s, items } }, 4'096).isEmpty());
}

TEST(Pairing_document, base64url_fields_have_one_spelling)
{
    // These bytes encode to both characters in which base64url differs from plain base64, and the
    // odd fourth byte leaves unused bits in the last character. Q leaves those bits zero. R sets
    // one of them and would give the same byte in a lenient decoder, so it must be refused. U+00C1
    // is there because dropping its top bit would turn it into A.
    QByteArray const bytes = QByteArray::fromHex("fbff3e01");
    EXPECT_EQ(pairing_base64url(bytes), u"-_8-AQ"_s);
    EXPECT_EQ(decode_canonical_base64url(u"-_8-AQ", 4), bytes);
    for (QStringView text : { u"-_8-AQ==", u"+/8+AQ", u"-_8-AR", u"-_8-A", u"-_8 -AQ", u" -_8-AQ",
             u"-_8-AQ\n", u"-_8-\u00c1Q" })
        EXPECT_TRUE(decode_canonical_base64url(text, 4).isEmpty()) << text.toString().toStdString();
    // The size is an exact requirement: well-formed text for four bytes fails when three are
    // expected.
    EXPECT_TRUE(decode_canonical_base64url(u"-_8-AQ", 3).isEmpty());
    EXPECT_TRUE(is_canonical_base64url(u"-_8-AQ", 4));
    EXPECT_FALSE(is_canonical_base64url(u"-_8-AR", 4));
    EXPECT_FALSE(is_canonical_base64url(u"", 0));
}

TEST(Pairing_document, scope_reader_takes_strictly_ascending_valid_names)
{
    auto const read = [](char const* json) {
        QJsonDocument const document = QJsonDocument::fromJson(QByteArray("{\"s\":") + json + "}");
        return read_pairing_capability_scope(document.object().value(u"s"_s));
    };
    EXPECT_EQ(read(R"(["a","b.c"])"), (QSet<QString> { u"a"_s, u"b.c"_s }));
    // B sorts before a in code order, so this list is ascending and is refused for the upper-case
    // name.
    EXPECT_EQ(read(R"(["B","a"])"), std::nullopt);
    EXPECT_EQ(read(R"(["b","a"])"), std::nullopt);
    EXPECT_EQ(read(R"(["a","a"])"), std::nullopt);
    EXPECT_EQ(read(R"([])"), std::nullopt);
    EXPECT_EQ(read(R"(["a",1])"), std::nullopt);
    EXPECT_EQ(read(R"("a")"), std::nullopt);
    EXPECT_EQ(read(R"(["a","-b"])"), std::nullopt);
    // The array is sorted whatever the order of the set, and a name comes before a longer one that
    // it begins.
    EXPECT_EQ(pairing_capability_scope_array({ u"b"_s, u"a.b"_s, u"a"_s }),
        (QJsonArray { u"a"_s, u"a.b"_s, u"b"_s }));
}

} // namespace
} // namespace corvantic::companion
