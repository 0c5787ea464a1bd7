/*
 * Answers whether the controls are linked in, by probing for one document.
 */
#include "kzr_framework/controls/framework_controls.h"

#include <QFile>
#include <QString>

bool kzr_framework_controls_available()
{
    return QFile::exists(
        QStringLiteral(":/kzr_framework/qml/KZR_Framework/controls/KZR_Button.qml"));
}
