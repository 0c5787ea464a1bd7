#pragma once

// Screen rectangles for QML, which has no way to ask which screen a window is on.

#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QWindow>

class KZR_Screen_geometry : public QObject {
    Q_OBJECT

public:
    explicit KZR_Screen_geometry(QObject* parent = nullptr);

    // {"geometry", "availableGeometry"} of the window's screen; empty without a screen.
    Q_INVOKABLE QVariantMap current_screen(QWindow* window) const;
    Q_INVOKABLE QVariantList screens() const;
};
