/*
 * Checks how companion diagnostics are delivered: to an installed sink, or to standard error when
 * there is none or the sink throws. One sink appends to a shared list under a mutex, another
 * throws on each call. Output on standard error is checked by pointing its descriptor at a
 * temporary file while a callback runs. The fixture empties the list before each test and removes
 * the sink afterwards, so neither carries over into the next test.
 */
#include "companion/diagnostics/companion_diagnostics.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace corvantic::companion {
namespace {

struct Received_line {
    Companion_diagnostic_severity severity;
    QString text;
};

// Guards appends made by concurrent emitters. The tests read the list without it, so they must do
// so only once the emitting threads have finished.
QMutex received_mutex;
QList<Received_line> received_lines;

void recording_sink(Companion_diagnostic_severity severity, QStringView text)
{
    QMutexLocker const lock(&received_mutex);
    // The view is copied into an owning string because the list is read after the emitting call
    // has returned.
    received_lines.append({ severity, text.toString() });
}

void throwing_sink(Companion_diagnostic_severity, QStringView)
{
    throw std::runtime_error("sink unavailable");
}

// What `action` writes to standard error, through a file in a temporary folder.
QByteArray standard_error_of(std::function<void()> const& action)
{
    QTemporaryDir const folder;
    QString const path = folder.filePath(QStringLiteral("stderr.txt"));
    // Text already buffered has to leave through the real standard error, or it would end up in
    // the capture file.
    std::fflush(stderr);
    // Keeps a second descriptor for the original stream, since dup2 below replaces what
    // STDERR_FILENO refers to.
    int const saved = ::dup(STDERR_FILENO);
    std::FILE* const capture = std::fopen(QFile::encodeName(path).constData(), "w");
    if (!capture) {
        ADD_FAILURE() << "cannot open " << path.toStdString();
        return {};
    }
    ::dup2(::fileno(capture), STDERR_FILENO);
    action();
    // Must precede the restoring dup2, so that anything still buffered lands in the file.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::fclose(capture);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

class Companion_diagnostics : public testing::Test {
protected:
    void SetUp() override { received_lines.clear(); }
    void TearDown() override { set_companion_diagnostic_sink(nullptr); }
};

TEST_F(Companion_diagnostics, installed_sink_receives_each_line_and_removal_restores_stderr)
{
    set_companion_diagnostic_sink(&recording_sink);
    QByteArray const written = standard_error_of([] {
        emit_companion_diagnostic(
            Companion_diagnostic_severity::debug_info, u"CORVANTIC_RELAY_CHANNEL milestone=closed");
        emit_companion_diagnostic(Companion_diagnostic_severity::fatal, u"t\u00e9xt");
    });
    EXPECT_TRUE(written.isEmpty());
    // Asserts rather than expects, because indexing a shorter list below would be out of range.
    ASSERT_EQ(received_lines.size(), 2);
    EXPECT_EQ(received_lines[0].severity, Companion_diagnostic_severity::debug_info);
    EXPECT_EQ(received_lines[0].text, u"CORVANTIC_RELAY_CHANNEL milestone=closed");
    EXPECT_EQ(received_lines[1].severity, Companion_diagnostic_severity::fatal);
    EXPECT_EQ(received_lines[1].text, u"t\u00e9xt");

    set_companion_diagnostic_sink(nullptr);
    QByteArray const fallback = standard_error_of(
        [] { emit_companion_diagnostic(Companion_diagnostic_severity::info, u"after"); });
    EXPECT_EQ(fallback, "[corvantic.companion][info] after\n");
    // Still two: the line emitted after removal went to standard error alone.
    EXPECT_EQ(received_lines.size(), 2);
}

TEST_F(Companion_diagnostics, default_output_names_the_severity_and_writes_utf8)
{
    struct Case {
        // Held as an int so that a failure message prints the number, and so that values beyond
        // the five labels can be cast too: 5, 7 and 255 are all expected to read as error.
        int severity;
        char const* expected;
    };
    Case const cases[] = {
        { 0, "[corvantic.companion][debug_info] x\n" },
        { 1, "[corvantic.companion][info] x\n" },
        { 2, "[corvantic.companion][warning] x\n" },
        { 3, "[corvantic.companion][error] x\n" },
        { 4, "[corvantic.companion][fatal] x\n" },
        { 5, "[corvantic.companion][error] x\n" },
        { 7, "[corvantic.companion][error] x\n" },
        { 255, "[corvantic.companion][error] x\n" },
    };
    for (Case const& c : cases) {
        auto const severity = static_cast<Companion_diagnostic_severity>(c.severity);
        QByteArray const written =
            standard_error_of([&] { emit_companion_diagnostic(severity, u"x"); });
        EXPECT_EQ(written, c.expected) << "severity " << c.severity;
    }
    QByteArray const written = standard_error_of([] {
        emit_companion_diagnostic(Companion_diagnostic_severity::error, u"caf\u00e9 \u2713");
    });
    // U+00E9 becomes the two bytes c3 a9 and U+2713 the three bytes e2 9c 93.
    EXPECT_EQ(written, "[corvantic.companion][error] caf\xc3\xa9 \xe2\x9c\x93\n");
}

TEST_F(Companion_diagnostics, throwing_sink_does_not_lose_the_line)
{
    set_companion_diagnostic_sink(&throwing_sink);
    QByteArray const written = standard_error_of([] {
        emit_companion_diagnostic(Companion_diagnostic_severity::warning, u"relay closed");
        emit_companion_diagnostic(Companion_diagnostic_severity::debug_info, u"second");
    });
    // The exception must not escape the emitting call, and the second line shows that one throw
    // does not stop later output.
    EXPECT_EQ(written,
        "[corvantic.companion][warning] relay closed\n"
        "[corvantic.companion][debug_info] second\n");
}

TEST_F(Companion_diagnostics, lines_from_several_threads_all_reach_the_sink)
{
    set_companion_diagnostic_sink(&recording_sink);
    constexpr int thread_count = 4;
    constexpr int lines_per_thread = 200;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < thread_count; ++t) {
        // The index is captured by value because the loop changes it while earlier threads may
        // still be running.
        threads.emplace_back(QThread::create([t] {
            for (int i = 0; i < lines_per_thread; ++i)
                emit_companion_diagnostic(Companion_diagnostic_severity::info,
                    QStringLiteral("thread=%1 line=%2").arg(t).arg(i));
        }));
        threads.back()->start();
    }
    // Joining comes before the unlocked read below and before the QThread objects are destroyed,
    // which must not happen while they run.
    for (auto& thread : threads)
        thread->wait();
    // 4 threads of 200 lines give 800. Only the count is checked, as the interleaving is
    // unpredictable.
    EXPECT_EQ(received_lines.size(), thread_count * lines_per_thread);
}

} // namespace
} // namespace corvantic::companion
