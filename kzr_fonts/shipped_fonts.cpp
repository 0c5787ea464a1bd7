#include "kzr_fonts/shipped_fonts.h"

#include <QFile>
#include <QFontDatabase>
#include <QMap>
#include <QStringList>

#include <array>
#include <cstdint>

// Outside any namespace, as the resource initialisers are.
static void initialize_kzr_fonts_resource()
{
    Q_INIT_RESOURCE(kzr_fonts);
}

namespace kzr_fonts {

namespace {

struct Shipped_font_row {
    Shipped_font font;
    const char* resource_path;
    std::uint16_t override_name_id;
    const char* override_text;
    bool marked;
    const char* declared_family;
};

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
    static QMap<int, Registered_font> cache;
    return cache;
}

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
    QFontDatabase::removeApplicationFont(result.id);
    result.id = -1;
    result.error = QStringLiteral(
        "The shipped font declares the family %1, but the font database reported %2.")
                       .arg(declared, families.join(QStringLiteral(", ")));
    return result;
}

} // namespace

bool initialize_resources()
{
    static const bool available = [] {
        initialize_kzr_fonts_resource();
        return true;
    }();
    return available;
}

Registered_font register_shipped_font(Shipped_font font)
{
    const int value = static_cast<int>(font);
    QMap<int, Registered_font>& cache = registration_cache();
    if (const auto cached = cache.constFind(value); cached != cache.constEnd())
        return *cached;

    Registered_font result;
    if (static_cast<unsigned>(value) >= k_shipped_fonts.size()) {
        result.error = QStringLiteral("Shipped font %1 is not in the font table.").arg(value);
        return result;
    }
    const Shipped_font_row& row = k_shipped_fonts[static_cast<std::size_t>(value)];
    initialize_resources();
    QFile file(QString::fromLatin1(row.resource_path));
    // The marked faces come with their marking; until then the resources hold only the
    // unmarked terminal face.
    if (row.marked || !file.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("The shipped font %1 is not in the resource.")
                           .arg(QString::fromLatin1(row.resource_path));
        return result;
    }
    result = register_unmarked(row, file.readAll());
    if (result.error.isEmpty())
        cache.insert(value, result);
    return result;
}

} // namespace kzr_fonts
