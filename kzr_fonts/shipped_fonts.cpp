/*
 * Loads fonts from the Qt resource and registers them with QFontDatabase, by default under names
 * that carry a mark to keep them apart from the unmarked families. register_shipped_font finds the
 * table row, reads the file and hands the bytes to register_unmarked or to register_marked_font,
 * which first has mark_font_family rebuild the font in memory with changed name records. Both then
 * compare the families the database reports with the expected one and withdraw the font on a
 * mismatch. Failures travel as text in the result's error, and successes are cached for later
 * calls.
 */
#include "kzr_fonts/shipped_fonts.h"

#include <QByteArrayView>
#include <QFile>
#include <QFontDatabase>
#include <QMap>
#include <QStringConverter>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// Outside any namespace, as the resource initialisers are.
static void initialize_kzr_fonts_resource()
{
    Q_INIT_RESOURCE(kzr_fonts);
}

namespace kzr_fonts {

namespace {

// An override_name_id of 0 means no override. declared_family is read only by register_unmarked,
// so a row with marked set to false must supply it, while marked rows leave it null.
struct Shipped_font_row {
    Shipped_font font;
    const char* resource_path;
    std::uint16_t override_name_id;
    const char* override_text;
    bool marked;
    const char* declared_family;
};

// register_shipped_font uses the enumerator's value as the index, so each row must stand at the
// position of its enumerator. The override in the solid face's row replaces name ID 16, which
// becomes "Font Awesome 7 Free Solid (kzr)" once the mark is added.
constexpr std::array<Shipped_font_row, 12> k_shipped_fonts { {
    { Shipped_font::ROBOTO_CONDENSED_REGULAR, ":/kzr_fonts/RobotoCondensed-Regular.ttf", 0, nullptr,
        true, nullptr },
    { Shipped_font::ROBOTO_CONDENSED_LIGHT, ":/kzr_fonts/RobotoCondensed-Light.ttf", 0, nullptr,
        true, nullptr },
    { Shipped_font::FONT_AWESOME, ":/kzr_fonts/FontAwesome.otf", 0, nullptr, true, nullptr },
    { Shipped_font::FONT_AWESOME_7_BRANDS, ":/kzr_fonts/FontAwesome7Brands-Regular.otf", 0, nullptr,
        true, nullptr },
    { Shipped_font::FONT_AWESOME_7_FREE_REGULAR, ":/kzr_fonts/FontAwesome7Free-Regular.otf", 0,
        nullptr, true, nullptr },
    { Shipped_font::FONT_AWESOME_7_FREE_SOLID, ":/kzr_fonts/FontAwesome7Free-Solid.otf", 16,
        "Font Awesome 7 Free Solid", true, nullptr },
    { Shipped_font::NOTO_SANS_SYMBOLS_2, ":/kzr_fonts/NotoSansSymbols2-Regular.ttf", 0, nullptr,
        true, nullptr },
    { Shipped_font::JULIA_MONO, ":/kzr_fonts/JuliaMono-Regular.ttf", 0, nullptr, true, nullptr },
    { Shipped_font::ABEEZEE, ":/kzr_fonts/ABeeZee-Regular.ttf", 0, nullptr, true, nullptr },
    { Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE,
        ":/kzr_fonts/UbuntuSansMonoDerivativeKzr-Regular.ttf", 0, nullptr, false,
        "Ubuntu Sans Mono derivative kzr" },
    { Shipped_font::JETBRAINS_MONO, ":/kzr_fonts/JetBrainsMono-Regular.ttf", 0, nullptr, true,
        nullptr },
    { Shipped_font::FIRA_CODE, ":/kzr_fonts/FiraCode-Regular.ttf", 0, nullptr, true, nullptr },
} };

// Successful registrations only, for the life of the process.
QMap<int, Registered_font>& registration_cache()
{
    // A function-local static is built at first use, so the cache does not depend on the
    // initialisation order of other globals.
    static QMap<int, Registered_font> cache;
    return cache;
}

// Registers the bytes unchanged and succeeds only if the database reports exactly the declared
// family, with case compared.
Registered_font register_unmarked(const Shipped_font_row& row, const QByteArray& bytes)
{
    Registered_font result;
    const QString declared = QString::fromLatin1(row.declared_family);
    result.id = QFontDatabase::addApplicationFontFromData(bytes);
    if (result.id < 0) {
        result.id = -1;
        result.error =
            QStringLiteral("The font database refused the shipped font %1.").arg(declared);
        return result;
    }
    const QStringList families = QFontDatabase::applicationFontFamilies(result.id);
    if (families.contains(declared, Qt::CaseSensitive)) {
        result.family = declared;
        return result;
    }
    // Withdrawn before returning, so that a result with an error leaves no font behind in the
    // database.
    QFontDatabase::removeApplicationFont(result.id);
    result.id = -1;
    result.error = QStringLiteral(
        "The shipped font declares the family %1, but the font database reported %2.")
                       .arg(declared, families.join(QStringLiteral(", ")));
    return result;
}

// Both marks are plain ASCII, which encode_name requires for platform 1. register_marked_font also
// recognises a marked family by this suffix. The PostScript mark has no space because such names
// may not contain one.
constexpr char k_family_mark[] = " (kzr)";
constexpr char k_postscript_mark[] = "-KZR";

// Reads a big-endian value; the bytes 01 02 give 258. The caller must have checked that offset + 1
// lies inside the data. The casts to an unsigned byte keep values from 0x80 up from being
// sign-extended where char is signed.
std::uint16_t read_u16(QByteArrayView data, qsizetype offset)
{
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(data[offset]) << 8)
        | static_cast<std::uint8_t>(data[offset + 1]));
}

std::uint32_t read_u32(QByteArrayView data, qsizetype offset)
{
    return (std::uint32_t { read_u16(data, offset) } << 16) | read_u16(data, offset + 2);
}

void write_u16(char* out, std::uint16_t value)
{
    out[0] = static_cast<char>(value >> 8);
    out[1] = static_cast<char>(value & 0xff);
}

void write_u32(char* out, std::uint32_t value)
{
    write_u16(out, static_cast<std::uint16_t>(value >> 16));
    write_u16(out + 2, static_cast<std::uint16_t>(value & 0xffff));
}

// The wrap-around sum of big-endian words, a final partial word padded with zero bytes.
std::uint32_t sfnt_checksum(QByteArrayView data)
{
    std::uint32_t sum = 0;
    // Clearing the two low bits rounds down to a multiple of four: of 10 bytes, 8 are summed as
    // words and the last two land in the upper half of the padding word.
    const qsizetype whole = data.size() & ~qsizetype { 3 };
    for (qsizetype i = 0; i < whole; i += 4)
        sum += read_u32(data, i);
    std::uint32_t last = 0;
    for (qsizetype i = whole; i < data.size(); ++i)
        last |= std::uint32_t { static_cast<std::uint8_t>(data[i]) } << (8 * (3 - (i - whole)));
    return sum + last;
}

// One entry of the table directory. The view points into the caller's font, so that font must
// outlive the record. Output code goes through data(), which picks the replacement when there is
// one.
struct Table_record {
    QByteArray tag;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    // A view into the input until the table is replaced.
    QByteArrayView bytes;
    // Null, not merely empty, means that the table has not been replaced.
    QByteArray replaced;

    QByteArrayView data() const { return replaced.isNull() ? bytes : QByteArrayView(replaced); }
};

// The string is an owned copy, so it can grow without touching the input or another record that
// shared the same bytes there.
struct Name_record {
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    std::uint16_t language_id = 0;
    std::uint16_t name_id = 0;
    QByteArray bytes;
};

// Returns nothing for UTF-16 of odd length or with errors, and for platforms other than 0, 1 and
// 3. Platform 1 is accepted only as ASCII, because the meaning of its upper bytes depends on the
// encoding.
std::optional<QString> decode_name(std::uint16_t platform_id, const QByteArray& bytes)
{
    if (platform_id == 0 || platform_id == 3) {
        if (bytes.size() % 2 != 0)
            return std::nullopt;
        // A leading U+FEFF is text here, not a byte-order mark.
        QStringDecoder decoder(
            QStringConverter::Utf16BE, QStringConverter::Flag::ConvertInitialBom);
        QString text = decoder.decode(bytes);
        if (decoder.hasError())
            return std::nullopt;
        return text;
    }
    if (platform_id == 1) {
        for (const char byte : bytes) {
            if (static_cast<std::uint8_t>(byte) >= 0x80)
                return std::nullopt;
        }
        return QString::fromLatin1(bytes);
    }
    return std::nullopt;
}

// The counterpart of decode_name. Callers pass only platforms that decode_name accepted, so
// whatever falls past the UTF-16 branch is platform 1 and must stay ASCII.
std::optional<QByteArray> encode_name(std::uint16_t platform_id, const QString& text)
{
    if (platform_id == 0 || platform_id == 3) {
        QStringEncoder encoder(QStringConverter::Utf16BE);
        QByteArray bytes = encoder.encode(text);
        if (encoder.hasError())
            return std::nullopt;
        return bytes;
    }
    for (const QChar unit : text) {
        if (unit.unicode() > 127)
            return std::nullopt;
    }
    return text.toLatin1();
}

Marked_font marking_failure(QString error)
{
    Marked_font result;
    result.error = std::move(error);
    return result;
}

} // namespace

// Works in stages: check and read the table directory, read the name records, mark them, choose
// the family to report, rebuild the name table, then write a new font around it. The input is
// never modified, and every failure returns a result made by marking_failure.
Marked_font mark_font_family(const QByteArray& font, const Name_overrides& overrides)
{
    const QByteArrayView input(font);
    if (input.size() < 12)
        return marking_failure(QStringLiteral("The font is too short to contain an sfnt header."));
    const std::uint32_t version = read_u32(input, 0);
    // Accepts a single font with TrueType outlines (0x00010000) or CFF outlines (OTTO). Anything
    // else, font collections included, is refused.
    if (version != 0x00010000u && input.first(4) != QByteArrayView("OTTO")) {
        return marking_failure(
            QStringLiteral("Unsupported sfnt version 0x%1.").arg(version, 8, 16, QLatin1Char('0')));
    }
    const std::uint16_t table_count = read_u16(input, 4);
    // The header takes 12 bytes and each directory entry 16, so 10 tables need at least 172 bytes.
    // This check keeps the reads in the loop below in range.
    if (input.size() < 12 + 16 * qsizetype { table_count }) {
        return marking_failure(
            QStringLiteral("The table directory runs past the end of the font."));
    }
    if (table_count == 0)
        return marking_failure(QStringLiteral("The font has no name table."));

    std::vector<Table_record> tables;
    tables.reserve(table_count);
    for (qsizetype i = 0; i < table_count; ++i) {
        const qsizetype entry = 12 + 16 * i;
        Table_record table;
        table.tag = input.sliced(entry, 4).toByteArray();
        table.offset = read_u32(input, entry + 8);
        table.length = read_u32(input, entry + 12);
        // Added in 64 bits because a 32-bit sum could wrap: offset 0xFFFFFFF0 with length 0x20
        // would come out as 0x10 and seem to fit.
        if (std::uint64_t { table.offset } + table.length > std::uint64_t(input.size())) {
            return marking_failure(QStringLiteral("Table %1 runs past the end of the font.")
                    .arg(QString::fromLatin1(table.tag)));
        }
        table.bytes = input.sliced(table.offset, table.length);
        tables.push_back(std::move(table));
    }

    // These point into the vector, so no table may be added to it from here on. If a tag occurs
    // twice, the first entry is taken.
    Table_record* name_table = nullptr;
    Table_record* head_table = nullptr;
    for (Table_record& table : tables) {
        if (name_table == nullptr && table.tag == "name")
            name_table = &table;
        if (head_table == nullptr && table.tag == "head")
            head_table = &table;
    }
    if (name_table == nullptr)
        return marking_failure(QStringLiteral("The font has no name table."));

    const QByteArrayView names = name_table->bytes;
    if (names.size() < 6) {
        return marking_failure(QStringLiteral("The name table is too short to contain a header."));
    }
    const std::uint16_t format = read_u16(names, 0);
    if (format != 0)
        return marking_failure(QStringLiteral("Unsupported name table format %1.").arg(format));
    const std::uint16_t record_count = read_u16(names, 2);
    if (6 + 12 * qsizetype { record_count } > names.size()) {
        return marking_failure(
            QStringLiteral("The name records run past the end of the name table."));
    }
    if (record_count == 0)
        return marking_failure(QStringLiteral("The font declares no family name to mark."));
    const std::uint16_t string_offset = read_u16(names, 4);

    std::vector<Name_record> records;
    records.reserve(record_count);
    for (qsizetype k = 0; k < record_count; ++k) {
        const qsizetype entry = 6 + 12 * k;
        Name_record record;
        record.platform_id = read_u16(names, entry);
        record.encoding_id = read_u16(names, entry + 2);
        record.language_id = read_u16(names, entry + 4);
        record.name_id = read_u16(names, entry + 6);
        const qsizetype length = read_u16(names, entry + 8);
        // A record's offset counts from the start of the string storage, not of the table. The sum
        // is made in qsizetype, so two 16-bit values cannot wrap.
        const qsizetype start = qsizetype { string_offset } + read_u16(names, entry + 10);
        if (start + length > names.size()) {
            return marking_failure(
                QStringLiteral("Name record %1 runs past the end of the name table.").arg(k));
        }
        record.bytes = names.sliced(start, length).toByteArray();
        records.push_back(std::move(record));
    }

    int marked = 0;
    // Marks the family (1), full name (4), PostScript name (6) and typographic family (16); other
    // records are kept as they are. An override takes effect only where the font already has a
    // record with that ID.
    for (Name_record& record : records) {
        const std::uint16_t id = record.name_id;
        if (id != 1 && id != 4 && id != 6 && id != 16)
            continue;
        const std::optional<QString> decoded = decode_name(record.platform_id, record.bytes);
        // One undecodable record fails the whole font, since skipping it would leave an old name
        // in the result.
        if (!decoded) {
            return marking_failure(QStringLiteral("Name ID %1 on platform %2 is not decodable.")
                    .arg(id)
                    .arg(record.platform_id));
        }
        // The PostScript name never takes an override: it must stay one word.
        const QString text = id == 6 ? *decoded + QLatin1String(k_postscript_mark)
                                     : overrides.value(id, *decoded) + QLatin1String(k_family_mark);
        // A family "Abc" has become "Abc (kzr)" here, and a PostScript name "Abc-Regular" has
        // become "Abc-Regular-KZR". Encoding can fail on platform 1 when an override holds
        // non-ASCII text.
        std::optional<QByteArray> encoded = encode_name(record.platform_id, text);
        if (!encoded) {
            return marking_failure(QStringLiteral("Name ID %1 cannot be encoded for platform %2.")
                    .arg(id)
                    .arg(record.platform_id));
        }
        record.bytes = std::move(*encoded);
        ++marked;
    }
    if (marked == 0)
        return marking_failure(QStringLiteral("The font declares no family name to mark."));

    // The typographic family names the face's family where the font has one.
    QString family;
    // Searches the records after marking, so the name it returns already carries the mark. An
    // empty platform argument matches every platform.
    const auto find_family = [&](std::uint16_t name_id, std::optional<std::uint16_t> platform) {
        for (const Name_record& record : records) {
            if (record.name_id != name_id || (platform && record.platform_id != *platform))
                continue;
            if (const std::optional<QString> text = decode_name(record.platform_id, record.bytes))
                return text;
        }
        return std::optional<QString> {};
    };
    // The typographic family is preferred over the plain one, and within each the Windows platform
    // (3) over the others. register_marked_font later expects the database to report this very
    // name.
    std::optional<QString> found = find_family(16, 3);
    if (!found)
        found = find_family(16, std::nullopt);
    if (!found)
        found = find_family(1, 3);
    if (!found)
        found = find_family(1, std::nullopt);
    if (!found || found->isEmpty())
        return marking_failure(QStringLiteral("The marked font has no readable family name."));
    family = *found;

    qsizetype storage_size = 0;
    for (const Name_record& record : records)
        storage_size += record.bytes.size();
    const qsizetype storage_start = 6 + 12 * qsizetype(records.size());
    // The rebuilt table stores 16-bit string offsets; marking only grows a font that shared
    // strings between records past them, and such a font is refused rather than corrupted.
    if (storage_size > 0xffff || storage_start > 0xffff) {
        return marking_failure(
            QStringLiteral("The marked name strings do not fit a 16-bit name table."));
    }
    // May start uninitialised because the header, the records and the strings written below cover
    // every byte.
    QByteArray name_bytes(storage_start + storage_size, Qt::Uninitialized);
    write_u16(name_bytes.data(), 0);
    write_u16(name_bytes.data() + 2, static_cast<std::uint16_t>(records.size()));
    write_u16(name_bytes.data() + 4, static_cast<std::uint16_t>(storage_start));
    // Strings are stored back to back in record order: after a first string of 10 bytes, the
    // second record gets offset 10. Keeping the record order preserves the sorting that the format
    // asks for.
    qsizetype next_string = 0;
    for (std::size_t k = 0; k < records.size(); ++k) {
        const Name_record& record = records[k];
        char* entry = name_bytes.data() + 6 + 12 * qsizetype(k);
        write_u16(entry, record.platform_id);
        write_u16(entry + 2, record.encoding_id);
        write_u16(entry + 4, record.language_id);
        write_u16(entry + 6, record.name_id);
        write_u16(entry + 8, static_cast<std::uint16_t>(record.bytes.size()));
        write_u16(entry + 10, static_cast<std::uint16_t>(next_string));
        std::copy(record.bytes.cbegin(), record.bytes.cend(),
            name_bytes.data() + storage_start + next_string);
        next_string += record.bytes.size();
    }
    name_table->replaced = std::move(name_bytes);

    // The checksum adjustment occupies bytes 8 to 11 of the head table. It has to be zero while
    // the sums are taken, so it is cleared in a copy here and filled in at the very end.
    const bool adjust_checksum = head_table != nullptr && head_table->bytes.size() >= 12;
    if (adjust_checksum) {
        head_table->replaced = head_table->bytes.toByteArray();
        write_u32(head_table->replaced.data() + 8, 0);
    }

    // Rounds up to a multiple of four, so 10 becomes 12 and 12 stays 12; sfnt tables start on
    // four-byte boundaries.
    const auto padded = [](qsizetype size) { return (size + 3) & ~qsizetype { 3 }; };
    qsizetype total = 12 + 16 * qsizetype(tables.size());
    for (const Table_record& table : tables)
        total += padded(table.data().size());
    // The zero fill also provides the padding between tables, which the loop below never writes.
    QByteArray output(total, '\0');
    char* out = output.data();
    std::copy(input.begin(), input.begin() + 4, out);
    write_u16(out + 4, table_count);
    // Finds the largest power of two not above the table count. For 12 tables the exponent is 3,
    // the search range 16 * 8 = 128 and the remainder 192 - 128 = 64.
    int exponent = 0;
    while ((2 << exponent) <= table_count)
        ++exponent;
    const int search_range = 16 * (1 << exponent);
    write_u16(out + 6, static_cast<std::uint16_t>(search_range));
    write_u16(out + 8, static_cast<std::uint16_t>(exponent));
    write_u16(out + 10, static_cast<std::uint16_t>(16 * table_count - search_range));
    qsizetype table_start = 12 + 16 * qsizetype(tables.size());
    qsizetype head_start = -1;
    // Entries keep their input order, so a directory sorted by tag stays sorted. Offsets and
    // checksums are computed anew because the name table has changed size and moves what follows
    // it.
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const QByteArrayView data = tables[i].data();
        char* entry = out + 12 + 16 * qsizetype(i);
        std::copy(tables[i].tag.cbegin(), tables[i].tag.cend(), entry);
        write_u32(entry + 4, sfnt_checksum(data));
        write_u32(entry + 8, static_cast<std::uint32_t>(table_start));
        // Records the length without padding; only the next table's start is rounded up.
        write_u32(entry + 12, static_cast<std::uint32_t>(data.size()));
        std::copy(data.begin(), data.end(), out + table_start);
        if (&tables[i] == head_table)
            head_start = table_start;
        table_start += padded(data.size());
    }
    // Must be the last write, since the sum covers the whole output, directory included. The
    // unsigned subtraction may wrap, and afterwards the words of the font add up to the constant.
    if (adjust_checksum)
        write_u32(out + head_start + 8, 0xB1B0AFBAu - sfnt_checksum(output));

    Marked_font result;
    result.bytes = std::move(output);
    result.family = std::move(family);
    return result;
}

// Registers the rebuilt font and then checks what the database made of it, because the database
// chooses for itself which name records to report.
Registered_font register_marked_font(const QByteArray& font, const Name_overrides& overrides)
{
    Registered_font result;
    const Marked_font marked = mark_font_family(font, overrides);
    if (!marked.error.isEmpty()) {
        result.error = marked.error;
        return result;
    }
    result.id = QFontDatabase::addApplicationFontFromData(marked.bytes);
    if (result.id < 0) {
        result.id = -1;
        result.error =
            QStringLiteral("The font database refused the marked font %1.").arg(marked.family);
        return result;
    }
    const QStringList families = QFontDatabase::applicationFontFamilies(result.id);
    QStringList unmarked;
    for (const QString& reported : families) {
        if (!reported.endsWith(QLatin1String(k_family_mark), Qt::CaseSensitive))
            unmarked.append(reported);
    }
    // A single family without the mark is enough to withdraw the font, even if the expected marked
    // family is reported as well.
    if (!unmarked.isEmpty()) {
        QFontDatabase::removeApplicationFont(result.id);
        result.id = -1;
        result.error = QStringLiteral("The font database resolved %1 without the mark. "
                                      "Registering that would reintroduce the family collision.")
                           .arg(unmarked.join(QStringLiteral(", ")));
        return result;
    }
    // Also catches an empty list of families, which passes the check above.
    if (!families.contains(marked.family, Qt::CaseSensitive)) {
        QFontDatabase::removeApplicationFont(result.id);
        result.id = -1;
        result.error = QStringLiteral("The marked font declares the family %1, which the font "
                                      "database did not report. It reported %2.")
                           .arg(marked.family, families.join(QStringLiteral(", ")));
        return result;
    }
    result.family = marked.family;
    return result;
}

bool initialize_resources()
{
    // The static makes the initialisation run once. Q_INIT_RESOURCE is needed where the resource
    // is linked from a static library, which does not register its resources by itself.
    static const bool available = [] {
        initialize_kzr_fonts_resource();
        return true;
    }();
    return available;
}

// Returns the cached result if there is one; otherwise it loads and registers the face. Failures
// are not cached, so a later call tries again, while a success is never registered twice.
Registered_font register_shipped_font(Shipped_font font)
{
    const int value = static_cast<int>(font);
    QMap<int, Registered_font>& cache = registration_cache();
    if (const auto cached = cache.constFind(value); cached != cache.constEnd())
        return *cached;

    Registered_font result;
    // The cast turns a negative value into a large one, so a single comparison guards both ends of
    // the table.
    if (static_cast<unsigned>(value) >= k_shipped_fonts.size()) {
        result.error = QStringLiteral("Shipped font %1 is not in the font table.").arg(value);
        return result;
    }
    const Shipped_font_row& row = k_shipped_fonts[static_cast<std::size_t>(value)];
    initialize_resources();
    QFile file(QString::fromLatin1(row.resource_path));
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("The shipped font %1 is not in the resource.")
                           .arg(QString::fromLatin1(row.resource_path));
        return result;
    }
    // Stays empty for rows without an override, and then the font's own names are marked.
    Name_overrides overrides;
    if (row.override_name_id != 0)
        overrides.insert(row.override_name_id, QString::fromLatin1(row.override_text));
    const QByteArray bytes = file.readAll();
    result = row.marked ? register_marked_font(bytes, overrides) : register_unmarked(row, bytes);
    if (result.error.isEmpty())
        cache.insert(value, result);
    return result;
}

} // namespace kzr_fonts
