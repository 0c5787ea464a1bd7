/*
 * Tries names from the most to the least specific (manufacturer with model, model alone, system
 * product name) and returns the first that passes the shared check, ending in a fixed text.
 */
#include "mobile/src/mobile_pairing_device_label.h"

#include <QSysInfo>

namespace corvantic_mobile {

namespace {

using namespace Qt::Literals::StringLiterals;

constexpr qsizetype k_label_utf8_limit = 256;

QString build_field(QString field)
{
    field.replace(u'_', u' ');
    field = field.simplified();
    return field.compare(u"unknown"_s, Qt::CaseInsensitive) == 0 ? QString() : field;
}

bool acceptable(QString const& label)
{
    // The limit counts UTF-8 bytes, not characters: 100 characters of three bytes each make 300
    // and fail.
    return !label.isEmpty() && !label.contains(QChar(u'\0'))
        && label.toUtf8().size() <= k_label_utf8_limit;
}

} // namespace

QString mobile_pairing_device_label(QString const& manufacturer_field, QString const& model_field)
{
    QString const manufacturer = build_field(manufacturer_field);
    QString const model = build_field(model_field);
    if (!model.isEmpty()) {
        // A model that already opens with the manufacturer keeps it once: "Acme" and "Acme Phone
        // 8" give "Acme Phone 8".
        bool const named_apart = !manufacturer.isEmpty()
            && manufacturer.compare(model, Qt::CaseInsensitive) != 0
            && !model.startsWith(manufacturer + u' ', Qt::CaseInsensitive);
        QString const candidate = named_apart ? manufacturer + u' ' + model : model;
        if (acceptable(candidate))
            return candidate;
        if (acceptable(model))
            return model;
    }
    QString const product = QSysInfo::prettyProductName().simplified();
    if (acceptable(product))
        return product;
    return QString::fromUtf16(k_default_pairing_device_label);
}

} // namespace corvantic_mobile
