/*
 * Turns the rectangles of a screen into a map that QML can read, for the screen of one window or
 * for each screen of the application in Qt's order.
 */
#include "kzr_framework/screen/screen_geometry.h"

#include <QGuiApplication>
#include <QScreen>

namespace {

QVariantMap describe(QScreen const& screen)
{
    return { { QStringLiteral("geometry"), screen.geometry() },
        { QStringLiteral("availableGeometry"), screen.availableGeometry() } };
}

} // namespace

KZR_Screen_geometry::KZR_Screen_geometry(QObject* parent)
    : QObject(parent)
{
}

QVariantMap KZR_Screen_geometry::current_screen(QWindow* window) const
{
    // Both checks precede the dereference; either gap gives an empty map.
    if (!window || !window->screen())
        return {};
    return describe(*window->screen());
}

QVariantList KZR_Screen_geometry::screens() const
{
    QVariantList descriptions;
    for (QScreen const* screen : QGuiApplication::screens())
        descriptions.append(describe(*screen));
    return descriptions;
}
