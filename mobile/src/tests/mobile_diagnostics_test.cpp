// The phone's diagnostic records: whole lines in "corvantic.mobile", debug only when enabled.
#include "mobile/src/mobile_diagnostics.h"
#include "test_support/message_recorder.h"

#include <QLoggingCategory>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Companion_diagnostic_severity;
using corvantic::companion::emit_companion_diagnostic;
using corvantic::companion::set_companion_diagnostic_sink;
using corvantic::testing::Logged_message;
using corvantic::testing::Message_recorder;

// In a death test's child: says on standard error what reached the handler, whatever pattern
// Qt's own handler would use, then lets Qt end the process.
void print_record(QtMsgType type, QMessageLogContext const& context, QString const& text)
{
    // The type prints as a number because the death tests match on it: QtCriticalMsg is 2 and
    // QtFatalMsg is 3. A null category becomes an empty string, since passing a null pointer to %s
    // is undefined.
    std::fprintf(stderr, "record type=%d category=%s text=%s\n", static_cast<int>(type),
        context.category ? context.category : "", qPrintable(text));
    // The process may end right after this through an abort or std::_Exit, neither of which
    // promises to flush stdio, so the record is pushed out here for the parent to match.
    std::fflush(stderr);
}

// The sink is process-wide state, so it is installed before each test and cleared afterwards;
// otherwise later tests in the same process would inherit it.
class Companion_sink : public ::testing::Test {
protected:
    void SetUp() override { install_companion_diagnostic_sink(); }
    void TearDown() override { set_companion_diagnostic_sink(nullptr); }
};

TEST(Mobile_diagnostics, writes_the_text_unchanged_at_its_level)
{
    // Quotes and a backslash make any added quoting or escaping show up, as streaming a QString
    // through QDebug would by default.
    QString const text = uR"(CORVANTIC_MOBILE_RECOVERY {"event":"a \"quoted\" \\ path"})"_s;
    // Debug and fatal are left out: debug depends on the filter rules and fatal ends the process,
    // so other tests cover them.
    for (QtMsgType const type : { QtInfoMsg, QtWarningMsg, QtCriticalMsg }) {
        SCOPED_TRACE(type);
        // A fresh recorder for each level keeps the expected count at one.
        Message_recorder const recorder;
        write_mobile_diagnostic(type, text, mobile_diagnostic_category());
        QList<Logged_message> const messages = recorder.messages();
        // Must be an ASSERT, because first() on an empty list is invalid.
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages.first().type, type);
        EXPECT_EQ(messages.first().category, u"corvantic.mobile"_s);
        EXPECT_EQ(messages.first().text, text);
    }
}

TEST(Mobile_diagnostics, debug_records_need_the_logging_rules)
{
    {
        Message_recorder const recorder;
        write_mobile_diagnostic(QtDebugMsg, u"hidden"_s, mobile_diagnostic_category());
        EXPECT_TRUE(recorder.messages().isEmpty());
    }
    // Filter rules apply to the whole process and also reach categories that already exist, so the
    // same call that was silent above now gets through.
    QLoggingCategory::setFilterRules(u"corvantic.mobile.debug=true"_s);
    {
        Message_recorder const recorder;
        write_mobile_diagnostic(QtDebugMsg, u"shown"_s, mobile_diagnostic_category());
        ASSERT_EQ(recorder.messages().size(), 1);
        EXPECT_EQ(recorder.messages().first().text, u"shown"_s);
    }
    QLoggingCategory::setFilterRules(QString());
}

TEST_F(Companion_sink, maps_each_severity_into_the_companion_category)
{
    struct Case {
        // Held as a raw byte so the table can carry values with no named severity, such as 255;
        // the cast happens at the call.
        std::uint8_t severity;
        QtMsgType type;
    };
    // A core "fatal" is only critical, and an unknown value counts as info.
    Case const cases[] = {
        { 1, QtInfoMsg },
        { 2, QtWarningMsg },
        { 3, QtCriticalMsg },
        { 4, QtCriticalMsg },
        { 5, QtInfoMsg },
        { 255, QtInfoMsg },
    };
    QString const text = uR"(CORVANTIC_COMPANION_PAIRING side=companion note="a \"b\"")"_s;
    for (Case const& item : cases) {
        SCOPED_TRACE(item.severity);
        Message_recorder const recorder;
        emit_companion_diagnostic(static_cast<Companion_diagnostic_severity>(item.severity), text);
        QList<Logged_message> const messages = recorder.messages();
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages.first().type, item.type);
        EXPECT_EQ(messages.first().category, u"corvantic.companion"_s);
        EXPECT_EQ(messages.first().text, text);
    }
}

TEST_F(Companion_sink, debug_records_need_the_logging_rules)
{
    {
        Message_recorder const recorder;
        emit_companion_diagnostic(Companion_diagnostic_severity::debug_info, u"hidden"_s);
        EXPECT_TRUE(recorder.messages().isEmpty());
    }
    // The rule names only the companion category, so this also shows that the sink logs debug
    // records under that category and not the mobile one.
    QLoggingCategory::setFilterRules(u"corvantic.companion.debug=true"_s);
    {
        Message_recorder const recorder;
        emit_companion_diagnostic(Companion_diagnostic_severity::debug_info, u"shown"_s);
        QList<Logged_message> const messages = recorder.messages();
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages.first().type, QtDebugMsg);
        EXPECT_EQ(messages.first().category, u"corvantic.companion"_s);
    }
    QLoggingCategory::setFilterRules(QString());
}

TEST(Mobile_diagnostics_death, a_fatal_record_ends_the_process_with_its_text)
{
    // The threadsafe style starts the test binary afresh for the child instead of only forking, so
    // the child runs this test from its beginning up to the death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            qInstallMessageHandler(&print_record);
            fatal_mobile_diagnostic(u"keyboard module \"x\" failed"_s);
        },
        "record type=3 category=corvantic.mobile text=keyboard module \"x\" failed");
    // The percent sign would be mangled if the text were ever used as a printf format. Passing the
    // companion category shows that a fatal record keeps the category it was given.
    EXPECT_DEATH(
        {
            qInstallMessageHandler(&print_record);
            write_mobile_diagnostic(QtFatalMsg, u"100% gone"_s, companion_diagnostic_category());
        },
        "record type=3 category=corvantic.companion text=100% gone");
}

// A plain TEST without the fixture, so the child installs the sink itself. Severity fatal arrives
// as type=2, critical, and execution goes on to std::_Exit(7); had Qt aborted, the exit code would
// not be 7 and the check would fail.
TEST(Mobile_diagnostics_death, a_companion_fatal_severity_does_not_end_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reaches its exit only when the "fatal" core record left it running.
    EXPECT_EXIT(
        {
            install_companion_diagnostic_sink();
            qInstallMessageHandler(&print_record);
            emit_companion_diagnostic(Companion_diagnostic_severity::fatal, u"lost"_s);
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "record type=2 category=corvantic.companion text=lost");
}

} // namespace
} // namespace corvantic_mobile
