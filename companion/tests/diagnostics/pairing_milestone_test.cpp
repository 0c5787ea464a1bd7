#include "companion/diagnostics/companion_diagnostics.h"
#include "companion/diagnostics/pairing_milestone.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QList>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;

struct Received_line {
    Companion_diagnostic_severity severity;
    QString text;
};

QList<Received_line> received_lines;

void recording_sink(Companion_diagnostic_severity severity, QStringView text)
{
    received_lines.append({ severity, text.toString() });
}

class Pairing_milestone : public testing::Test {
protected:
    void SetUp() override
    {
        received_lines.clear();
        set_companion_diagnostic_sink(&recording_sink);
    }
    void TearDown() override { set_companion_diagnostic_sink(nullptr); }

    // The one line logged, its JSON text after the marker, and that text parsed.
    struct Logged {
        QString json;
        QJsonObject object;
    };
    static Logged only_line()
    {
        EXPECT_EQ(received_lines.size(), 1);
        if (received_lines.isEmpty())
            return {};
        EXPECT_EQ(received_lines.front().severity, Companion_diagnostic_severity::debug_info);
        QString const& line = received_lines.front().text;
        EXPECT_TRUE(line.startsWith(u"CORVANTIC_PAIRING {"_s)) << line.toStdString();
        QString json = line.mid(QStringLiteral("CORVANTIC_PAIRING ").size());
        QJsonParseError error {};
        QJsonDocument const document = QJsonDocument::fromJson(json.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << json.toStdString();
        EXPECT_TRUE(document.isObject());
        // One line, compact, members in key order: what the compact writer makes of it again.
        EXPECT_EQ(json.toUtf8(), document.toJson(QJsonDocument::Compact));
        return { std::move(json), document.object() };
    }
};

TEST_F(Pairing_milestone, line_is_the_marker_and_a_compact_object_in_key_order)
{
    QString const tag = u"0123456789abcdef"_s;
    qint64 const before = QDateTime::currentMSecsSinceEpoch();
    log_pairing_milestone(u"mobile", u"qr_decoded", u"valid", tag,
        { { u"target_address"_s, u"192.168.1.5"_s }, { u"target_port"_s, 7000 } });
    qint64 const after = QDateTime::currentMSecsSinceEpoch();

    Logged const logged = only_line();
    EXPECT_EQ(logged.object.keys(),
        (QStringList { u"cause"_s, u"correlation"_s, u"side"_s, u"stage"_s, u"target_address"_s,
            u"target_port"_s, u"ts_ms"_s }));
    EXPECT_TRUE(logged.json.startsWith(u"{\"cause\":\"valid\",\"correlation\":\"0123456789abcdef\","
                                       "\"side\":\"mobile\",\"stage\":\"qr_decoded\","
                                       "\"target_address\":\"192.168.1.5\",\"target_port\":7000,"
                                       "\"ts_ms\":"_s))
        << logged.json.toStdString();
    QJsonValue const time = logged.object.value(u"ts_ms"_s);
    ASSERT_TRUE(time.isDouble());
    EXPECT_GE(time.toInteger(), before);
    EXPECT_LE(time.toInteger(), after);
}

TEST_F(Pairing_milestone, arguments_replace_extra_fields_of_their_names)
{
    log_pairing_milestone(u"desktop", u"request_verified", u"accepted", QString(),
        { { u"stage"_s, u"other"_s }, { u"side"_s, u"mobile"_s }, { u"cause"_s, 3 },
            { u"correlation"_s, u"forged"_s }, { u"ts_ms"_s, u"yesterday"_s },
            { u"attempt"_s, 2 } });

    Logged const logged = only_line();
    EXPECT_EQ(logged.object.size(), 6);
    EXPECT_EQ(logged.object.value(u"stage"_s), u"request_verified"_s);
    EXPECT_EQ(logged.object.value(u"side"_s), u"desktop"_s);
    EXPECT_EQ(logged.object.value(u"cause"_s), u"accepted"_s);
    EXPECT_EQ(logged.object.value(u"correlation"_s), u""_s);
    EXPECT_TRUE(logged.object.value(u"ts_ms"_s).isDouble());
    EXPECT_EQ(logged.object.value(u"attempt"_s), 2);
}

TEST_F(Pairing_milestone, extra_fields_keep_their_json_kinds)
{
    log_pairing_milestone(u"mobile", u"response_received", u"rejected", u"ffffffffffffffff"_s,
        { { u"attempt"_s, qint64 { 1'766'340'000'000 } }, { u"relay"_s, true },
            { u"reason"_s, u"caf\u00e9 \"quoted\"\n"_s } });

    Logged const logged = only_line();
    EXPECT_EQ(logged.object.value(u"attempt"_s).toInteger(), 1'766'340'000'000);
    EXPECT_TRUE(logged.json.contains(u"\"attempt\":1766340000000,"_s));
    EXPECT_TRUE(logged.json.contains(u"\"relay\":true,"_s));
    EXPECT_EQ(logged.object.value(u"reason"_s), u"caf\u00e9 \"quoted\"\n"_s);
}

} // namespace
} // namespace corvantic::companion
