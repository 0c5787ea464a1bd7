/*
 * Probes one embedded document to tell whether the QML resources are linked in.
 */
#include "qml/mobile_qml.h"

#include <QFile>
#include <QString>

bool corvantic_mobile_qml_available()
{
    return QFile::exists(QStringLiteral(":/qml/MobileEmptyState.qml"));
}
