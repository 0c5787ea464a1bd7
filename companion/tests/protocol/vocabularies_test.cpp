/*
 * Pins the protocol's fixed name tables and the rules for capability version maps, so that a
 * changed name, count, limit or message fails here. The table checks feed each listed name back
 * into the lookup functions, which ties the lists to the lookups. The map checks cover the steps
 * of a negotiation: validating an offer, validating a selection, comparing a selection with an
 * offer, and deriving a selection from two offers. Validation results are compared as whole
 * Protocol_error values, where a default-constructed one means accepted. The cases share only
 * constants and helpers that return fresh values, so their order does not matter.
 */
#include "companion/protocol/vocabularies.h"
#include "companion/tests/protocol/protocol_error_printing.h"

#include <QSet>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using Code = Protocol_error_code;

// The validator takes the field name from its caller and puts it in front of the capability name,
// so a refusal points at a path such as capability_versions.usage.read.
QString const offers_field = QStringLiteral("capability_versions");

TEST(Vocabularies, tables_keep_their_order_and_size)
{
    // Front, back and one inner index are pinned next to the size, so an insertion, a removal or a
    // move across those positions shows up. Adding a capability means updating 29 here and in the
    // set check, and index 22 if it lands at or before terminal.input.
    QList<QString> const capabilities = allowed_capability_names();
    ASSERT_EQ(capabilities.size(), 29);
    EXPECT_EQ(capabilities.front(), u"connection.ownership");
    EXPECT_EQ(capabilities[22], u"terminal.input");
    EXPECT_EQ(capabilities.back(), u"repository_commit_message.read");
    // A set drops duplicates, so a size still at 29 proves that no name is listed twice.
    EXPECT_EQ(QSet<QString>(capabilities.begin(), capabilities.end()).size(), 29);
    // Grammar and membership are separate questions: a name can be well formed without being in
    // the table, but a table entry must pass both.
    for (QString const& name : capabilities) {
        EXPECT_TRUE(is_valid_capability_name(name)) << name.toStdString();
        EXPECT_TRUE(is_allowed_capability_name(name)) << name.toStdString();
    }

    QList<QString> const events = allowed_event_names();
    ASSERT_EQ(events.size(), 19);
    EXPECT_EQ(events.front(), u"sessions.presentation.changed");
    EXPECT_EQ(events[5], u"sessions.upserted");
    EXPECT_EQ(events.back(), u"installation.name");

    QList<QString> const operations = allowed_operation_names();
    ASSERT_EQ(operations.size(), 27);
    EXPECT_EQ(operations.front(), u"connection.handover");
    EXPECT_EQ(operations.back(), u"repository.line_history.stop");
    // Only the total is pinned over the whole table. An operation whose mutating flag changes
    // moves it away from 8, even if no check names that operation.
    int mutating = 0;
    for (QString const& name : operations) {
        EXPECT_TRUE(is_allowed_operation_name(name)) << name.toStdString();
        mutating += is_mutating_operation(name) ? 1 : 0;
    }
    EXPECT_EQ(mutating, 8);
}

TEST(Vocabularies, names_compare_exactly)
{
    // Lookups neither fold case nor trim: one capital letter or one trailing space makes a known
    // name unknown, and a null string is refused like any other unlisted name.
    EXPECT_TRUE(is_allowed_event_name(QStringLiteral("sessions.upserted")));
    EXPECT_FALSE(is_allowed_event_name(QStringLiteral("Sessions.upserted")));
    EXPECT_FALSE(is_allowed_event_name(QStringLiteral("sessions.upserted ")));
    EXPECT_FALSE(is_allowed_event_name(QString()));

    EXPECT_TRUE(is_allowed_capability_name(QStringLiteral("usage.read")));
    EXPECT_FALSE(is_allowed_capability_name(QStringLiteral("repository_detail.read")));
    EXPECT_FALSE(is_allowed_operation_name(QStringLiteral("session.Follow")));

    EXPECT_TRUE(is_mutating_operation(QStringLiteral("terminal.input")));
    EXPECT_TRUE(is_mutating_operation(QStringLiteral("sessions.readiness.attend")));
    EXPECT_FALSE(is_mutating_operation(QStringLiteral("sessions.restart")));
    EXPECT_FALSE(is_mutating_operation(QStringLiteral("connection.handover")));
    // An unknown name answers false, just as a known operation that does not mutate. False
    // therefore does not prove that the operation exists; is_allowed_operation_name answers that.
    EXPECT_FALSE(is_mutating_operation(QStringLiteral("no.such.operation")));
}

TEST(Vocabularies, event_size_classes_agree_over_text_and_bytes)
{
    // This set is written out by hand instead of being read from the descriptors, so the expected
    // class is independent of the table under test. An event that becomes large must be added here
    // too.
    QSet<QString> const large {
        QStringLiteral("repositories.replaced"),
        QStringLiteral("accounts.replaced"),
        QStringLiteral("launchers.replaced"),
        QStringLiteral("session_log.reset"),
        QStringLiteral("repository_detail.replaced"),
        QStringLiteral("repository_commits.replaced"),
        QStringLiteral("provider_presentation.index"),
    };
    for (QString const& name : allowed_event_names()) {
        Message_size_class const expected =
            large.contains(name) ? Message_size_class::large : Message_size_class::standard;
        // The bytes need a named owner because QByteArrayView does not keep its data alive; a view
        // of a temporary would dangle by the time it is used.
        QByteArray const bytes = name.toUtf8();
        EXPECT_EQ(event_message_size_class(QStringView(name)), expected) << name.toStdString();
        EXPECT_EQ(event_message_size_class(QByteArrayView(bytes)), expected) << name.toStdString();
    }
    // An unknown or misspelled event falls back to the standard class instead of failing, so the
    // large class goes only to an exact match. An empty view takes the same path.
    EXPECT_EQ(
        event_message_size_class(QStringView(u"no.such.event")), Message_size_class::standard);
    EXPECT_EQ(event_message_size_class(QStringView(u"Repositories.replaced")),
        Message_size_class::standard);
    EXPECT_EQ(event_message_size_class(QByteArrayView()), Message_size_class::standard);
    // The name is 21 bytes long, and the explicit length of 22 takes in the NUL behind it. A
    // comparison that stopped at the NUL would wrongly see repositories.replaced and answer large.
    EXPECT_EQ(event_message_size_class(QByteArrayView("repositories.replaced\0", 22)),
        Message_size_class::standard);
}

TEST(Vocabularies, binary_payload_bounds)
{
    // The images and row_coverage names begin with the full name of the first event but have a
    // quarter of its bound, so the lookup must match the whole name and not a prefix.
    EXPECT_EQ(maximum_event_binary_payload_bytes(u"session_log.terminal_canvas"), 131'072);
    EXPECT_EQ(maximum_event_binary_payload_bytes(u"session_log.terminal_canvas.images"), 32'768);
    EXPECT_EQ(
        maximum_event_binary_payload_bytes(u"session_log.terminal_canvas.row_coverage"), 32'768);
    // Zero has two sources, a listed event without a binary payload and a name that is not listed
    // at all, so the result alone cannot tell them apart.
    EXPECT_EQ(maximum_event_binary_payload_bytes(u"installation.name"), 0);
    EXPECT_EQ(maximum_event_binary_payload_bytes(u"no.such.event"), 0);
}

TEST(Vocabularies, event_descriptors_name_their_record_collections)
{
    // Descriptors are handed out as pointers, with null for a name not in the table. The ASSERT
    // ends the test before a null could be dereferenced in the lines after it.
    Event_descriptor const* upserted = find_event_descriptor(u"sessions.upserted");
    ASSERT_NE(upserted, nullptr);
    EXPECT_EQ(upserted->collection_member, u"sessions");
    EXPECT_TRUE(upserted->complete_session_records);

    Event_descriptor const* reset = find_event_descriptor(u"session_log.reset");
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->collection_member, u"entries");
    EXPECT_FALSE(reset->complete_session_records);

    // The loop dereferences each result unchecked, which relies on every allowed event having a
    // descriptor. The total of 2 is already used up by sessions.upserted and session_log.reset, so
    // the other 17 events must have an empty collection_member.
    int with_collection = 0;
    for (QString const& name : allowed_event_names())
        with_collection += find_event_descriptor(name)->collection_member.isEmpty() ? 0 : 1;
    EXPECT_EQ(with_collection, 2);
    // A collection member's name is not an event name, although it is also the first part of
    // several events.
    EXPECT_EQ(find_event_descriptor(u"sessions"), nullptr);
}

// Returns consecutive versions: versions_from(1, 8) gives 1 to 8, which just fits the limit for
// one capability, and versions_from(1, 9) is one too many. A count of 0 gives an empty list.
QList<int> versions_from(int first, int count)
{
    QList<int> versions;
    for (int i = 0; i < count; ++i)
        versions.append(first + i);
    return versions;
}

// 32 capabilities of eight versions each: exactly the total bound.
Capability_version_offers full_offers()
{
    // The number is padded to two digits, giving cap00 to cap31. These keys satisfy the name
    // grammar and sort before zz, so an added zz entry is what carries the total past 256.
    Capability_version_offers offers;
    for (int i = 0; i < 32; ++i)
        offers.insert(QStringLiteral("cap%1").arg(i, 2, 10, QChar(u'0')), versions_from(1, 8));
    return offers;
}

// One row of the validation table. An expected value of {} is a default Protocol_error and means
// that the offer is accepted.
struct Offer_case {
    char const* label;
    Capability_version_offers offers;
    Protocol_error expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Offer_case. Without it a failing row would be printed as raw bytes instead of its label.
void PrintTo(Offer_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Capability_offers : public testing::TestWithParam<Offer_case> { };

TEST_P(Capability_offers, validate)
{
    EXPECT_EQ(
        validate_capability_version_offers(GetParam().offers, offers_field), GetParam().expected);
}

// Five characters plus 59 letters make exactly 64, the longest name accepted. The start also shows
// what may follow the first letter: a digit, a hyphen, a dot and an underscore. The refused
// 65-byte row appends one more z.
QString const sixty_four = QStringLiteral("a0-._") + QString(59, u'z');

// Takes the offers by value, so the caller's map stays as it was. The name must be new to raise
// the total, since insert replaces the entry of a key already present.
Capability_version_offers with_extra(
    Capability_version_offers offers, QString const& name, QList<int> versions)
{
    offers.insert(name, versions);
    return offers;
}

// Limits are tried on both sides: 8 and 9 versions, 256 and 257 in total, 64 and 65 bytes. A fault
// in one capability is reported under its own path, while the total is reported under the bare
// field, as no single entry is to blame. An empty name leaves the path ending in a dot. In the
// repeated-version row { 2, 1, 2 } the equal values are apart, so comparing neighbours alone would
// miss them.
INSTANTIATE_TEST_SUITE_P(Vocabularies, Capability_offers,
    testing::Values(Offer_case { "empty map", {}, {} },
        Offer_case {
            "eight versions", { { QStringLiteral("usage.read"), versions_from(1, 8) } }, {} },
        Offer_case { "one letter and 64 bytes",
            { { QStringLiteral("a"), { 1 } }, { sixty_four, { 65'535 } } }, {} },
        Offer_case { "256 versions in total", full_offers(), {} },
        Offer_case { "nine versions", { { QStringLiteral("usage.read"), versions_from(1, 9) } },
            refusal(Code::collection_limit_exceeded,
                QStringLiteral("capability_versions.usage.read"),
                QStringLiteral("capability offer exceeds 8 versions")) },
        Offer_case { "257 versions in total",
            with_extra(full_offers(), QStringLiteral("zz"), { 1 }),
            refusal(Code::collection_limit_exceeded, QStringLiteral("capability_versions"),
                QStringLiteral("capability offers exceed 256 total versions")) },
        Offer_case { "empty list", { { QStringLiteral("usage.read"), {} } },
            refusal(Code::field_out_of_range, QStringLiteral("capability_versions.usage.read"),
                QStringLiteral("capability offer must not be empty")) },
        Offer_case { "version 0", { { QStringLiteral("usage.read"), { 1, 0 } } },
            refusal(Code::field_out_of_range, QStringLiteral("capability_versions.usage.read"),
                QStringLiteral("capability version is outside [1, 65535]")) },
        Offer_case { "version 65536", { { QStringLiteral("usage.read"), { 65'536 } } },
            refusal(Code::field_out_of_range, QStringLiteral("capability_versions.usage.read"),
                QStringLiteral("capability version is outside [1, 65535]")) },
        Offer_case { "repeated version", { { QStringLiteral("usage.read"), { 2, 1, 2 } } },
            refusal(Code::invalid_message, QStringLiteral("capability_versions.usage.read"),
                QStringLiteral("capability version must not be repeated")) },
        Offer_case { "name begins with a digit", { { QStringLiteral("1usage"), { 1 } } },
            refusal(Code::field_out_of_range, QStringLiteral("capability_versions.1usage"),
                QStringLiteral("capability name has an invalid grammar")) },
        Offer_case { "name begins with a capital", { { QStringLiteral("Usage"), { 1 } } },
            refusal(Code::field_out_of_range, QStringLiteral("capability_versions.Usage"),
                QStringLiteral("capability name has an invalid grammar")) },
        Offer_case { "empty name", { { QString(), { 1 } } },
            refusal(Code::field_out_of_range, QStringLiteral("capability_versions."),
                QStringLiteral("capability name has an invalid grammar")) },
        Offer_case { "65-byte name", { { sixty_four + u'z', { 1 } } },
            refusal(Code::field_out_of_range,
                QStringLiteral("capability_versions.") + sixty_four + u'z',
                QStringLiteral("capability name has an invalid grammar")) },
        // Key order decides which failure is found first.
        Offer_case { "first failure in key order",
            { { QStringLiteral("b"), { 0 } }, { QStringLiteral("a"), {} } },
            refusal(Code::field_out_of_range, QStringLiteral("capability_versions.a"),
                QStringLiteral("capability offer must not be empty")) }));

TEST(Vocabularies, capability_selection)
{
    QString const field = QStringLiteral("capability_versions");
    Capability_version_selection many;
    // With 400 entries of one version each this is well above the 256 that an offer may hold,
    // which shows that the total limit does not apply to a selection.
    for (int i = 0; i < 400; ++i)
        many.insert(QStringLiteral("cap%1").arg(i), 1);
    EXPECT_EQ(validate_capability_version_selection({}, field), Protocol_error {});
    EXPECT_EQ(validate_capability_version_selection(many, field), Protocol_error {});
    EXPECT_EQ(
        validate_capability_version_selection({ { QStringLiteral("usage.read"), 65'535 } }, field),
        Protocol_error {});
    EXPECT_EQ(validate_capability_version_selection({ { QStringLiteral("usage.read"), 0 } }, field),
        refusal(Code::field_out_of_range, QStringLiteral("capability_versions.usage.read"),
            QStringLiteral("capability version is outside [1, 65535]")));
    EXPECT_EQ(
        validate_capability_version_selection({ { QStringLiteral("usage.read"), 65'536 } }, field),
        refusal(Code::field_out_of_range, QStringLiteral("capability_versions.usage.read"),
            QStringLiteral("capability version is outside [1, 65535]")));
    EXPECT_EQ(validate_capability_version_selection({ { QStringLiteral("Usage.read"), 1 } }, field),
        refusal(Code::field_out_of_range, QStringLiteral("capability_versions.Usage.read"),
            QStringLiteral("capability name has an invalid grammar")));
}

TEST(Vocabularies, selection_matches_offer_only_with_offered_versions)
{
    // A selection may leave out offered capabilities, even all of them, but whatever it names must
    // carry a version from that capability's own list. Version 3 fails against { 1, 2 }, and
    // usage.history fails because it was not offered.
    Capability_version_offers const offer { { QStringLiteral("usage.read"), { 1, 2 } },
        { QStringLiteral("terminal.input"), { 5 } } };
    EXPECT_TRUE(capability_selection_matches_offer(offer, {}));
    EXPECT_TRUE(capability_selection_matches_offer(offer, { { QStringLiteral("usage.read"), 1 } }));
    EXPECT_TRUE(capability_selection_matches_offer(
        offer, { { QStringLiteral("usage.read"), 2 }, { QStringLiteral("terminal.input"), 5 } }));
    EXPECT_FALSE(
        capability_selection_matches_offer(offer, { { QStringLiteral("usage.read"), 3 } }));
    EXPECT_FALSE(
        capability_selection_matches_offer(offer, { { QStringLiteral("usage.history"), 1 } }));
    EXPECT_FALSE(
        capability_selection_matches_offer(offer, { { QStringLiteral("usage.read"), 0 } }));
    // An offer the hello could not have carried matches nothing, not even an empty selection.
    EXPECT_FALSE(
        capability_selection_matches_offer({ { QStringLiteral("usage.read"), { 1, 1 } } }, {}));
}

TEST(Vocabularies, selection_takes_the_largest_common_version)
{
    QString const usage = QStringLiteral("usage.read");
    // Usage has { 2, 3 } against { 1, 2 } and settles on 2; terminal input has { 4, 5 } against {
    // 5, 6 } and settles on 5.
    Capability_version_offers const client { { usage, { 2, 3 } },
        { QStringLiteral("terminal.input"), { 4, 5 } } };
    Capability_version_offers const desktop { { usage, { 1, 2 } },
        { QStringLiteral("terminal.input"), { 5, 6 } } };
    QSet<QString> const both { usage, QStringLiteral("terminal.input") };

    EXPECT_EQ(select_capability_versions(client, desktop, both, both),
        (Capability_version_selection { { usage, 2 }, { QStringLiteral("terminal.input"), 5 } }));
    // The two name sets act as filters on top of the offers. A capability is selected only if it
    // is in both sets, so an empty set on either side leaves nothing.
    EXPECT_EQ(select_capability_versions(client, desktop, { usage }, { usage }),
        (Capability_version_selection { { usage, 2 } }));
    EXPECT_TRUE(select_capability_versions(client, desktop, { usage }, {}).isEmpty());
    EXPECT_TRUE(select_capability_versions(client, desktop, {}, both).isEmpty());
    // Versions { 2, 3 } and { 1 } have nothing in common. The capability is then left out of the
    // result, with no lower or nearest version put in its place.
    EXPECT_TRUE(
        select_capability_versions(client, { { usage, { 1 } } }, { usage }, { usage }).isEmpty());
    EXPECT_TRUE(select_capability_versions({}, desktop, both, both).isEmpty());
    // An invalid client offer selects nothing, even where a capability on its own would match.
    Capability_version_offers invalid = client;
    // The capital B breaks the name grammar, which spoils the whole offer and not just this entry.
    invalid.insert(QStringLiteral("Bad"), { 1 });
    EXPECT_TRUE(select_capability_versions(invalid, desktop, both, both).isEmpty());
}

} // namespace
} // namespace corvantic::companion
