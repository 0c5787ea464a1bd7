/*
 * Reads the about.json resource into a map and puts the Qt version into the component named Qt,
 * showing both versions when the build and the running library differ.
 */
#include "mobile/src/about_information.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantList>

namespace corvantic {

namespace detail {

QVariantMap about_information_from(QByteArray const& json, QString const& running_qt_version)
{
    using namespace Qt::Literals::StringLiterals;
    // Bad or empty JSON ends up as an empty object, so the result then holds just an empty
    // components list.
    QVariantMap about = QJsonDocument::fromJson(json).object().toVariantMap();
    QVariant const components_value = about.value(u"components"_s);
    QVariantList components = components_value.typeId() == QMetaType::QVariantList
        ? components_value.toList()
        : QVariantList();
    for (QVariant& component : components) {
        QVariantMap entry = component.toMap();
        if (component.typeId() != QMetaType::QVariantMap
            || entry.value(u"name"_s).toString() != u"Qt"_s)
            continue;
        QString const build_version = QStringLiteral(QT_VERSION_STR);
        entry.insert(u"version"_s,
            running_qt_version == build_version
                ? build_version
                : u"%1 (build)\n%2 (runtime)"_s.arg(build_version, running_qt_version));
        // The entry is a copy of the list element, so the changed version is lost unless it is
        // stored back.
        component = entry;
        break;
    }
    about.insert(u"components"_s, components);
    return about;
}

} // namespace detail

QVariantMap about_information()
{
    QFile file(QStringLiteral(":/corvantic/about.json"));
    QByteArray const json = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    return detail::about_information_from(json, QString::fromLatin1(qVersion()));
}

} // namespace corvantic
