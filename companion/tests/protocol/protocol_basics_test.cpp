/*
 * Checks the basic pieces of the protocol: message size limits, the names used on the wire, the
 * grammars of identities and capability names, and how a message maps to its kind and size class.
 * Enum functions are also given integers cast from outside the enum, which have to produce a fixed
 * fallback. The tests share no state and can run in any order.
 */
#include "companion/protocol/messages.h"
#include "companion/protocol/protocol_basics.h"

#include <QRegularExpression>
#include <QUuid>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

TEST(Protocol_basics, maximum_message_bytes_by_size_class)
{
    // The limits are 2 MiB (2 x 1,048,576) and 48 MiB (48 x 1,048,576).
    EXPECT_EQ(maximum_message_bytes(Message_size_class::standard), 2'097'152);
    EXPECT_EQ(maximum_message_bytes(Message_size_class::large), 50'331'648);
    // A value that is no size class gets the smaller limit, on either side of the enum, so a bad
    // cast cannot widen what is allowed.
    EXPECT_EQ(maximum_message_bytes(static_cast<Message_size_class>(7)), 2'097'152);
    EXPECT_EQ(maximum_message_bytes(static_cast<Message_size_class>(-1)), 2'097'152);
}

TEST(Protocol_basics, wire_names_and_their_ends)
{
    EXPECT_EQ(protocol_error_code_name(Protocol_error_code::none), u"none");
    EXPECT_EQ(protocol_error_code_name(Protocol_error_code::invalid_utf8), u"invalid_utf8");
    EXPECT_EQ(protocol_error_code_name(Protocol_error_code::unknown_operation), u"unknown_operation");
    EXPECT_EQ(protocol_error_code_name(Protocol_error_code::invalid_state_transition),
              u"invalid_state_transition");
    // Values without an enumerator still need a printable name. This fallback differs from the
    // plain "invalid" used for message kinds and snapshot collections.
    EXPECT_EQ(protocol_error_code_name(static_cast<Protocol_error_code>(22)), u"invalid_protocol_error");
    EXPECT_EQ(protocol_error_code_name(static_cast<Protocol_error_code>(-1)), u"invalid_protocol_error");

    EXPECT_EQ(message_kind_name(Message_kind::hello), u"hello");
    EXPECT_EQ(message_kind_name(Message_kind::snapshot_part), u"snapshot_part");
    EXPECT_EQ(message_kind_name(Message_kind::response), u"response");
    EXPECT_EQ(message_kind_name(static_cast<Message_kind>(6)), u"invalid");

    EXPECT_EQ(snapshot_collection_name(Snapshot_collection::sessions), u"sessions");
    EXPECT_EQ(snapshot_collection_name(Snapshot_collection::launchers), u"launchers");
    EXPECT_EQ(snapshot_collection_name(static_cast<Snapshot_collection>(4)), u"invalid");
}

TEST(Protocol_basics, snapshot_collection_names_round_trip_exactly)
{
    // The bound of 4 matches the test above, where 4 is the first value named "invalid". A new
    // collection means changing both.
    for (int value = 0; value < 4; ++value) {
        auto const collection = static_cast<Snapshot_collection>(value);
        EXPECT_EQ(snapshot_collection_from_name(snapshot_collection_name(collection)), collection);
    }
    // "invalid" is what snapshot_collection_name returns for an unknown value, so it must not be
    // read back as a collection. Case, trailing blanks and the singular form count as well: names
    // have to match exactly.
    for (QStringView refused : {u"Sessions", u"", u"sessions ", u"invalid", u"launcher"})
        EXPECT_FALSE(snapshot_collection_from_name(refused).has_value()) << refused.toString().toStdString();
}

TEST(Protocol_basics, canonical_identity)
{
    // toString() without braces gives the 36-character hyphenated form, and toLower() guarantees
    // the case that the check demands.
    QString const fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    EXPECT_TRUE(is_canonical_identity(fresh));
    EXPECT_TRUE(is_canonical_identity(u"0f8fad5b-d9cb-469f-a165-70867728950e"));

    // Variations on the accepted form: case, braces, 35 and 37 characters, a digit g, and 36 hex
    // digits without hyphens, which have the right length but not the shape. The all-zero identity
    // is well formed and refused all the same.
    QString const refused[] = {
        fresh.toUpper(),
        QStringLiteral("{") + fresh + QStringLiteral("}"),
        fresh.left(35),
        fresh + QStringLiteral("0"),
        QStringLiteral("00000000-0000-0000-0000-000000000000"),
        QStringLiteral("0f8fad5bd9cb469fa16570867728950e0000"), // 36 hex digits, no hyphens
        QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950g"),
        QStringLiteral("0F8fad5b-d9cb-469f-a165-70867728950e"),
        QString(),
    };
    for (QString const& text : refused)
        EXPECT_FALSE(is_canonical_identity(text)) << text.toStdString();
}

TEST(Protocol_basics, diagnostic_identity_tag)
{
    // Empty text gives the word "none" instead of a digest, so a missing identity stands out in
    // diagnostics.
    EXPECT_EQ(diagnostic_identity_tag(u""), u"none");
    // Sixteen hex digits are the first 8 bytes of the 32-byte SHA-256 digest, so the tag does not
    // spell out the identity itself.
    QRegularExpression const sixteen_hex(QStringLiteral("^[0-9a-f]{16}$"));
    for (QStringView text : {u"a", u"0f8fad5b-d9cb-469f-a165-70867728950e", u"\u00e9t\u00e9"}) {
        QString const tag = diagnostic_identity_tag(text);
        EXPECT_TRUE(sixteen_hex.match(tag).hasMatch()) << tag.toStdString();
    }
    // SHA-256("abc") begins ba7816bf8f01cfea.
    EXPECT_EQ(diagnostic_identity_tag(u"abc"), u"ba7816bf8f01cfea");
    EXPECT_NE(diagnostic_identity_tag(u"abc"), diagnostic_identity_tag(u"abd"));
}

TEST(Protocol_basics, capability_name_grammar)
{
    // A name may have 64 characters: one leading letter and 63 more. The refused list adds one to
    // this name to reach 65.
    QString const longest = QStringLiteral("a") + QString(63, u'b');
    QString const mixed = QStringLiteral("a0-._") + QString(59, u'z');
    // Guards the sample itself: the 5 leading characters and 59 letters must make exactly 64, or
    // the name would no longer test the bound.
    ASSERT_EQ(mixed.size(), 64);
    for (QString const& accepted : {QStringLiteral("terminal.input"), QStringLiteral("usage.read"),
                                    QStringLiteral("x"), longest, mixed})
        EXPECT_TRUE(is_valid_capability_name(accepted)) << accepted.toStdString();

    // A name has to begin with a lowercase letter; digits, dots, hyphens and underscores may
    // follow. The last entry shows that letters outside ASCII are refused.
    for (QString const& refused : {QString(), QStringLiteral("1usage"), QStringLiteral("Usage"),
                                   QStringLiteral("usage read"), longest + QStringLiteral("c"),
                                   QStringLiteral("usage/read"), QStringLiteral("usage.Read"),
                                   QStringLiteral("_usage"), QStringLiteral("us\u00e9")})
        EXPECT_FALSE(is_valid_capability_name(refused)) << refused.toStdString();
}

TEST(Protocol_basics, message_size_class_only_events_can_be_large)
{
    // The events differ in nothing but their name, so the name decides the class. A name that is
    // not known counts as standard.
    Event_message large_event;
    large_event.name = QStringLiteral("repositories.replaced");
    Event_message small_event;
    small_event.name = QStringLiteral("session_log.append");
    Event_message unknown_event;
    unknown_event.name = QStringLiteral("no.such.event");
    EXPECT_EQ(message_size_class(Companion_message(large_event)), Message_size_class::large);
    EXPECT_EQ(message_size_class(Companion_message(small_event)), Message_size_class::standard);
    EXPECT_EQ(message_size_class(Companion_message(unknown_event)), Message_size_class::standard);

    Snapshot_part_message part;
    // A part with 100,000 characters of data is still standard: the class does not follow from how
    // much a message carries.
    part.records = QJsonArray{QJsonObject{{QStringLiteral("big"), QString(100'000, u'x')}}};
    for (Companion_message const& message :
         {Companion_message(Hello_message{}), Companion_message(Welcome_message{}),
          Companion_message(part), Companion_message(Request_message{}),
          Companion_message(Response_message{})})
        EXPECT_EQ(message_size_class(message), Message_size_class::standard);
}

TEST(Protocol_basics, message_alternative_index_is_its_kind)
{
    // The messages are default-constructed, so the kind can come from nothing but the alternative
    // held.
    EXPECT_EQ(message_kind(Companion_message(Hello_message{})), Message_kind::hello);
    EXPECT_EQ(message_kind(Companion_message(Welcome_message{})), Message_kind::welcome);
    EXPECT_EQ(message_kind(Companion_message(Snapshot_part_message{})), Message_kind::snapshot_part);
    EXPECT_EQ(message_kind(Companion_message(Event_message{})), Message_kind::event);
    EXPECT_EQ(message_kind(Companion_message(Request_message{})), Message_kind::request);
    EXPECT_EQ(message_kind(Companion_message(Response_message{})), Message_kind::response);
}

TEST(Protocol_basics, decoded_snapshot_part_keeps_its_admitted_counts)
{
    Snapshot_part_message part;
    part.part_index = 2;
    // The two counts are unrelated to this nearly empty part, which shows that they are kept as
    // given and not measured again.
    Decoded_snapshot_part const decoded(part, 1234, 56);
    EXPECT_EQ(decoded.message(), part);
    EXPECT_EQ(decoded.admitted_wire_bytes(), 1234);
    EXPECT_EQ(decoded.admitted_json_values(), 56);
}

TEST(Protocol_basics, protocol_error_success_value)
{
    // A default-constructed error means success, which callers rely on when they declare one and
    // pass it in.
    Protocol_error const success;
    EXPECT_TRUE(success.ok());
    EXPECT_TRUE(success.field.isEmpty());
    EXPECT_TRUE(success.message.isEmpty());
    Protocol_error const failure{Protocol_error_code::missing_field, QStringLiteral("records[3].session_id"),
                                 QStringLiteral("x")};
    EXPECT_FALSE(failure.ok());
}

} // namespace
} // namespace corvantic::companion
