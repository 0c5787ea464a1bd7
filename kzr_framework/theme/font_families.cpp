#include "kzr_framework/theme/font_families.h"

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
