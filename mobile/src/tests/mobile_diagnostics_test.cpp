// The phone's diagnostic records: whole lines in "corvantic.mobile", debug only when enabled.
#include "mobile/src/mobile_diagnostics.h"
#include "test_support/message_recorder.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using corvantic::testing::Logged_message;
using corvantic::testing::Message_recorder;

TEST(Mobile_diagnostics, writes_the_text_unchanged_at_its_level)
{
    QString const text = uR"(CORVANTIC_MOBILE_RECOVERY {"event":"a \"quoted\" \\ path"})"_s;
    for (QtMsgType const type : { QtInfoMsg, QtWarningMsg, QtCriticalMsg }) {
        SCOPED_TRACE(type);
        Message_recorder const recorder;
        write_mobile_diagnostic(type, text, mobile_diagnostic_category());
        QList<Logged_message> const messages = recorder.messages();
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
    QLoggingCategory::setFilterRules(u"corvantic.mobile.debug=true"_s);
    {
        Message_recorder const recorder;
        write_mobile_diagnostic(QtDebugMsg, u"shown"_s, mobile_diagnostic_category());
        ASSERT_EQ(recorder.messages().size(), 1);
        EXPECT_EQ(recorder.messages().first().text, u"shown"_s);
    }
    QLoggingCategory::setFilterRules(QString());
}

} // namespace
} // namespace corvantic_mobile
