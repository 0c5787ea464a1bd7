/*
 * Answers every family getter through names(), which picks one of two sources: the names handed to
 * the second constructor, or the process-wide framework families when the object was built without
 * names.
 */
#include "kzr_framework/theme/font_families.h"

#include "kzr_fonts/framework_font_families.h"

#include <utility>

KZR_Font_families::KZR_Font_families(QObject* parent)
    : QObject(parent)
{
}

KZR_Font_families::KZR_Font_families(KZR_Font_family_names names, QObject* parent)
    : QObject(parent)
    , m_names(std::move(names))
{
}

KZR_Font_family_names KZR_Font_families::names() const
{
    // Given names win as a whole, with no fallback for a single blank one, and the framework
    // families are then not touched here.
    if (m_names)
        return *m_names;
    const KZR_Framework_font_families& families = kzr_framework_font_families();
    // Filled by position, so the order must follow the members of KZR_Font_family_names; a swapped
    // pair of strings would still compile.
    return { families.ui_family, families.ui_medium_family, families.monospace_family,
        families.fa7_regular_family, families.fa7_solid_family, families.fa7_brands_family,
        families.symbols_family, families.jetbrains_mono_family };
}

QString KZR_Font_families::quvo() const
{
    return names().quvo;
}
QString KZR_Font_families::quvo_medium() const
{
    return names().quvo_medium;
}
QString KZR_Font_families::mono() const
{
    return names().mono;
}
QString KZR_Font_families::fa7_regular() const
{
    return names().fa7_regular;
}
QString KZR_Font_families::fa7_solid() const
{
    return names().fa7_solid;
}
QString KZR_Font_families::fa7_brands() const
{
    return names().fa7_brands;
}
QString KZR_Font_families::symbols() const
{
    return names().symbols;
}
QString KZR_Font_families::jetbrains_mono() const
{
    return names().jetbrains_mono;
}
