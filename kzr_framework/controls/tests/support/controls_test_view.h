#pragma once

// A real window for the framework controls' tests: a QQuickView whose engine has the framework
// runtime, holding the items of a QML snippet, with pointer and key helpers.

#include <QByteArray>
#include <QColor>
#include <QPointF>
#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <gtest/gtest.h>
#include <memory>

namespace corvantic::testing {
class Message_recorder;
}

class Controls_test_view {
public:
    Controls_test_view();
    ~Controls_test_view();

    // Creates the snippet's root item in the view and shows the view; null (with the errors
    // reported to the test) when it does not load.
    QQuickItem* load(QByteArray const& qml);
    QQuickView& view() { return *m_view; }
    QQmlEngine& engine() { return *m_view->engine(); }
    QObject* globals() const { return m_globals; }
    QObject* theme_utils() const;

    void set_dark_mode(bool dark);
    QColor theme_colour(char const* key) const;
    QColor globals_colour(char const* name) const;
    QVariant call_globals(char const* function, QVariantList const& arguments);

    // Pointer helpers in the item's own coordinates (its centre by default).
    void hover(QQuickItem* item);
    void hover(QQuickItem* item, QPointF local);
    void move_away();
    void press(QQuickItem* item);
    void release(QQuickItem* item);
    void click(QQuickItem* item);
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void type(QString const& text);
    // A button and modifiers at a point of the item's own coordinates.
    void press_at(QQuickItem* item, QPointF local, Qt::MouseButton button = Qt::LeftButton,
        Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void release_at(QQuickItem* item, QPointF local, Qt::MouseButton button = Qt::LeftButton,
        Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void click_at(QQuickItem* item, QPointF local, Qt::MouseButton button = Qt::LeftButton,
        Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // Waits until the window has drawn `count` more frames, so that polished layouts (a list
    // whose rows just changed) are in place.
    void wait_for_frames(int count = 2);
    // One wheel event over the item's centre; true when something accepted it.
    bool wheel(QQuickItem* item, QPoint angle_delta);
    // One finger's tap at the item's centre, from a touch screen.
    void tap(QQuickItem* item);

    // Warnings of the framework's documents fail the test when the view goes, except those that
    // contain one of the allowed fragments.
    void allow_warning(QString const& fragment) { m_allowed_warnings.append(fragment); }
    // Warnings of documents under this URL prefix fail the test as well.
    void watch_warnings_of(QString const& prefix) { m_watched_prefixes.append(prefix); }

    // Whether the real path-aware text module was found (false: the test stand-in is in use).
    bool has_real_path_text() const { return m_real_path_text; }

private:
    QPoint scene_point(QQuickItem* item, QPointF local) const;

    std::unique_ptr<corvantic::testing::Message_recorder> m_messages;
    QStringList m_allowed_warnings;
    QStringList m_watched_prefixes { QStringLiteral("qrc:/kzr_framework/") };
    std::unique_ptr<QQuickView> m_view;
    std::unique_ptr<QQuickItem> m_root;
    QObject* m_globals = nullptr;
    bool m_real_path_text = false;
};

// An item found by objectName below `root`, or null.
QQuickItem* find_item(QQuickItem* root, QString const& name);
QObject* find_object(QObject* root, QString const& name);

inline QString colour_text(QColor const& colour)
{
    return colour.name(QColor::HexArgb);
}

// Colours from Qt.darker, Qt.lighter and Qt.alpha round differently; within one step a channel.
::testing::AssertionResult colours_match(QColor const& actual, QColor const& expected);
