/*
 * Round-trips an installation name and an optional profile name through a JSON object. Encoding is
 * compared with the exact object expected, and decoding with the returned name and the profile
 * written through a pointer. A refused payload makes the decoder's result test false, and the
 * profile output is cleared then as well as when the payload simply has no profile. The size
 * bounds are probed from both sides, at the last accepted length and one step past it.
 */
#include "companion/protocol/installation_name.h"

#include <QJsonObject>

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;

TEST(Installation_name, round_trips_with_and_without_a_profile)
{
    // Starts non-empty, so the isEmpty check below proves that the decoder clears the output
    // instead of leaving it alone.
    QString profile = u"stale"_s;
    QJsonObject const plain = encode_installation_name_payload(u"Workstation"_s, QString());
    EXPECT_EQ(plain, (QJsonObject { { u"name"_s, u"Workstation"_s } }));
    EXPECT_EQ(decode_installation_name_payload(plain, &profile), u"Workstation"_s);
    EXPECT_TRUE(profile.isEmpty());

    QJsonObject const named = encode_installation_name_payload(u"Workstation"_s, u"Work"_s);
    EXPECT_EQ(named.size(), 2);
    EXPECT_EQ(decode_installation_name_payload(named, &profile), u"Workstation"_s);
    EXPECT_EQ(profile, u"Work"_s);
    // A null profile pointer is accepted even though this payload carries a profile.
    EXPECT_EQ(decode_installation_name_payload(named, nullptr), u"Workstation"_s);
}

TEST(Installation_name, bounds_count_utf8_bytes)
{
    // 128 two-byte characters are 256 bytes: at the bound although only 128 characters.
    QString const two_byte_name(128, QChar(0xe9));
    EXPECT_EQ(
        decode_installation_name_payload(QJsonObject { { u"name"_s, two_byte_name } }, nullptr),
        two_byte_name);
    // These are one-byte characters, so 1,024 of them sit exactly at the profile's bound.
    QString const profile_at_bound(1'024, u'p');
    QString profile;
    EXPECT_TRUE(decode_installation_name_payload(
        QJsonObject { { u"name"_s, u"n"_s }, { u"profile_name"_s, profile_at_bound } }, &profile));
    EXPECT_EQ(profile, profile_at_bound);
}

TEST(Installation_name, refusals_leave_the_profile_empty)
{
    struct Refused {
        std::string description;
        QJsonObject payload;
    };
    // The 129-character name takes 258 bytes in UTF-8 and is refused although it has fewer than
    // 256 characters. An unknown member is refused both as the second and as the third one.
    std::vector<Refused> const refused {
        { "empty object", QJsonObject {} },
        { "name of 257 bytes", QJsonObject { { u"name"_s, QString(257, u'n') } } },
        { "name of 129 two-byte characters",
            QJsonObject { { u"name"_s, QString(129, QChar(0xe9)) } } },
        { "empty name", QJsonObject { { u"name"_s, u""_s } } },
        { "name as number", QJsonObject { { u"name"_s, 1 } } },
        { "profile without name", QJsonObject { { u"profile_name"_s, u"Work"_s } } },
        { "empty profile", QJsonObject { { u"name"_s, u"n"_s }, { u"profile_name"_s, u""_s } } },
        { "profile with U+0000",
            QJsonObject { { u"name"_s, u"n"_s }, { u"profile_name"_s, QString(u"Wo\0rk"_s) } } },
        { "profile of 1,025 bytes",
            QJsonObject { { u"name"_s, u"n"_s }, { u"profile_name"_s, QString(1'025, u'p') } } },
        { "profile as null",
            QJsonObject { { u"name"_s, u"n"_s }, { u"profile_name"_s, QJsonValue::Null } } },
        { "other member", QJsonObject { { u"name"_s, u"n"_s }, { u"other"_s, u"x"_s } } },
        { "third member",
            QJsonObject {
                { u"name"_s, u"n"_s }, { u"profile_name"_s, u"Work"_s }, { u"other"_s, 1 } } },
    };
    for (Refused const& test : refused) {
        SCOPED_TRACE(test.description);
        // Set again for each case, so a decoder that returned early without touching the output
        // would be caught.
        QString profile = u"stale"_s;
        EXPECT_FALSE(decode_installation_name_payload(test.payload, &profile));
        EXPECT_TRUE(profile.isEmpty());
    }
}

} // namespace
} // namespace corvantic::companion
