/*
 * Checks how placements and continuity keys are read from the JSON members that carry them. Rows
 * are built in memory, serialised by placement_data, turned into unpadded URL-safe base64 and
 * wrapped by placement_member; read_placement must then give the rows back or refuse the whole
 * value. One test takes its text from a Python peer instead, so that both writers are held to the
 * same bytes. Many parameterised cases sit in pairs around a limit, one value accepted and its
 * neighbour refused. Continuity keys are tested alike, with an empty result as the refusal.
 */
#include "companion/canvas/terminal_image_placement.h"
#include "companion/tests/canvas/canvas_event_samples.h"
#include "companion/tests/canvas/canvas_peer.h"

#include <QDataStream>
#include <QIODevice>

#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace corvantic::terminal_images {
namespace {

using namespace Qt::StringLiterals;
using namespace companion::canvas_samples;

QString url_text(QByteArray const& data)
{
    return QString::fromLatin1(
        data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Placement data of `count` rows, each edited by `edit` (row i on canvas row i by default).
QByteArray rows_data(int count, std::function<void(int, placement_row_t&)> const& edit = {})
{
    Placement placement;
    for (int i = 0; i < count; ++i) {
        // The key starts at 1 because a zero image key is refused. The 16 hash bytes repeat the
        // low byte of i, so rows 0 and 256 share a hash, which the reader must accept in the
        // 32,768-row case.
        placement_row_t row { i, 0, 1, 1, i + 1, QByteArray(16, static_cast<char>(i)) };
        if (edit)
            edit(i, row);
        placement.rows.push_back(row);
    }
    return placement_data(placement);
}

TEST(Terminal_image_placement, reads_data_written_by_python)
{
    Peer_output const peer = run_canvas_peer();
    // The skip reason is looked at first, so that a peer that could not run is a skip and an empty
    // object after that is a failure.
    if (!peer.skip_reason.isEmpty())
        GTEST_SKIP() << peer.skip_reason.toStdString();
    ASSERT_FALSE(peer.object.isEmpty()) << "canvas_peer.py failed";
    QString const url = peer.object.value("placement"_L1).toString();
    QString const padded = peer.object.value("placement_padded"_L1).toString();
    QString const standard = peer.object.value("placement_standard"_L1).toString();
    // Without these differences the two refusals at the end would contradict the accepted text.
    // Padding appears when the byte count is not a multiple of three, and the alphabets differ in
    // two characters, - and _ against + and /.
    ASSERT_NE(padded, url);
    ASSERT_NE(standard, url) << "the sample must hold characters where the alphabets differ";

    std::optional<Placement> const placement = read_placement(placement_member(url), 10);
    ASSERT_TRUE(placement);
    EXPECT_EQ(*placement, placement_of(three_slices()));
    EXPECT_FALSE(read_placement(placement_member(padded), 10));
    EXPECT_FALSE(read_placement(placement_member(standard), 10));
}

struct Placement_case {
    char const* label;
    QJsonValue value;
    int row_limit;
    std::optional<qsizetype> rows; // no value when refused
};

void PrintTo(Placement_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Terminal_image_placement_reading : public testing::TestWithParam<Placement_case> { };

TEST_P(Terminal_image_placement_reading, reads_only_canonical_bounded_data)
{
    std::optional<Placement> const placement =
        read_placement(GetParam().value, GetParam().row_limit);
    // Acceptance is compared before the count, so a refused case does not read the row count it
    // lacks.
    ASSERT_EQ(placement.has_value(), GetParam().rows.has_value());
    if (placement) {
        EXPECT_EQ(static_cast<qsizetype>(placement->rows.size()), *GetParam().rows);
    }
}

// Inserting replaces a member that exists and adds one that does not, so this helper both spoils a
// known member and adds a fourth. The base object is valid, which leaves the edited member as the
// sole reason for a refusal.
QJsonObject member_with(char const* key, QJsonValue value)
{
    QJsonObject object = placement_member(u"AAAAAA"_s);
    object.insert(QLatin1StringView(key), value);
    return object;
}

QJsonObject of_rows(int count, std::function<void(int, placement_row_t&)> const& edit = {})
{
    return placement_member(url_text(rows_data(count, edit)));
}

// The largest placement: 32,768 rows, 1,310,724 bytes, 1,747,632 characters.
QString const& full_text()
{
    // Encoded on the first call and then shared by the cases and the bounds test.
    static QString const text = url_text(rows_data(32768));
    return text;
}

// A row takes 40 bytes after a four-byte count: three rows make 4 + 3 * 40 = 124 bytes, so 125 or
// 123 bytes no longer match the count. AAAAAA is a count of zero; AAAAAB decodes to the same four
// bytes but sets a spare bit, and is refused so that a placement has one spelling. Row numbers
// must rise strictly, which rules out both 5 then 5 and 1 then 0.
INSTANTIATE_TEST_SUITE_P(Members, Terminal_image_placement_reading,
    testing::Values(Placement_case { "four zero bytes", placement_member(u"AAAAAA"_s), 4, 0 },
        Placement_case { "with padding", placement_member(u"AAAAAA=="_s), 4, std::nullopt },
        Placement_case { "no object", QJsonValue(u"AAAAAA"_s), 4, std::nullopt },
        Placement_case { "a fourth member", member_with("extra", 1), 4, std::nullopt },
        Placement_case { "version 1", member_with("version", 1), 4, std::nullopt },
        Placement_case { "version as text", member_with("version", u"2"_s), 4, std::nullopt },
        Placement_case { "a presence one letter off",
            member_with("presence", u"corvantic.terminal.images.placemant"_s), 4, std::nullopt },
        Placement_case { "data as a number", member_with("data_base64", 0), 4, std::nullopt },
        Placement_case { "a row limit of 32,768", placement_member(u"AAAAAA"_s), 32768, 0 },
        Placement_case {
            "a row limit of 32,769", placement_member(u"AAAAAA"_s), 32769, std::nullopt },
        Placement_case { "a row limit of -1", placement_member(u"AAAAAA"_s), -1, std::nullopt },
        Placement_case { "fewer than four bytes", placement_member(u"AAA"_s), 4, std::nullopt },
        Placement_case { "an illegal character", placement_member(u"AAA*AA"_s), 4, std::nullopt },
        Placement_case { "spare bits set", placement_member(u"AAAAAB"_s), 4, std::nullopt },
        Placement_case {
            "a non-Latin-1 character", placement_member(u"AAAA\u0100A"_s), 4, std::nullopt },
        Placement_case { "three rows", of_rows(3), 4, 3 },
        Placement_case { "three rows and a byte", placement_member(url_text(rows_data(3) + '\0')),
            4, std::nullopt },
        Placement_case { "three rows less a byte",
            placement_member(url_text(rows_data(3).chopped(1))), 4, std::nullopt },
        Placement_case { "more rows than the limit", of_rows(5), 4, std::nullopt },
        Placement_case { "rows 5 then 5", of_rows(2, [](int, placement_row_t& r) { r.row = 5; }), 8,
            std::nullopt },
        Placement_case { "rows 1 then 0",
            of_rows(2, [](int i, placement_row_t& r) { r.row = 1 - i; }), 8, std::nullopt },
        Placement_case { "a row at the limit",
            of_rows(1, [](int, placement_row_t& r) { r.row = 4; }), 4, std::nullopt },
        Placement_case {
            "a row below the limit", of_rows(1, [](int, placement_row_t& r) { r.row = 3; }), 4, 1 },
        Placement_case {
            "column 4,095", of_rows(1, [](int, placement_row_t& r) { r.column = 4095; }), 4, 1 },
        Placement_case { "column 4,096",
            of_rows(1, [](int, placement_row_t& r) { r.column = 4096; }), 4, std::nullopt },
        Placement_case { "column -1", of_rows(1, [](int, placement_row_t& r) { r.column = -1; }), 4,
            std::nullopt },
        Placement_case { "a zero cell width",
            of_rows(1, [](int, placement_row_t& r) { r.cell_width = 0; }), 4, std::nullopt },
        Placement_case { "a zero cell height",
            of_rows(1, [](int, placement_row_t& r) { r.cell_height = 0; }), 4, std::nullopt },
        Placement_case { "a zero image key",
            of_rows(1, [](int, placement_row_t& r) { r.image_key = 0; }), 4, std::nullopt },
        Placement_case { "a negative row count",
            placement_member(url_text(QByteArray::fromHex("ffffffff"))), 4, std::nullopt },
        Placement_case { "32,768 rows", placement_member(full_text()), 32768, 32768 },
        Placement_case { "text one character longer than 32,768 rows",
            placement_member(full_text() + u'A'), 32768, std::nullopt },
        Placement_case { "data one byte longer than 32,768 rows",
            placement_member(url_text(rows_data(32768) + '\0')), 32768, std::nullopt }));

// The data limit is 4 + 32,768 * 40 = 1,310,724 bytes. That divides by three, so the text needs no
// padding and has 1,310,724 / 3 * 4 characters. A change to the row layout has to change both
// constants.
TEST(Terminal_image_placement, largest_placement_is_exactly_at_both_bounds)
{
    EXPECT_EQ(rows_data(32768).size(), placement_data_limit);
    EXPECT_EQ(full_text().size(), placement_text_limit);
}

TEST(Terminal_image_continuity, reads_a_key_of_64_lowercase_hex_digits)
{
    QString const key = u"0123456789abcdef"_s.repeated(4);
    // A good key comes back as its Latin-1 bytes. A refusal is an empty byte array, not a missing
    // optional.
    EXPECT_EQ(read_continuity_key(continuity_member(key)), key.toLatin1());

    auto const with = [&](char const* member, QJsonValue value) {
        QJsonObject object = continuity_member(key);
        object.insert(QLatin1StringView(member), value);
        return object;
    };
    struct Case {
        char const* label;
        QJsonValue value;
    };
    // Replacing the first digit through mid(1) keeps the length at 64, so those two cases fail on
    // the character alone. The presence string of a placement is refused too, which keeps the two
    // kinds of object apart.
    for (Case const& c : std::vector<Case> { { "63 characters", continuity_member(key.chopped(1)) },
             { "65 characters", continuity_member(key + u'a') },
             { "an upper-case digit", continuity_member(u"A"_s + key.mid(1)) },
             { "a non-hex letter", continuity_member(u"g"_s + key.mid(1)) },
             { "version 2", with("version", 2) }, { "version as text", with("version", u"1"_s) },
             { "a fourth member", with("extra", true) },
             { "another presence", with("presence", u"corvantic.terminal.images.placement"_s) },
             { "a key that is no text", with("key", 7) }, { "no object", QJsonValue(key) } })
        EXPECT_TRUE(read_continuity_key(c.value).isEmpty()) << c.label;
}

} // namespace
} // namespace corvantic::terminal_images
