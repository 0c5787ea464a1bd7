// Registration of the shipped fonts with the application font database, and the marking of
// family names in a font's name table, read back through fontTools (font_peer.py) and through
// the font the database registered.
#include "kzr_fonts/shipped_fonts.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRawFont>
#include <QSet>
#include <QTemporaryDir>

#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <vector>

// Readable failures.
void PrintTo(const QString& text, std::ostream* out);
// Stays outside the unnamed namespace because GoogleTest finds PrintTo through the namespace of
// the argument type, and QString is a global class here.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

using kzr_fonts::mark_font_family;
using kzr_fonts::Marked_font;
using kzr_fonts::Name_overrides;
using kzr_fonts::register_marked_font;
using kzr_fonts::Registered_font;
using kzr_fonts::Shipped_font;

// --- a small sfnt writer for crafted fonts --------------------------------------------------

void append_u16(QByteArray& out, std::uint32_t value)
{
    // sfnt data is big-endian, so the high byte goes first. Bits above the low sixteen are
    // dropped: 0x12345 is written as 23 45.
    out.append(static_cast<char>((value >> 8) & 0xff));
    out.append(static_cast<char>(value & 0xff));
}

// Splits the value into two halves and writes the upper one first, so 0x00010000 becomes 00 01 00
// 00.
void append_u32(QByteArray& out, std::uint32_t value)
{
    append_u16(out, value >> 16);
    append_u16(out, value & 0xffff);
}

// Reads four big-endian bytes. There is no check against the end of the data, so the caller must
// ensure that offset + 4 lies within it.
std::uint32_t read_u32(const QByteArray& data, qsizetype offset)
{
    std::uint32_t value = 0;
    // The cast to an unsigned byte matters where char is signed: a byte such as 0xb1 would
    // otherwise be sign-extended and set all the higher bits.
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<std::uint8_t>(data[offset + i]);
    return value;
}

std::uint16_t read_u16(const QByteArray& data, qsizetype offset)
{
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(data[offset]) << 8)
        | static_cast<std::uint8_t>(data[offset + 1]));
}

// Walks UTF-16 code units, not characters, so a character beyond U+FFFF comes out as its surrogate
// pair without special handling. "A" becomes 00 41.
QByteArray utf16be(const QString& text)
{
    QByteArray out;
    for (const QChar unit : text)
        append_u16(out, unit.unicode());
    return out;
}

// One name record with its string still encoded. Keeping raw bytes instead of text lets the tests
// craft strings that cannot be decoded, such as a Windows name of odd length. The fields follow
// the order of the record on disk, and the positional initialisers below rely on that.
struct Name {
    std::uint16_t platform;
    std::uint16_t encoding;
    std::uint16_t language;
    std::uint16_t id;
    QByteArray bytes;
};

// A Windows record: platform 3, encoding 1 (Unicode BMP), language 0x409 (US English), with the
// text in UTF-16BE.
Name windows(std::uint16_t id, const QString& text)
{
    return { 3, 1, 0x409, id, utf16be(text) };
}
// A Macintosh Roman record with one byte per character. Latin-1 and Mac Roman agree only in the
// ASCII range, so the text passed here should stay within it.
Name mac(std::uint16_t id, const QString& text)
{
    return { 1, 0, 0, id, text.toLatin1() };
}

// Builds a format 0 name table: a header of 6 bytes, 12 bytes per record, then the strings in
// record order. A single Windows record "A" gives 6 + 12 + 2 = 20 bytes.
QByteArray name_table(const std::vector<Name>& names)
{
    QByteArray out;
    append_u16(out, 0);
    append_u16(out, static_cast<std::uint32_t>(names.size()));
    // Start of the string storage, counted from the start of the table: 18 for one record, 30 for
    // two.
    append_u16(out, static_cast<std::uint32_t>(6 + 12 * names.size()));
    QByteArray strings;
    for (const Name& name : names) {
        append_u16(out, name.platform);
        append_u16(out, name.encoding);
        append_u16(out, name.language);
        append_u16(out, name.id);
        append_u16(out, static_cast<std::uint32_t>(name.bytes.size()));
        // The offset is relative to the string storage and must be taken before the string is
        // appended. After a Windows "Full" of 8 bytes, the next record gets offset 8.
        append_u16(out, static_cast<std::uint32_t>(strings.size()));
        strings += name.bytes;
    }
    return out + strings;
}

// The tag must be exactly four bytes: sfnt copies it as it is, and another length would shift the
// rest of the directory.
struct Table {
    QByteArray tag;
    QByteArray data;
};

// Tables one after the other, unpadded, with zero checksums: the rewriter must fix all of it.
QByteArray sfnt(const std::vector<Table>& tables, QByteArray version = QByteArray("\0\1\0\0", 4))
{
    QByteArray out = version;
    append_u16(out, static_cast<std::uint32_t>(tables.size()));
    // These three search fields stay zero, so a rewriter that merely copied the header would fail
    // the header checks in the assembly test.
    append_u16(out, 0);
    append_u16(out, 0);
    append_u16(out, 0);
    // Offsets count from the start of the font. Table data begins after the 12-byte header and 16
    // bytes per directory entry: at 28 for one table, at 76 for four.
    std::uint32_t offset = static_cast<std::uint32_t>(12 + 16 * tables.size());
    for (const Table& table : tables) {
        out += table.tag;
        append_u32(out, 0);
        append_u32(out, offset);
        append_u32(out, static_cast<std::uint32_t>(table.data.size()));
        // No rounding to four bytes: a five-byte table at 76 puts the next one at 81, which the
        // rewriter has to move.
        offset += static_cast<std::uint32_t>(table.data.size());
    }
    for (const Table& table : tables)
        out += table.data;
    return out;
}

// A font with nothing but a name table. That is enough for marking, though the font database
// refuses it, as the registration test below relies on.
QByteArray font_with_names(const std::vector<Name>& names)
{
    return sfnt({ { "name", name_table(names) } });
}

// The sfnt checksum: big-endian 32-bit words added modulo 2^32, with the tail padded by zeros.
// "abcde" gives 0x61626364 + 0x65000000 = 0xc6626364. The argument is taken by value because the
// padding changes it.
std::uint32_t word_sum(QByteArray data)
{
    while (data.size() % 4 != 0)
        data.append('\0');
    std::uint32_t sum = 0;
    for (qsizetype i = 0; i < data.size(); i += 4)
        sum += read_u32(data, i);
    return sum;
}

// The records of a name table as Name values.
std::vector<Name> read_name_table(const QByteArray& table)
{
    std::vector<Name> names;
    // Bytes 0 and 1 hold the format, which is not checked here; the record count and the start of
    // the string storage follow it.
    const std::uint16_t count = read_u16(table, 2);
    const std::uint16_t strings = read_u16(table, 4);
    for (int k = 0; k < count; ++k) {
        const qsizetype entry = 6 + 12 * k;
        // The string's length sits at byte 8 of the record and its offset at byte 10. The offset
        // counts from the string storage, so the storage start has to be added.
        names.push_back({ read_u16(table, entry), read_u16(table, entry + 2),
            read_u16(table, entry + 4), read_u16(table, entry + 6),
            table.mid(strings + read_u16(table, entry + 10), read_u16(table, entry + 8)) });
    }
    return names;
}

// Returns the first table with this tag, without its padding. A directory entry holds tag,
// checksum, offset and length, hence the reads at 8 and 12.
QByteArray table_of(const QByteArray& font, const QByteArray& tag)
{
    const std::uint16_t count = read_u16(font, 4);
    for (int i = 0; i < count; ++i) {
        const qsizetype entry = 12 + 16 * i;
        if (font.mid(entry, 4) == tag)
            return font.mid(read_u32(font, entry + 8), read_u32(font, entry + 12));
    }
    // An absent table and a table of length zero look the same to the caller.
    return {};
}

// --- fontTools as the independent reader ------------------------------------------------------

QString peer_script()
{
    return QStringLiteral(KZR_FONT_PEER_SCRIPT);
}

// Writes the font to a temporary file, lets the peer script read its names and parses the JSON it
// prints. The error text is set only on failure and not cleared on success, so a caller must pass
// in an empty string and check it after each call.
QJsonObject peer_names(const QByteArray& font, QString* error)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("font.ttf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(font) != font.size()) {
        *error = QStringLiteral("cannot write the font");
        return {};
    }
    // Closing flushes the buffered bytes, so that the other process sees the whole font.
    file.close();
    QProcess peer;
    peer.start(QStringLiteral("python3"), { peer_script(), QStringLiteral("names"), path });
    // Waits up to two minutes. A timeout and a non-zero exit code are both handled as failure,
    // with the script's standard error as the message.
    if (!peer.waitForFinished(120000) || peer.exitCode() != 0) {
        *error = QString::fromUtf8(peer.readAllStandardError());
        return {};
    }
    return QJsonDocument::fromJson(peer.readAllStandardOutput()).object();
}

// Has the peer script copy a font with one name added, for names that mark_font_family does not
// touch. The error text follows the same rule as in peer_names: set on failure, left alone
// otherwise.
QByteArray peer_add_name(
    const QByteArray& font, int name_id, int language, const QString& text, QString* error)
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("in.ttf"));
    const QString target = dir.filePath(QStringLiteral("out.ttf"));
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly) || file.write(font) != font.size()) {
        *error = QStringLiteral("cannot write the font");
        return {};
    }
    file.close();
    QProcess peer;
    // The script receives its arguments by position: source, target, name ID, language, text. Both
    // numbers are passed in decimal, so 0x409 arrives as 1033.
    peer.start(QStringLiteral("python3"),
        { peer_script(), QStringLiteral("add-name"), source, target, QString::number(name_id),
            QString::number(language), text });
    if (!peer.waitForFinished(120000) || peer.exitCode() != 0) {
        *error = QString::fromUtf8(peer.readAllStandardError());
        return {};
    }
    QFile written(target);
    if (!written.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("the peer wrote nothing");
        return {};
    }
    // The bytes are read before the return because the temporary directory, with the output in it,
    // is deleted when dir goes out of scope.
    return written.readAll();
}

// Makes the resources available first, so a test can use it without another test having run
// before. A file that cannot be opened gives an empty array, which mark_font_family refuses as too
// short.
QByteArray resource(const QString& path)
{
    kzr_fonts::initialize_resources();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// --- the shipped table ------------------------------------------------------------------------

struct Shipped_row {
    Shipped_font font;
    const char* resource_path;
    // Must give the same marking as the registration of this font does: the test of the name
    // tables compares the two results byte for byte.
    Name_overrides overrides;
    // The exact family expected from registration, with the mark where the font gets one. The
    // terminal face has a family of its own without " (kzr)".
    const char* family;
};

// The families the committed files give (the version 7 Font Awesome rows carry Font Awesome
// Free 6, JuliaMono's row DejaVu Sans Mono and ABeeZee's Andika New Basic; see make_shipped_fonts).
const std::vector<Shipped_row>& shipped_rows()
{
    // Built on the first call and kept for the process, so the returned reference stays valid. The
    // rows follow the order of the enum values.
    static const std::vector<Shipped_row> rows {
        { Shipped_font::ROBOTO_CONDENSED_REGULAR, ":/kzr_fonts/RobotoCondensed-Regular.ttf", {},
            "Roboto Condensed (kzr)" },
        { Shipped_font::ROBOTO_CONDENSED_LIGHT, ":/kzr_fonts/RobotoCondensed-Light.ttf", {},
            "Roboto Condensed (kzr)" },
        { Shipped_font::FONT_AWESOME, ":/kzr_fonts/FontAwesome.otf", {}, "FontAwesome (kzr)" },
        { Shipped_font::FONT_AWESOME_7_BRANDS, ":/kzr_fonts/FontAwesome7Brands-Regular.otf", {},
            "Font Awesome 6 Brands (kzr)" },
        { Shipped_font::FONT_AWESOME_7_FREE_REGULAR, ":/kzr_fonts/FontAwesome7Free-Regular.otf", {},
            "Font Awesome 6 Free (kzr)" },
        { Shipped_font::FONT_AWESOME_7_FREE_SOLID, ":/kzr_fonts/FontAwesome7Free-Solid.otf",
            { { 16, QStringLiteral("Font Awesome 7 Free Solid") } },
            "Font Awesome 7 Free Solid (kzr)" },
        { Shipped_font::NOTO_SANS_SYMBOLS_2, ":/kzr_fonts/NotoSansSymbols2-Regular.ttf", {},
            "Noto Sans Symbols2 (kzr)" },
        { Shipped_font::JULIA_MONO, ":/kzr_fonts/JuliaMono-Regular.ttf", {},
            "DejaVu Sans Mono (kzr)" },
        { Shipped_font::ABEEZEE, ":/kzr_fonts/ABeeZee-Regular.ttf", {}, "Andika New Basic (kzr)" },
        { Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE,
            ":/kzr_fonts/UbuntuSansMonoDerivativeKzr-Regular.ttf", {},
            "Ubuntu Sans Mono derivative kzr" },
        { Shipped_font::JETBRAINS_MONO, ":/kzr_fonts/JetBrainsMono-Regular.ttf", {},
            "JetBrains Mono (kzr)" },
        { Shipped_font::FIRA_CODE, ":/kzr_fonts/FiraCode-Regular.ttf", {}, "Fira Code (kzr)" },
    };
    return rows;
}

// Registers the terminal face twice and expects the same id and family, then opens the resource
// file directly to check which characters the face covers.
TEST(Shipped_fonts, terminal_face_registers_once_under_its_declared_family)
{
    const Registered_font first = register_shipped_font(Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE);
    ASSERT_EQ(first.error, QString());
    EXPECT_EQ(first.family, QStringLiteral("Ubuntu Sans Mono derivative kzr"));
    EXPECT_GE(first.id, 0);
    const Registered_font second = register_shipped_font(Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.family, first.family);
    // Comparing the whole list also shows that the face brings no second family name with it.
    EXPECT_EQ(QFontDatabase::applicationFontFamilies(first.id), QStringList { first.family });

    // The face leaves box drawing to the fallback.
    QFile file(QStringLiteral(":/kzr_fonts/UbuntuSansMonoDerivativeKzr-Regular.ttf"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Built from the file's bytes, so the checks below concern this face alone and not a fallback
    // font the database might choose.
    const QRawFont face(file.readAll(), 16);
    ASSERT_TRUE(face.isValid());
    EXPECT_TRUE(face.supportsCharacter(U'M'));
    EXPECT_TRUE(face.supportsCharacter(U'\u0416'));
    // U+2500 is the first box drawing character. A glyph for it here would keep the fallback from
    // being used.
    EXPECT_FALSE(face.supportsCharacter(U'\u2500'));
    EXPECT_EQ(face.familyName(), first.family);
}

TEST(Shipped_fonts, refusals_name_what_failed)
{
    const struct {
        // 12 is one past the last enum value, FIRA_CODE = 11, and -1 is one before the first, so
        // both ends of the range are tried.
        int value;
        QString error;
    } cases[] {
        { 12, QStringLiteral("Shipped font 12 is not in the font table.") },
        { -1, QStringLiteral("Shipped font -1 is not in the font table.") },
    };
    for (const auto& c : cases) {
        // An enum with a fixed underlying type can be brace-initialised from an integer that names
        // none of its enumerators, which is how the out-of-range values get in.
        const Registered_font font = register_shipped_font(Shipped_font { c.value });
        EXPECT_EQ(font.error, c.error);
        EXPECT_EQ(font.id, -1);
        EXPECT_TRUE(font.family.isEmpty());
    }
}

TEST(Shipped_fonts, resources_initialise_any_number_of_times)
{
    EXPECT_TRUE(kzr_fonts::initialize_resources());
    // A repeated call must report success too, not merely do no harm.
    EXPECT_TRUE(kzr_fonts::initialize_resources());
    EXPECT_TRUE(
        QFile::exists(QStringLiteral(":/kzr_fonts/UbuntuSansMonoDerivativeKzr-Regular.ttf")));
}

// Registers the whole table in order and checks, font by font, the family, the id, the names the
// database reports and the repeated call. The weight checks at the end need both Roboto Condensed
// faces, which the loop has registered by then.
TEST(Shipped_fonts, every_font_registers_in_table_order_under_its_family)
{
    QList<int> ids;
    for (const Shipped_row& row : shipped_rows()) {
        const QString expected = QString::fromLatin1(row.family);
        const Registered_font font = register_shipped_font(row.font);
        ASSERT_EQ(font.error, QString()) << row.resource_path;
        EXPECT_EQ(font.family, expected) << row.resource_path;
        ASSERT_GE(font.id, 0) << row.resource_path;
        ids.append(font.id);
        const QStringList reported = QFontDatabase::applicationFontFamilies(font.id);
        EXPECT_TRUE(reported.contains(expected)) << row.resource_path;
        // The terminal face is left out because its family ends in " kzr" without the parentheses.
        if (row.font != Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE) {
            // A font may report several families. One unmarked name among them would be enough to
            // collide with an installed font, so each is checked.
            for (const QString& family : reported)
                EXPECT_TRUE(family.endsWith(QStringLiteral(" (kzr)"))) << family.toStdString();
        }
        // Selecting the family finds the registered face, not a stand-in.
        EXPECT_EQ(QFontInfo(QFont(font.family)).family(), font.family) << row.resource_path;
        // The repeated call must return the earlier registration; a second one would bring a new
        // id.
        const Registered_font again = register_shipped_font(row.font);
        EXPECT_EQ(again.id, font.id);
        EXPECT_EQ(again.family, font.family);
    }
    // A set drops duplicates, so equal sizes mean that no two rows share an id, not even the two
    // Roboto Condensed faces with their common family.
    EXPECT_EQ(QSet<int>(ids.cbegin(), ids.cend()).size(), ids.size());

    // The two Roboto Condensed faces share their family and differ by weight.
    QFont regular(QStringLiteral("Roboto Condensed (kzr)"));
    QFont light = regular;
    light.setWeight(QFont::Light);
    // QFontInfo describes the font that was matched, not the one requested, so these weights show
    // which of the two faces was found.
    EXPECT_EQ(QFontInfo(regular).weight(), QFont::Normal);
    EXPECT_EQ(QFontInfo(light).weight(), QFont::Light);
}

// Compares each marked font three ways: with the name table held by the font database, with the
// original as read by fontTools, and name by name with the marking rules.
TEST(Shipped_fonts, registered_faces_carry_the_mark_in_their_name_tables)
{
    for (const Shipped_row& row : shipped_rows()) {
        // This face is registered under the family it declares, without the mark, so there is no
        // marked table to compare.
        if (row.font == Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE)
            continue;
        SCOPED_TRACE(row.resource_path);
        const QByteArray original = resource(QString::fromLatin1(row.resource_path));
        ASSERT_FALSE(original.isEmpty());
        const Marked_font marked = mark_font_family(original, row.overrides);
        ASSERT_EQ(marked.error, QString());
        EXPECT_EQ(marked.family, QString::fromLatin1(row.family));

        // What the font database holds is the marked name table.
        const Registered_font registered = register_shipped_font(row.font);
        ASSERT_EQ(registered.error, QString());
        QFont font(registered.family);
        // Both Roboto Condensed faces answer to one family. Without the weight the regular face
        // would be fetched, and its name table compared with that of the light one.
        if (row.font == Shipped_font::ROBOTO_CONDENSED_LIGHT)
            font.setWeight(QFont::Light);
        const QRawFont raw = QRawFont::fromFont(font);
        ASSERT_TRUE(raw.isValid());
        // Byte equality covers the record order, encodings and string layout as well as the texts.
        EXPECT_EQ(raw.fontTable("name"), table_of(marked.bytes, "name"));

        QString error;
        const QJsonObject before = peer_names(original, &error);
        ASSERT_EQ(error, QString());
        const QJsonObject after = peer_names(marked.bytes, &error);
        ASSERT_EQ(error, QString());
        // Marking must neither add, drop nor reorder tables.
        EXPECT_EQ(after.value("tags"), before.value("tags"));
        EXPECT_TRUE(after.value("aligned").toBool());
        // With a correct checkSumAdjustment in the head table, an OpenType font sums to 0xB1B0AFBA
        // as a whole. The value, 2981146554, exceeds a signed 32-bit integer, hence toInteger
        // instead of toInt.
        EXPECT_EQ(after.value("whole_sum").toInteger(), 0xB1B0AFBA);

        const QJsonArray old_names = before.value("names").toArray();
        const QJsonArray new_names = after.value("names").toArray();
        // Must stop the test on a mismatch, because the loop pairs old and new records by index.
        ASSERT_EQ(new_names.size(), old_names.size());
        for (qsizetype i = 0; i < new_names.size(); ++i) {
            const QJsonArray was = old_names[i].toArray();
            const QJsonArray now = new_names[i].toArray();
            // The first four fields identify the record, with the name ID at index 3, and must
            // survive unchanged. Only the text at index 4 may differ.
            for (int field = 0; field < 4; ++field)
                EXPECT_EQ(now[field], was[field]);
            const int id = now[3].toInt();
            QString text = was[4].toString();
            // The PostScript name gets its own suffix and takes no override. IDs 1, 4 and 16 use
            // the override if the row has one, then get " (kzr)"; the remaining IDs keep their
            // text. In the solid row, ID 16 becomes "Font Awesome 7 Free Solid (kzr)", while ID 1
            // keeps its own wording before the mark.
            if (id == 6)
                text += QStringLiteral("-KZR");
            else if (id == 1 || id == 4 || id == 16)
                text = row.overrides.value(static_cast<unsigned short>(id), text)
                    + QStringLiteral(" (kzr)");
            EXPECT_EQ(now[4].toString(), text) << "name ID " << id;
        }
    }
}

TEST(Shipped_fonts, marking_keeps_each_platform_encoding)
{
    const struct {
        Shipped_font font;
        const char* resource_path;
        Name_overrides overrides;
        // Only the platform, ID and bytes are compared; the encoding and language filled in by mac
        // and windows play no part.
        Name expected;
    } cases[] {
        // Macintosh records stay single bytes, Windows records UTF-16BE.
        { Shipped_font::FONT_AWESOME, ":/kzr_fonts/FontAwesome.otf", {},
            mac(1, QStringLiteral("FontAwesome (kzr)")) },
        { Shipped_font::FONT_AWESOME, ":/kzr_fonts/FontAwesome.otf", {},
            windows(1, QStringLiteral("FontAwesome (kzr)")) },
        { Shipped_font::FONT_AWESOME, ":/kzr_fonts/FontAwesome.otf", {},
            mac(6, QStringLiteral("FontAwesome-KZR")) },
        // The typographic family of the Light face names the family; its own stays in ID 1.
        { Shipped_font::ROBOTO_CONDENSED_LIGHT, ":/kzr_fonts/RobotoCondensed-Light.ttf", {},
            windows(1, QStringLiteral("Roboto Condensed Light (kzr)")) },
        { Shipped_font::ROBOTO_CONDENSED_LIGHT, ":/kzr_fonts/RobotoCondensed-Light.ttf", {},
            windows(16, QStringLiteral("Roboto Condensed (kzr)")) },
        // The solid face's override gives it a family of its own; the rest keep their text.
        { Shipped_font::FONT_AWESOME_7_FREE_SOLID, ":/kzr_fonts/FontAwesome7Free-Solid.otf",
            { { 16, QStringLiteral("Font Awesome 7 Free Solid") } },
            mac(16, QStringLiteral("Font Awesome 7 Free Solid (kzr)")) },
        { Shipped_font::FONT_AWESOME_7_FREE_SOLID, ":/kzr_fonts/FontAwesome7Free-Solid.otf",
            { { 16, QStringLiteral("Font Awesome 7 Free Solid") } },
            windows(1, QStringLiteral("Font Awesome 6 Free Solid (kzr)")) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resource_path);
        const Marked_font marked =
            mark_font_family(resource(QString::fromLatin1(c.resource_path)), c.overrides);
        ASSERT_EQ(marked.error, QString());
        bool found = false;
        for (const Name& name : read_name_table(table_of(marked.bytes, "name"))) {
            // Language is not part of the match, so if a font has several records for this
            // platform and ID, each must hold the expected bytes.
            if (name.platform == c.expected.platform && name.id == c.expected.id) {
                found = true;
                EXPECT_EQ(name.bytes, c.expected.bytes) << "name ID " << name.id;
            }
        }
        // Without this, a font lacking the record would pass, since the loop would have compared
        // nothing.
        EXPECT_TRUE(found);
    }
    // The override must reach registration as well: the solid face answers under a family of its
    // own, while the regular face stays under the Free family.
    EXPECT_EQ(register_shipped_font(Shipped_font::FONT_AWESOME_7_FREE_SOLID).family,
        QStringLiteral("Font Awesome 7 Free Solid (kzr)"));
    EXPECT_EQ(register_shipped_font(Shipped_font::FONT_AWESOME_7_FREE_REGULAR).family,
        QStringLiteral("Font Awesome 6 Free (kzr)"));
}

// --- marking crafted fonts --------------------------------------------------------------------

TEST(Mark_font_family, refuses_what_it_cannot_mark)
{
    // Twelve bytes with a table count of zero: a complete header, so the refusal comes from the
    // missing name table and not from the length.
    const QByteArray header_only = sfnt({});
    QByteArray directory_cut = sfnt({ { "name", name_table({ windows(1, "A") }) } });
    // Byte 5 is the low byte of the table count. Three entries need 12 + 48 = 60 bytes, but the
    // case below keeps only 44.
    directory_cut[5] = 3; // three tables declared, one present
    QByteArray table_cut = sfnt({ { "name", name_table({ windows(1, "A") }) } });
    // The first directory entry starts at 12 and its length field ends at byte 15 of the entry.
    // The length becomes 127, so the table would end at 28 + 127 = 155 in a font of 48 bytes.
    table_cut[12 + 15] = static_cast<char>(0x7f); // name length past the end
    QByteArray records_cut = name_table({ windows(1, "A") });
    // Byte 3 is the low byte of the record count. Nine records need 6 + 108 = 114 bytes, while the
    // table has 20.
    records_cut[3] = 9;
    QByteArray string_cut = name_table({ windows(4, "Full"), windows(1, "A") });
    // Record 1 starts at 18, and byte 9 of a record is the low byte of its string length. The
    // string now runs from 30 + 8 to 78 in a table of 40 bytes. The expected message counts
    // records from zero.
    string_cut[6 + 12 + 9] = 40;
    QByteArray format_one = name_table({ windows(1, "A") });
    // Byte 1 is the low byte of the format field; the rest of the table stays a valid format 0
    // layout.
    format_one[1] = 1;
    QByteArray empty_names(6, '\0');
    // The string storage starts right after the 6-byte header and the record count is zero. The
    // table is therefore well formed, and the refusal is about the missing family.
    empty_names[5] = 6;

    const struct {
        const char* what;
        QByteArray font;
        Name_overrides overrides;
        // An empty text marks the one case that must succeed.
        QString error;
    } cases[] {
        { "eleven bytes", QByteArray(11, '\0'), {},
            "The font is too short to contain an sfnt header." },
        { "a collection", QByteArray("ttcf") + QByteArray(8, '\0'), {},
            "Unsupported sfnt version 0x74746366." },
        { "an unknown version", sfnt({}, QByteArray("\0\2\0\0", 4)), {},
            "Unsupported sfnt version 0x00020000." },
        { "a cut directory", directory_cut.left(12 + 16 * 2), {},
            "The table directory runs past the end of the font." },
        { "no tables", header_only, {}, "The font has no name table." },
        { "no name table", sfnt({ { "head", QByteArray(54, '\0') } }), {},
            "The font has no name table." },
        { "a table past the end", table_cut, {}, "Table name runs past the end of the font." },
        { "a five-byte name table", sfnt({ { "name", QByteArray(5, '\0') } }), {},
            "The name table is too short to contain a header." },
        { "name table format 1", sfnt({ { "name", format_one } }), {},
            "Unsupported name table format 1." },
        { "records past the name table", sfnt({ { "name", records_cut } }), {},
            "The name records run past the end of the name table." },
        { "no name records", sfnt({ { "name", empty_names } }), {},
            "The font declares no family name to mark." },
        { "a string past the name table", sfnt({ { "name", string_cut } }), {},
            "Name record 1 runs past the end of the name table." },
        { "only style and copyright names",
            font_with_names({ windows(0, "(c)"), windows(2, "Regular") }), {},
            "The font declares no family name to mark." },
        { "a family on the ISO platform", font_with_names({ { 2, 0, 0, 1, "Family" } }), {},
            "Name ID 1 on platform 2 is not decodable." },
        { "an odd-length Windows family",
            font_with_names({ { 3, 1, 0x409, 1, QByteArray("\0F\0", 3) } }), {},
            "Name ID 1 on platform 3 is not decodable." },
        { "a Macintosh family above ASCII",
            font_with_names({ { 1, 0, 0, 1, QByteArray("Fam\xe9") } }), {},
            "Name ID 1 on platform 1 is not decodable." },
        { "an override the Macintosh record cannot carry",
            font_with_names({ mac(16, "Family"), windows(16, "Family") }),
            { { 16, QStringLiteral("Famil\u00e9") } },
            "Name ID 16 cannot be encoded for platform 1." },
        { "only a full name",
            font_with_names({ windows(2, "Regular"), windows(4, "Family Regular") }), {},
            "The marked font has no readable family name." },
        { "an empty family override", font_with_names({ windows(1, "A") }),
            { { 1, QStringLiteral("") } }, QString() },
    };
    for (const auto& c : cases) {
        const Marked_font marked = mark_font_family(c.font, c.overrides);
        if (c.error.isEmpty()) {
            // " (kzr)" alone is still a family.
            EXPECT_EQ(marked.family, QStringLiteral(" (kzr)")) << c.what;
            // Success returns rewritten bytes and a family, so the emptiness checks below do not
            // apply.
            continue;
        }
        EXPECT_EQ(marked.error, c.error) << c.what;
        // A refusal must leave nothing behind that a caller could register by mistake.
        EXPECT_TRUE(marked.bytes.isEmpty()) << c.what;
        EXPECT_TRUE(marked.family.isEmpty()) << c.what;
    }
}

// Covers which record supplies the returned family and what happens to the text of each record.
// The cases put the typographic family (ID 16) before the plain one (ID 1), and Windows before
// Macintosh within the same ID.
TEST(Mark_font_family, chooses_the_family_and_marks_each_name)
{
    const struct {
        const char* what;
        std::vector<Name> names;
        Name_overrides overrides;
        QString family;
        std::vector<QString> texts; // the decoded records after marking, in order
    } cases[] {
        { "typographic family on Windows first",
            { mac(1, "Mac Family"), mac(16, "Mac Typo"), windows(1, "Win Family"),
                windows(16, "Win Typo") },
            {}, "Win Typo (kzr)",
            { "Mac Family (kzr)", "Mac Typo (kzr)", "Win Family (kzr)", "Win Typo (kzr)" } },
        { "typographic family on any platform before a Windows family",
            { mac(16, "Mac Typo"), windows(1, "Win Family") }, {}, "Mac Typo (kzr)",
            { "Mac Typo (kzr)", "Win Family (kzr)" } },
        { "Windows family before a Macintosh one",
            { mac(1, "Mac Family"), windows(1, "Win Family") }, {}, "Win Family (kzr)",
            { "Mac Family (kzr)", "Win Family (kzr)" } },
        { "the PostScript name ignores overrides; other names are left alone",
            { windows(0, "(c) 2026"), windows(1, "Face"), windows(2, "Bold"),
                windows(4, "Face Bold"), windows(6, "Face-Bold") },
            { { 6, QStringLiteral("Other") }, { 4, QStringLiteral("Full") },
                { 2, QStringLiteral("Italic") } },
            "Face (kzr)", { "(c) 2026", "Face (kzr)", "Bold", "Full (kzr)", "Face-Bold-KZR" } },
        { "an override above ASCII where only Windows records carry it", { windows(16, "Family") },
            { { 16, QStringLiteral("Famil\u00e9") } }, QStringLiteral("Famil\u00e9 (kzr)"),
            { QStringLiteral("Famil\u00e9 (kzr)") } },
    };
    for (const auto& c : cases) {
        const Marked_font marked = mark_font_family(font_with_names(c.names), c.overrides);
        ASSERT_EQ(marked.error, QString()) << c.what;
        EXPECT_EQ(marked.family, c.family) << c.what;
        const std::vector<Name> names = read_name_table(table_of(marked.bytes, "name"));
        // The loop indexes both lists together, so a differing count has to stop the test here.
        ASSERT_EQ(names.size(), c.texts.size()) << c.what;
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(names[i].platform, c.names[i].platform) << c.what;
            EXPECT_EQ(names[i].id, c.names[i].id) << c.what;
            // Platform 1 holds one byte per character, the other records UTF-16BE. The expected
            // text must be encoded the same way before comparing bytes.
            const QByteArray expected =
                names[i].platform == 1 ? c.texts[i].toLatin1() : utf16be(c.texts[i]);
            EXPECT_EQ(names[i].bytes, expected) << c.what << " record " << i;
        }
    }

    // Marking twice marks twice.
    const Marked_font once = mark_font_family(font_with_names({ windows(1, "Twice") }));
    // The mark is appended without looking for an earlier one, so callers should pass original
    // bytes if they want a single mark.
    const Marked_font twice = mark_font_family(once.bytes);
    EXPECT_EQ(twice.family, QStringLiteral("Twice (kzr) (kzr)"));
}

// Feeds in four unsorted, unpadded tables with zero checksums and follows the output byte by byte:
// header, directory, offsets, padding and the checksum of the whole font.
TEST(Mark_font_family, assembles_tables_in_order_aligned_with_fresh_checksums)
{
    QByteArray head(54, '\0');
    head[8] = static_cast<char>(0xde); // a stale checkSumAdjustment
    head[11] = static_cast<char>(0xad);
    // Byte 12 is the first one after the adjustment field at bytes 8 to 11. It must survive, which
    // shows that the rewrite stays within those four bytes.
    head[12] = 0x5f;
    const QByteArray odd("abcde"); // five bytes: padding follows
    // The tags are not in alphabetical order, and the result has to keep the order given here.
    const QByteArray input = sfnt({ { "zzzz", odd }, { "name", name_table({ windows(1, "F") }) },
        { "head", head }, { "aaaa", QByteArray("xy") } });
    const Marked_font marked = mark_font_family(input);
    ASSERT_EQ(marked.error, QString());
    const QByteArray& out = marked.bytes;

    // Guards the unchecked reads of the header and the four directory entries below.
    ASSERT_GE(out.size(), 12 + 16 * 4);
    EXPECT_EQ(out.left(4), input.left(4));
    EXPECT_EQ(read_u16(out, 4), 4);
    // The largest power of two not above 4 tables is 4, and 4 * 16 = 64. The selector is log2(4) =
    // 2, and the shift is what remains: 4 * 16 - 64 = 0.
    EXPECT_EQ(read_u16(out, 6), 64); // searchRange
    EXPECT_EQ(read_u16(out, 8), 2); // entrySelector
    EXPECT_EQ(read_u16(out, 10), 0); // rangeShift
    const QByteArray tags[] { "zzzz", "name", "head", "aaaa" };
    // The first table must follow the directory directly, at 12 + 64 = 76.
    qsizetype expected_offset = 12 + 16 * 4;
    for (int i = 0; i < 4; ++i) {
        const qsizetype entry = 12 + 16 * i;
        EXPECT_EQ(out.mid(entry, 4), tags[i]);
        const std::uint32_t offset = read_u32(out, entry + 8);
        const std::uint32_t length = read_u32(out, entry + 12);
        EXPECT_EQ(offset, expected_offset) << i;
        EXPECT_EQ(offset % 4, 0u) << i;
        QByteArray data = out.mid(offset, length);
        if (tags[i] == "head") {
            EXPECT_EQ(data.mid(12), head.mid(12));
            // The checksum of head is defined with the adjustment field taken as zero, so the
            // field is blanked in this copy before summing.
            data.replace(8, 4, QByteArray(4, '\0'));
        }
        EXPECT_EQ(read_u32(out, entry + 4), word_sum(data)) << i;
        // Padding is zero bytes.
        for (qsizetype p = offset + length; p < ((offset + length + 3) & ~3u); ++p)
            EXPECT_EQ(out[p], '\0');
        // Rounds the table's end up to a multiple of four: zzzz ends at 76 + 5 = 81, so name is
        // expected at 84. The 20 bytes of name then put head at 104.
        expected_offset = (offset + length + 3) & ~3u;
    }
    // The last table is padded too: aaaa starts at 160 and ends at 162, and the font has 164
    // bytes.
    EXPECT_EQ(out.size(), expected_offset);
    EXPECT_EQ(table_of(out, "zzzz"), odd);
    EXPECT_EQ(word_sum(out), 0xB1B0AFBAu);

    // Without a head table of 12 bytes or more nothing is adjusted.
    for (const QByteArray& short_head : { QByteArray(), QByteArray(11, '\x7f') }) {
        std::vector<Table> tables { { "name", name_table({ windows(1, "F") }) } };
        // The empty array stands for a font with no head table at all; the other is one byte too
        // short to hold the adjustment field, which ends at byte 12.
        if (!short_head.isEmpty())
            tables.push_back({ "head", short_head });
        const Marked_font plain = mark_font_family(sfnt(tables));
        ASSERT_EQ(plain.error, QString());
        if (!short_head.isEmpty()) {
            // The bytes must come through unchanged, with no part of an adjustment written into
            // them.
            EXPECT_EQ(table_of(plain.bytes, "head"), short_head);
        }
        // The total reaches the constant only through the adjustment, so a different sum shows
        // that none was made.
        EXPECT_NE(word_sum(plain.bytes), 0xB1B0AFBAu);
    }
}

// --- registering marked bytes -----------------------------------------------------------------

TEST(Register_marked_font, refusals_leave_nothing_registered)
{
    // A real, complete font is needed for the WWS case: the database must be able to load it
    // before its family names can be judged.
    const QByteArray jetbrains = resource(QStringLiteral(":/kzr_fonts/JetBrainsMono-Regular.ttf"));
    ASSERT_FALSE(jetbrains.isEmpty());
    QString error;
    // fontconfig takes a WWS family before the others, and the mark does not reach it.
    const QByteArray with_wws =
        peer_add_name(jetbrains, 21, 0x409, QStringLiteral("Peer WWS"), &error);
    ASSERT_EQ(error, QString());

    // Taken right before the refusals, since earlier tests in the same process may have registered
    // fonts already.
    const QStringList before = QFontDatabase::families();
    const struct {
        const char* what;
        QByteArray font;
        // The three messages come from three stages: reading the sfnt header, loading the marked
        // font into the database, and checking the families it reports.
        QString error;
    } cases[] {
        { "bytes that are no font", QByteArray("not a font at all"),
            "Unsupported sfnt version 0x6e6f7420." },
        { "a name table and nothing else", font_with_names({ windows(1, "Only Names") }),
            "The font database refused the marked font Only Names (kzr)." },
        { "an unmarked WWS family", with_wws,
            "The font database resolved Peer WWS without the mark. Registering that would "
            "reintroduce the family collision." },
    };
    for (const auto& c : cases) {
        const Registered_font font = register_marked_font(c.font);
        EXPECT_EQ(font.error, c.error) << c.what;
        EXPECT_EQ(font.id, -1) << c.what;
        EXPECT_TRUE(font.family.isEmpty()) << c.what;
    }
    // In the WWS case the database did resolve a family before the refusal, so an unchanged list
    // shows that this registration was taken back.
    EXPECT_EQ(QFontDatabase::families(), before);
}

// Registers fonts that are passed in as bytes and bypass the shipped table, once with a family
// override and once already marked.
TEST(Register_marked_font, any_font_bytes_register_under_the_marked_family)
{
    const QByteArray fira = resource(QStringLiteral(":/kzr_fonts/FiraCode-Regular.ttf"));
    // The override replaces the text of ID 1 before the mark is added, giving "Fira Elsewhere
    // (kzr)". The family is thus distinct from the one the shipped Fira Code row registers.
    const Registered_font font =
        register_marked_font(fira, { { 1, QStringLiteral("Fira Elsewhere") } });
    ASSERT_EQ(font.error, QString());
    EXPECT_EQ(font.family, QStringLiteral("Fira Elsewhere (kzr)"));
    EXPECT_EQ(QFontDatabase::applicationFontFamilies(font.id), QStringList { font.family });

    // Marked twice, every family still carries the mark.
    const Registered_font twice = register_marked_font(mark_font_family(fira).bytes);
    ASSERT_EQ(twice.error, QString());
    // The second mark follows the first, so the name still ends in " (kzr)" and passes the check
    // on reported families.
    EXPECT_EQ(twice.family, QStringLiteral("Fira Code (kzr) (kzr)"));
}

} // namespace
