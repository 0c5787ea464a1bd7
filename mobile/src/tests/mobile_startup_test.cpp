/*
 * Checks the application's start-up at two levels: the rules for font, TLS backend and saved
 * carrier are called directly, while the whole program runs as a child process and is judged by
 * its exit code and its output. Application_home gives each child a temporary tree for settings,
 * data and probe documents and points the child at it through environment variables. A test first
 * writes settings or seeds records, then starts the child, then looks for fixed log records or for
 * the "probe name value" lines printed by a QML document. One test kills a running probe and
 * starts another over the same home.
 */
#include "companion/storage/profile_lock_file.h"
#include "mobile/src/mobile_startup.h"
#include "mobile/src/tests/support/phone_storage_seed.h"
#include "platform/host/host_keystore.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

using namespace Qt::StringLiterals;
using corvantic_mobile::Connection_carrier;

namespace {

// Limits a single wait on a child process, in milliseconds. The wait ends as soon as the child
// does.
constexpr int k_process_timeout_ms = 120'000;

// Runs that are refused for another reason are searched for this record too, which shows that they
// got past the TLS check.
QString const k_tls_passed =
    u"corvantic.mobile: Corvantic mobile TLS startup check passed. backend=openssl"_s;

// What the probe document prints of what it was given; it quits once done unless told to stay.
QString probe_document(bool quit)
{
    // The imports and the objects made from them are part of the check: a type that start-up did
    // not register keeps the document from loading, and then no probe line appears. The report can
    // be triggered by completion and by state changes, so a flag lets it through once. It prints
    // "ready" last, so whoever reads that line already has the others. QUIT is a marker, not QML.
    QString text = uR"(import QtQuick
import KZR_Framework
import KZR_Chrome
import KZR_Keyboard
import KZR_TextLayout 1.0
import KzrPlot 1.0
import CorvanticMobile 1.0

Window {
    id: probe
    width: 320
    height: 240
    visible: true
    property var canvas: TerminalCanvas {}
    property var chain: ScrollChain {}
    property var plot: PlotWidget {}
    property bool reported: false
    function line(name, value) { console.log("probe " + name + " " + value) }
    // Once the window made the application active, the transport has started.
    function report() {
        if (reported || Qt.application.state !== Qt.ApplicationActive)
            return
        reported = true
        line("corvantic_mirror", corvantic_mirror)
        line("corvantic_pairing_controller", corvantic_pairing_controller)
        line("corvantic_mobile_application", corvantic_mobile_application)
        line("about_product", about_information.product_name)
        line("connection_state", corvantic_mirror.connection_state)
        line("dark_mode", KZR_Globals.dark_mode)
        line("terminal_canvas", canvas)
        line("scroll_chain", chain)
        line("plot_widget", plot)
        line("ready", "yes")
        QUIT
    }
    property var watch: Connections {
        target: Qt.application
        function onStateChanged() { probe.report() }
    }
    Component.onCompleted: report()
}
)"_s;
    // Qt.callLater puts the quit off until control is back in the event loop, so the application
    // does not quit from inside the handler that is reporting. The staying document gets nothing
    // in place of the marker.
    return text.replace(u"QUIT"_s, quit ? u"Qt.callLater(Qt.quit)"_s : QString());
}

// The initial values describe a failed run, so a result that was never filled in cannot pass
// expect_clean_exit.
struct Run_result {
    // False when the time limit passed, and also when the program could not be started.
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int code = -1;
    QString output;
};

// A home of its own for one application: its settings, its local data and the probe documents.
class Application_home {
public:
    Application_home()
    {
        // The environment only names these folders, so they are made before a child looks for
        // them.
        for (char const* folder : { "config", "data", "cache", "state", "runtime" })
            QDir(m_root.path()).mkpath(QString::fromLatin1(folder));
        // The XDG rules want a runtime folder that its owner alone can enter, and Qt checks the
        // permissions of the folder it is given.
        QFile::setPermissions(path(u"runtime"_s),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        write_document(u"quits.qml"_s, probe_document(true));
        write_document(u"stays.qml"_s, probe_document(false));
    }

    // The constructor cannot return a failure to make the temporary folder, so each test asserts
    // this before it runs a child.
    [[nodiscard]] bool valid() const { return m_root.isValid(); }
    [[nodiscard]] QString path(QString const& relative) const { return m_root.filePath(relative); }
    // Only names the folder. It comes into being when the application or a seed writes there, and
    // the test of refused settings relies on its absence.
    [[nodiscard]] QString data_root() const { return path(u"data/Sembranova/Corvantic Mobile"_s); }

    void write_setting(QString const& key, QVariant const& value) const
    {
        // The path is spelled out because a default QSettings object would use the configuration
        // of the test process. It has to match the place where the child looks below its
        // XDG_CONFIG_HOME.
        QSettings settings(
            path(u"config/Sembranova/Corvantic Mobile.conf"_s), QSettings::IniFormat);
        settings.setValue(key, value);
        // Writes the file now, so that the status below covers the write as well and the child
        // finds the value.
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }

    [[nodiscard]] QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A developer's shell may set these. The first two change or filter the log lines that the
        // tests compare word for word, the other two change how the child draws.
        for (QString const& name : { u"QT_LOGGING_RULES"_s, u"QT_MESSAGE_PATTERN"_s,
                 u"QSG_RHI_BACKEND"_s, u"QT_SCALE_FACTOR"_s })
            environment.remove(name);
        environment.insert(u"HOME"_s, m_root.path());
        environment.insert(u"XDG_CONFIG_HOME"_s, path(u"config"_s));
        environment.insert(u"XDG_DATA_HOME"_s, path(u"data"_s));
        environment.insert(u"XDG_CACHE_HOME"_s, path(u"cache"_s));
        environment.insert(u"XDG_STATE_HOME"_s, path(u"state"_s));
        environment.insert(u"XDG_RUNTIME_DIR"_s, path(u"runtime"_s));
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        // Without this, Qt may send its messages to the system log when no terminal is attached,
        // and they would be missing from the captured output.
        environment.insert(u"QT_FORCE_STDERR_LOGGING"_s, u"1"_s);
        return environment;
    }

    // Kept apart from run for the test that has to hold on to the process and kill it. The
    // environment and the channel mode are set first because they take effect when the process
    // starts.
    void start(QProcess& process, QString const& program, QStringList const& arguments = {}) const
    {
        process.setProcessEnvironment(environment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
    }

    [[nodiscard]] Run_result run(QString const& program, QStringList const& arguments = {}) const
    {
        QProcess process;
        start(process, program, arguments);
        Run_result result;
        result.finished = process.waitForFinished(k_process_timeout_ms);
        if (!result.finished) {
            process.kill();
            // The kill only sends the signal. Waiting again lets the child end, so that the status
            // and the output read below are final.
            process.waitForFinished();
        }
        result.status = process.exitStatus();
        result.code = process.exitCode();
        result.output = QString::fromLocal8Bit(process.readAll());
        return result;
    }

    // A document that stays open does not end by itself, so here it would run into the time limit;
    // a test that needs it running calls start instead.
    [[nodiscard]] Run_result run_probe(bool quit) const
    {
        return run(QStringLiteral(CORVANTIC_MOBILE_STARTUP_PROBE),
            { path(quit ? u"quits.qml"_s : u"stays.qml"_s) });
    }

private:
    void write_document(QString const& name, QString const& text) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }

    // The tree is deleted with this object, so a home has to outlive the children that use it.
    QTemporaryDir m_root;
};

// Clean means that the program ended by itself with the expected code, which is 1 for a refusal.
// Each check prints the child's output, because a bare exit code says little about the cause.
void expect_clean_exit(Run_result const& result, int code)
{
    EXPECT_TRUE(result.finished) << result.output.toStdString();
    EXPECT_EQ(result.status, QProcess::NormalExit) << result.output.toStdString();
    EXPECT_EQ(result.code, code) << result.output.toStdString();
}

// The value the probe printed for `name`.
QString probe_line(QString const& output, QString const& name)
{
    // The value runs to the end of the line, and the first matching line counts. The name goes
    // into the pattern unescaped, so it must be free of characters with a special meaning there.
    QRegularExpression const line(u"probe "_s + name + u" ([^\n]*)"_s);
    QRegularExpressionMatch const match = line.match(output);
    return match.hasMatch() ? match.captured(1) : QString();
}

// The platform checks, on the values the start-up reads.

TEST(Mobile_startup_checks, terminal_font_needs_its_registration_and_the_renderer_family)
{
    struct Case {
        char const* name;
        kzr_fonts::Registered_font font;
        QString renderer_family;
        bool usable;
    };
    QString const family = u"Ubuntu Sans Mono (kzr)"_s;
    // A font passes when its registration gave a number other than -1 and the renderer reports
    // exactly the same family. A fall back to monospace fails, and so does a name that differs
    // only in case.
    Case const cases[] = {
        { "registered and drawn", { family, 3, {} }, family, true },
        { "registration failed", { family, -1, u"font data rejected"_s }, family, false },
        { "no family", { {}, -1, u"font data rejected"_s }, u"monospace"_s, false },
        { "renderer fell back", { family, 3, {} }, u"monospace"_s, false },
        { "case differs", { family, 3, {} }, u"ubuntu sans mono (kzr)"_s, false },
    };
    for (Case const& c : cases)
        EXPECT_EQ(corvantic_mobile::terminal_font_usable(c.font, c.renderer_family), c.usable)
            << c.name;
}

TEST(Mobile_startup_checks, tls_needs_the_openssl_backend_with_tls)
{
    struct Case {
        QString backend;
        bool supports_tls;
        bool usable;
    };
    // The name and the TLS support both count. The row "cert-only" with support is the situation
    // that a whole child process is put into further down.
    Case const cases[] = {
        { u"openssl"_s, true, true },
        { u"openssl"_s, false, false },
        { u"cert-only"_s, true, false },
        { u"OpenSSL"_s, true, false },
        { QString(), false, false },
    };
    for (Case const& c : cases)
        EXPECT_EQ(corvantic_mobile::tls_backend_usable(c.backend, c.supports_tls), c.usable)
            << c.backend.toStdString() << " " << c.supports_tls;
}

TEST(Mobile_startup_checks, saved_carrier_is_exactly_local_or_relay)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case {
        std::optional<QString> saved;
        std::optional<Connection_carrier> carrier;
    };
    // An absent setting means local. A setting that is present but not exactly one of the two
    // words gives no carrier instead of falling back to local, and an empty string counts as
    // present.
    Case const cases[] = {
        { std::nullopt, Connection_carrier::local },
        { u"local"_s, Connection_carrier::local },
        { u"relay"_s, Connection_carrier::relay },
        { u"Relay"_s, std::nullopt },
        { u"LOCAL"_s, std::nullopt },
        { u" relay"_s, std::nullopt },
        { QString(), std::nullopt },
        { u"none"_s, std::nullopt },
    };
    int index = 0;
    for (Case const& c : cases) {
        // A new file for each row, so that no row can read a value left by another.
        QSettings settings(
            folder.filePath(u"settings-%1.conf"_s.arg(index++)), QSettings::IniFormat);
        if (c.saved)
            settings.setValue(u"companion/carrier"_s, *c.saved);
        EXPECT_EQ(corvantic_mobile::saved_connection_carrier(settings), c.carrier)
            << (c.saved ? c.saved->toStdString() : "(absent)");
    }
}

// The application itself, started as a child process over a home of its own.

TEST(Mobile_application, refuses_saved_settings_it_cannot_run_with)
{
    struct Case {
        QString key;
        QVariant value;
        QString record;
    };
    QString const carrier_record = u"The saved companion connection selection is unavailable."_s;
    QString const interval_record = u"Observation interval must be between 1 ms and 24 hours"_s;
    // The intervals sit just outside the range: 0 is below 1 ms, and 24 hours are 24 × 60 × 60 ×
    // 1000 = 86,400,000 ms, so 86,400,001 is one too many. "often" is no number and gets a record
    // that names its key.
    Case const cases[] = {
        { u"companion/carrier"_s, u"Relay"_s, carrier_record },
        { u"companion/carrier"_s, u"wifi"_s, carrier_record },
        { u"observation/general_interval_ms"_s, 0, interval_record },
        { u"observation/document_interval_ms"_s, 86'400'001, interval_record },
        { u"observation/general_interval_ms"_s, u"often"_s,
            u"Invalid observation setting: observation/general_interval_ms"_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.key.toStdString() + " = " + c.value.toString().toStdString());
        Application_home const home;
        ASSERT_TRUE(home.valid());
        home.write_setting(c.key, c.value);
        Run_result const result = home.run(QStringLiteral(CORVANTIC_MOBILE_APP));
        expect_clean_exit(result, 1);
        EXPECT_TRUE(result.output.contains(k_tls_passed)) << result.output.toStdString();
        // The line break at the end makes sure that the record stops there, with nothing added to
        // it.
        EXPECT_TRUE(result.output.contains(u"corvantic.mobile: "_s + c.record + u'\n'))
            << result.output.toStdString();
        // Nothing was made before the refusal: no transport, no mirror storage.
        EXPECT_FALSE(QDir(home.data_root()).exists()) << result.output.toStdString();
    }
}

TEST(Mobile_application, refuses_a_tls_backend_other_than_openssl)
{
    // The same program beside a qt.conf whose plugin folder offers only the certificate-only
    // backend, which supports TLS as far as Qt is concerned.
    QTemporaryDir folder(QDir(QStringLiteral(CORVANTIC_TEST_BINARY_DIR)).filePath(u"tls-XXXXXX"_s));
    ASSERT_TRUE(folder.isValid());
    QString const program = folder.filePath(u"corvantic_mobile_app"_s);
    QByteArray const source = QFile::encodeName(QStringLiteral(CORVANTIC_MOBILE_APP));
    // A hard link puts the program beside its own qt.conf without copying it. A symbolic link
    // would be resolved to the first folder, where this qt.conf does not lie. Hard links do not
    // cross file systems, hence the copy as second choice.
    if (::link(source.constData(), QFile::encodeName(program).constData()) != 0) {
        ASSERT_TRUE(QFile::copy(QStringLiteral(CORVANTIC_MOBILE_APP), program));
    }
    QDir const plugins_of_qt(QLibraryInfo::path(QLibraryInfo::PluginsPath));
    QDir(folder.path()).mkpath(u"plugins/tls"_s);
    // The plugin path below replaces the usual one, so the platform plugins have to be reachable
    // here or the child could not start offscreen.
    ASSERT_TRUE(QFile::link(
        plugins_of_qt.filePath(u"platforms"_s), folder.filePath(u"plugins/platforms"_s)));
    // Links the one file and not the tls folder, as the folder would bring in the other backends
    // too.
    ASSERT_TRUE(QFile::link(plugins_of_qt.filePath(u"tls/libqcertonlybackend.so"_s),
        folder.filePath(u"plugins/tls/libqcertonlybackend.so"_s)));
    QFile configuration(folder.filePath(u"qt.conf"_s));
    ASSERT_TRUE(configuration.open(QIODevice::WriteOnly));
    // Only Plugins leads into the temporary folder. The other entries repeat the paths of the Qt
    // in use, so the child finds everything else where it normally is.
    configuration.write(
        u"[Paths]\nPrefix=%1\nLibraries=%2\nPlugins=%3\nQmlImports=%4\n"
        "ArchData=%5\nData=%6\nTranslations=%7\n"_s
            .arg(QLibraryInfo::path(QLibraryInfo::PrefixPath),
                QLibraryInfo::path(QLibraryInfo::LibrariesPath), folder.filePath(u"plugins"_s),
                QLibraryInfo::path(QLibraryInfo::QmlImportsPath),
                QLibraryInfo::path(QLibraryInfo::ArchDataPath),
                QLibraryInfo::path(QLibraryInfo::DataPath),
                QLibraryInfo::path(QLibraryInfo::TranslationsPath))
            .toUtf8());
    // Flushes the text to disk before the child reads it.
    configuration.close();

    Application_home const home;
    ASSERT_TRUE(home.valid());
    Run_result const result = home.run(program);
    expect_clean_exit(result, 1);
    EXPECT_TRUE(
        result.output.contains(u"corvantic.mobile: Corvantic mobile TLS startup check failed.\n"_s))
        << result.output.toStdString();
    EXPECT_FALSE(result.output.contains(k_tls_passed)) << result.output.toStdString();
}

TEST(Mobile_application, without_its_interface_document_ends_with_a_message)
{
#if CORVANTIC_MOBILE_INTERFACE_BUILT_IN
    GTEST_SKIP() << "the interface documents are built into the application";
#else
    Application_home const home;
    ASSERT_TRUE(home.valid());
    Run_result const result = home.run(QStringLiteral(CORVANTIC_MOBILE_APP));
    expect_clean_exit(result, 1);
    EXPECT_TRUE(result.output.contains(k_tls_passed)) << result.output.toStdString();
    // The output has to name the document that could not be loaded, so that the exit code 1 can be
    // traced to it.
    EXPECT_TRUE(result.output.contains(u"qrc:/qml/MobileMain.qml"_s))
        << result.output.toStdString();
#endif
}

TEST(Mobile_application, hands_the_document_its_objects_and_quits_cleanly)
{
    struct Case {
        std::optional<QString> carrier;
    };
    Case const cases[] = { { std::nullopt }, { u"local"_s }, { u"relay"_s } };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.carrier ? c.carrier->toStdString() : "no saved carrier");
        Application_home const home;
        ASSERT_TRUE(home.valid());
        if (c.carrier)
            home.write_setting(u"companion/carrier"_s, *c.carrier);
        Run_result const result = home.run_probe(true);
        expect_clean_exit(result, 0);
        std::string const output = result.output.toStdString();
        EXPECT_TRUE(result.output.contains(k_tls_passed)) << output;
        struct Expected {
            QString name;
            QString pattern;
        };
        // QML prints an object as its class name, a bracket and an address, so the patterns stop
        // at the bracket. The namespace is optional in them. An object that start-up did not hand
        // over would print as null or undefined and match none of these.
        Expected const expected[] = {
            { u"corvantic_mirror"_s, u"^(corvantic_mobile::)?Corvantic_mobile_mirror\\("_s },
            { u"corvantic_pairing_controller"_s,
                u"^(corvantic_mobile::)?Corvantic_mobile_pairing_controller\\("_s },
            { u"corvantic_mobile_application"_s,
                u"^(corvantic_mobile::)?Corvantic_mobile_application_controller\\("_s },
            { u"about_product"_s, u"^Corvantic Companion$"_s },
            { u"dark_mode"_s, u"^true$"_s },
            { u"terminal_canvas"_s,
                u"^(corvantic_mobile::)?Corvantic_mobile_terminal_canvas_item\\("_s },
            { u"scroll_chain"_s, u"^(corvantic_mobile::)?Corvantic_mobile_scroll_chain\\("_s },
            { u"plot_widget"_s, u"^(kzr::plot::)?Plot_widget\\("_s },
            { u"ready"_s, u"^yes$"_s },
        };
        for (Expected const& e : expected) {
            QString const value = probe_line(result.output, e.name);
            EXPECT_TRUE(QRegularExpression(e.pattern).match(value).hasMatch())
                << e.name.toStdString() << " = " << value.toStdString() << "\n"
                << output;
        }
    }
}

TEST(Mobile_application, starts_again_over_the_storage_of_a_killed_run)
{
    Application_home const home;
    ASSERT_TRUE(home.valid());
    // A paired desktop, so that the run reads and locks the phone's records.
    corvantic::host::set_host_keystore_directory(home.data_root() + u"/host_keystore"_s);
    corvantic_mobile::testing::Seeded_desktop_options options;
    options.installation_id = u"00000000-0000-4000-8000-000000000777"_s;
    QString seed_error;
    // Seeds the same data folder that the child will open.
    ASSERT_TRUE(
        corvantic_mobile::testing::seed_paired_desktop(home.data_root(), options, &seed_error))
        << seed_error.toStdString();
    // The directory is a setting of this test process and is needed only while the records are
    // written.
    corvantic::host::set_host_keystore_directory(QString());
    QString killed_state;
    {
        QProcess process;
        home.start(
            process, QStringLiteral(CORVANTIC_MOBILE_STARTUP_PROBE), { home.path(u"stays.qml"_s) });
        ASSERT_TRUE(process.waitForStarted(k_process_timeout_ms));
        QString output;
        QDeadlineTimer const deadline(k_process_timeout_ms);
        // Output arrives in pieces, so the whole text is searched again after each read, and the
        // loop waits for the full word "yes". As "ready" is printed last, the connection state is
        // complete by then.
        while (!probe_line(output, u"ready"_s).startsWith(u"yes"_s)) {
            // Ends the loop when the child has stopped or the time is up, since the line could
            // then no longer be expected.
            ASSERT_EQ(process.state(), QProcess::Running) << output.toStdString();
            ASSERT_FALSE(deadline.hasExpired()) << output.toStdString();
            // Waits for at most a second at a time, so that the two checks above are repeated even
            // when the child prints nothing.
            process.waitForReadyRead(1'000);
            output += QString::fromLocal8Bit(process.readAll());
        }
        killed_state = probe_line(output, u"connection_state"_s);
        // Shows that the seeded desktop was really read; without it the comparison at the end
        // would prove little.
        EXPECT_NE(killed_state, u"unpaired"_s) << output.toStdString();
        process.kill();
        ASSERT_TRUE(process.waitForFinished(k_process_timeout_ms));
        // Confirms that the signal ended the child and not an orderly exit, which could have
        // released the locks by itself.
        EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
    }
    // Whatever the killed run had locked is free again.
    QDirIterator locks(home.path(u"data"_s), { u"*.lock"_s }, QDir::Files | QDir::Hidden,
        QDirIterator::Subdirectories);
    while (locks.hasNext()) {
        QString const lock_path = locks.next();
        // Lives for one pass only, because the run below needs the same files.
        corvantic::Profile_lock_file lock(lock_path);
        QString error;
        EXPECT_TRUE(lock.try_lock(&error))
            << lock_path.toStdString() << ": " << error.toStdString();
    }
    Run_result const again = home.run_probe(true);
    expect_clean_exit(again, 0);
    EXPECT_EQ(probe_line(again.output, u"ready"_s), u"yes"_s) << again.output.toStdString();
    // The paired desktop is read again as the killed run read it.
    EXPECT_EQ(probe_line(again.output, u"connection_state"_s), killed_state)
        << again.output.toStdString();
}

} // namespace
