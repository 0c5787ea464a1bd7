#pragma once

// The mirror as the application publishes it: over a scripted state source, set as
// "corvantic_mirror" in a QML engine, and read through small QML objects whose properties are
// bound to the mirror's, so that a change announced by the wrong signal never reaches them.
#include "mobile/src/corvantic_mobile_mirror.h"
#include "mobile/src/tests/support/fake_state_source.h"
#include "mobile/src/tests/support/mirrored_value_builders.h"

#include <QByteArray>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <gtest/gtest.h>
#include <memory>
#include <time.h>

namespace corvantic_mobile::testing {

// Times the mirror writes depend on the time zone, fixed here, and on the system locale, which Qt
// reads as its libraries load: CTest sets it (LC_ALL=en_GB.UTF-8).
[[maybe_unused]] static bool const mirror_time_zone_pinned = [] {
    qputenv("TZ", "UTC");
    tzset();
    return true;
}();

class Mirror_fixture : public ::testing::Test {
public:
    Mirror_fixture()
    {
        m_engine.rootContext()->setContextProperty(
            QStringLiteral("corvantic_mirror"), m_mirror.get());
        m_source.clear_calls();
    }

    // A QML object with one property per entry: "name" is bound to the mirror's property of that
    // name, "name: expression" to the expression.
    [[nodiscard]] std::unique_ptr<QObject> bind(QStringList const& entries)
    {
        QByteArray text = "import QtQml\nQtObject {\n";
        for (QString const& entry : entries) {
            QByteArray const binding = entry.contains(u':')
                ? entry.toUtf8()
                : entry.toUtf8() + ": corvantic_mirror." + entry.toUtf8();
            text += "    property var " + binding + "\n";
        }
        text += "}\n";
        QQmlComponent component(&m_engine);
        component.setData(text, QUrl());
        std::unique_ptr<QObject> object(component.create());
        EXPECT_NE(object, nullptr) << component.errorString().toStdString();
        return object;
    }

    // A new mirror in place of the present one, keeping its removal requests under `root`.
    void rebuild_mirror(QString const& root)
    {
        m_engine.rootContext()->setContextProperty(QStringLiteral("corvantic_mirror"), nullptr);
        m_mirror.reset();
        m_mirror = std::make_unique<Corvantic_mobile_mirror>(m_source, nullptr, root);
        m_engine.rootContext()->setContextProperty(
            QStringLiteral("corvantic_mirror"), m_mirror.get());
    }

    Corvantic_mobile_mirror& mirror() { return *m_mirror; }
    Fake_state_source& source() { return m_source; }
    QQmlEngine& engine() { return m_engine; }

    // The state source's signals, as the transport would emit them.
    void go_online(quint64 generation = 1)
    {
        Q_EMIT m_source.connection_changed(
            Connection_state::online, QStringLiteral("Studio"), mirrored_samples::local_link());
        Q_EMIT m_source.operation_capabilities_changed(
            mirrored_samples::online_capabilities(generation));
    }
    void publish_repositories(QList<Mirrored_repository> const& repositories)
    {
        Q_EMIT m_source.repositories_changed(repositories, false, QString());
    }

    Fake_state_source m_source;
    std::unique_ptr<Corvantic_mobile_mirror> m_mirror =
        std::make_unique<Corvantic_mobile_mirror>(m_source, nullptr, QString());
    QQmlEngine m_engine;
};

} // namespace corvantic_mobile::testing
