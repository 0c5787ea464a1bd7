#pragma once

// What every application controller test runs in: the application's settings in a real file of a
// temporary folder, and the host's Android services at their default answers with an empty record.
#include "platform/host/host_application_services.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {

class Application_controller_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        QCoreApplication::setOrganizationName(QStringLiteral("Corvantic Tests"));
        QCoreApplication::setApplicationName(QStringLiteral("Application controller"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_folder.path());
        corvantic::host::reset_host_application_services();
    }

    void TearDown() override { corvantic::host::reset_host_application_services(); }

    [[nodiscard]] static QVariant stored(QString const& key) { return QSettings().value(key); }
    [[nodiscard]] static bool stored_contains(QString const& key)
    {
        return QSettings().contains(key);
    }

    // The settings file's bytes on disk, once what this process wrote is flushed.
    [[nodiscard]] QByteArray settings_file_text() const
    {
        QSettings settings;
        settings.sync();
        QFile file(settings.fileName());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return file.readAll();
    }

    static void store(QString const& key, QVariant const& value)
    {
        QSettings settings;
        settings.setValue(key, value);
        settings.sync();
    }

private:
    QTemporaryDir m_folder;
};

} // namespace corvantic_mobile::testing
