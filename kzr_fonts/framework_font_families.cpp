/*
 * Registers the faces of the QML theme through kzr_fonts::register_shipped_font and gathers their
 * family names in one struct. The work runs inside the static initialiser of
 * kzr_framework_font_families, and later calls return a reference to the same struct. One failed
 * face does not stop the others.
 */
#include "kzr_fonts/framework_font_families.h"

#include "kzr_fonts/shipped_fonts.h"

#include <QGuiApplication>
#include <QStringList>

namespace {

KZR_Framework_font_families register_framework_fonts()
{
    KZR_Framework_font_families families;
    // The cast gives null both when no application object exists and when it is a plain
    // QCoreApplication, so neither case reaches the font database.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        families.error = QStringLiteral(
            "framework fonts require a QGuiApplication before the font database is used");
        return families;
    }
    using kzr_fonts::Shipped_font;
    // Pairs each face with the member that receives its family, so one loop serves them all; a new
    // face needs a row here and a field in the struct.
    const struct {
        Shipped_font font;
        QString KZR_Framework_font_families::* field;
    } order[] {
        { Shipped_font::ROBOTO_CONDENSED_REGULAR, &KZR_Framework_font_families::ui_family },
        { Shipped_font::ROBOTO_CONDENSED_LIGHT, &KZR_Framework_font_families::ui_medium_family },
        { Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE,
            &KZR_Framework_font_families::monospace_family },
        { Shipped_font::FONT_AWESOME_7_FREE_REGULAR,
            &KZR_Framework_font_families::fa7_regular_family },
        { Shipped_font::FONT_AWESOME_7_FREE_SOLID, &KZR_Framework_font_families::fa7_solid_family },
        { Shipped_font::FONT_AWESOME_7_BRANDS, &KZR_Framework_font_families::fa7_brands_family },
        { Shipped_font::NOTO_SANS_SYMBOLS_2, &KZR_Framework_font_families::symbols_family },
        { Shipped_font::JETBRAINS_MONO, &KZR_Framework_font_families::jetbrains_mono_family },
        { Shipped_font::FIRA_CODE, &KZR_Framework_font_families::fira_code_family },
    };
    QStringList errors;
    for (const auto& face : order) {
        // A face that fails leaves its family empty, so QML falls back to the default font.
        const kzr_fonts::Registered_font registered = kzr_fonts::register_shipped_font(face.font);
        if (registered.error.isEmpty())
            families.*face.field = registered.family;
        else
            errors.append(registered.error);
    }
    families.error = errors.join(QStringLiteral("; "));
    return families;
}

} // namespace

const KZR_Framework_font_families& kzr_framework_font_families()
{
    // Initialised once, even when first calls race. A failed result is kept too, so calling before
    // the QGuiApplication exists leaves the families empty until the process ends.
    static const KZR_Framework_font_families families = register_framework_fonts();
    return families;
}
