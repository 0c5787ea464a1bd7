/*
 * Checks the JSON forms of capability headers, handover authorities and controls, connection
 * attempts and connection notices, in both directions. Round trips encode a value and compare what
 * decoding gives back, while literal texts pin the exact bytes. Refusal tables start from a valid
 * encoded object and change it through with and without, so the change is what makes the decoder
 * refuse. Notices build on attempts and add a proof made with a key derived from a credential;
 * their fixture holds one proved response, which the tests copy and alter.
 */
#include "companion/protocol/channel_control.h"
#include "companion/protocol/messages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;

// These identities are in the lowercase, hyphenated form without braces that the decoders require.
// Several refusal cases uppercase one of them, so a replacement value must keep at least one
// letter, or toUpper would give back the same valid text.
QString const credential_id = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s;
QString const instance_epoch = u"7c9e6679-7425-40de-944b-e07fc1f90ae7"_s;
QString const owner_stream_id = u"16fd2706-8baf-433b-82eb-8c7fada847da"_s;
QString const installation_id = u"886313e1-3b8a-5372-9b90-0c9aee199e5d"_s;
QString const attempt_id = u"a8098c1a-f86e-11da-bd1a-00112444be1e"_s;
QString const recovery_authority_id = u"e902893a-9d22-3c7e-a7b8-d6e313b71d9f"_s;
// Differs from the identities above but has the same form, so putting it in their place changes
// the value and not the spelling.
QString const other_identity = u"3f2504e0-4f89-41d3-9a0c-0305e82c3301"_s;

// QJsonObject keeps its members sorted by name, so the compact text does not depend on insertion
// order and can be compared with a literal.
std::string text_of(QJsonObject const& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// Works on its own copy, so the caller's object stays as it was. Inserting replaces a member that
// exists and adds one that does not, which lets the same helper make both wrong-value and
// extra-member cases. An Undefined value would remove the member instead.
QJsonObject with(QJsonObject object, QString const& name, QJsonValue const& value)
{
    object.insert(name, value);
    return object;
}

// Removing a name that is not there changes nothing, so a misspelt name in a refusal case leaves a
// valid object and makes that case fail.
QJsonObject without(QJsonObject object, QString const& name)
{
    object.remove(name);
    return object;
}

// A refused input and why it must be refused.
struct Refusal {
    std::string description;
    QJsonObject object;
};

// ---- capability envelope header

struct Envelope_refusal {
    std::string description;
    // A QJsonValue and not a QJsonObject, so that a case can also hold an absent member, null, an
    // array or a string.
    QJsonValue envelope;
    Protocol_error_code code;
    QString message;
};

TEST(Capability_envelope_header, refusals_report_code_caller_path_and_message)
{
    // The messages follow four stages: shape, presence, type and value. The first and third share
    // the code invalid_field_type, so only the text tells a non-object from a member of the wrong
    // type.
    QString const not_object = u"capability envelope must be an object"_s;
    QString const missing = u"capability envelope requires name and version"_s;
    QString const types = u"capability envelope name/version types are invalid"_s;
    QString const invalid = u"capability envelope name/version is invalid"_s;
    // Both parameters are QJsonValue so that a row can give either member a wrong type.
    auto const envelope = [](QJsonValue name, QJsonValue version) {
        return QJsonObject{{u"name"_s, name}, {u"version"_s, version}};
    };
    using enum Protocol_error_code;
    // A version of 1.5 is still a JSON number, so it passes the type check and is reported as
    // field_out_of_range, like 0 and 65536. A version of "1" fails earlier, as a wrong type.
    std::vector<Envelope_refusal> const refusals{
        {"absent member", QJsonValue(QJsonValue::Undefined), invalid_field_type, not_object},
        {"null", QJsonValue(QJsonValue::Null), invalid_field_type, not_object},
        {"array", QJsonArray{u"usage.read"_s, 1}, invalid_field_type, not_object},
        {"string", u"usage.read"_s, invalid_field_type, not_object},
        {"no version", QJsonObject{{u"name"_s, u"usage.read"_s}}, missing_field, missing},
        {"no name", QJsonObject{{u"version"_s, 1}}, missing_field, missing},
        {"empty object", QJsonObject{}, missing_field, missing},
        {"numeric name", envelope(7, 1), invalid_field_type, types},
        {"null name", envelope(QJsonValue::Null, 1), invalid_field_type, types},
        {"string version", envelope(u"usage.read"_s, u"1"_s), invalid_field_type, types},
        {"boolean version", envelope(u"usage.read"_s, true), invalid_field_type, types},
        {"fractional version", envelope(u"usage.read"_s, 1.5), field_out_of_range, invalid},
        {"version 0", envelope(u"usage.read"_s, 0), field_out_of_range, invalid},
        {"negative version", envelope(u"usage.read"_s, -1), field_out_of_range, invalid},
        {"version 65536", envelope(u"usage.read"_s, 65'536), field_out_of_range, invalid},
        {"infinite version",
         envelope(u"usage.read"_s, std::numeric_limits<double>::infinity()), field_out_of_range,
         invalid},
        {"not-a-number version",
         envelope(u"usage.read"_s, std::numeric_limits<double>::quiet_NaN()), field_out_of_range,
         invalid},
        {"uppercase first letter", envelope(u"Usage.read"_s, 1), field_out_of_range, invalid},
        {"digit first", envelope(u"1usage"_s, 1), field_out_of_range, invalid},
        {"empty name", envelope(u""_s, 1), field_out_of_range, invalid},
        {"65-byte name", envelope(QString(65, u'a'), 1), field_out_of_range, invalid},
        {"space in name", envelope(u"usage read"_s, 1), field_out_of_range, invalid},
    };
    for (Envelope_refusal const& refusal : refusals) {
        SCOPED_TRACE(refusal.description);
        // The path given here must come back unchanged in the error, even when the name or the
        // version alone is at fault: no member name is appended to it.
        auto const result =
            decode_capability_envelope_header(refusal.envelope, u"payload.capability");
        EXPECT_FALSE(result.header.has_value());
        EXPECT_EQ(result.error,
                  (Protocol_error{refusal.code, u"payload.capability"_s, refusal.message}));
    }
}

TEST(Capability_envelope_header, accepts_the_bounds_and_ignores_other_members)
{
    struct Case {
        std::string description;
        QJsonObject envelope;
        Capability_envelope_header expected;
    };
    // One letter and 63 dots make 64 characters, the longest name accepted; the refusals above use
    // 65. The letter has to come first, since a name may hold digits and punctuation only after
    // it.
    QString const longest_name = u"a"_s + QString(63, u'.');
    // JSON does not tell 2.0 from 2, so an integral double counts as version 2. An extra member is
    // ignored here, whereas the handover and attempt decoders below refuse one.
    std::vector<Case> const cases{
        {"version 1", {{u"name"_s, u"connection.handover"_s}, {u"version"_s, 1}},
         {u"connection.handover"_s, 1}},
        {"version 65535", {{u"name"_s, u"usage.read"_s}, {u"version"_s, 65'535}},
         {u"usage.read"_s, 65'535}},
        {"integral double", {{u"name"_s, u"usage.read"_s}, {u"version"_s, 2.0}},
         {u"usage.read"_s, 2}},
        {"64-byte name", {{u"name"_s, longest_name}, {u"version"_s, 1}}, {longest_name, 1}},
        {"every allowed character", {{u"name"_s, u"z0-._9"_s}, {u"version"_s, 3}},
         {u"z0-._9"_s, 3}},
        {"extra member",
         {{u"name"_s, u"usage.read"_s}, {u"version"_s, 4}, {u"extra"_s, QJsonObject{}}},
         {u"usage.read"_s, 4}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.description);
        auto const result = decode_capability_envelope_header(c.envelope, u"capability");
        EXPECT_EQ(result.header, c.expected);
        // On success the error must equal a default-constructed one, so no code, path or message
        // is left behind.
        EXPECT_EQ(result.error, Protocol_error{});
    }
}

// ---- handover authority and control

Handover_authority sample_authority()
{
    // The two flags differ on purpose: an encoder or decoder that swapped settled and committed
    // would change the result.
    return Handover_authority{credential_id, instance_epoch, owner_stream_id, 41, true, false};
}

// The version is a parameter so that a case can ask for version 2 while the name stays right.
QJsonObject handover_envelope(int version = 1)
{
    return {{u"name"_s, u"connection.handover"_s}, {u"version"_s, version}};
}

TEST(Handover_authority, encodes_seven_members_in_wire_form)
{
    // The sequence travels as the text "41" and not as a number, because a JSON number read as a
    // double holds integers exactly only up to 2^53. The members stand in sorted order, not in the
    // order of the struct.
    EXPECT_EQ(text_of(encode_handover_authority(sample_authority())),
              R"({"capability":{"name":"connection.handover","version":1},"committed":false,)"
              R"("credential_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
              R"("instance_epoch":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
              R"("next_mutation_sequence":"41",)"
              R"("owner_stream_id":"16fd2706-8baf-433b-82eb-8c7fada847da","settled":true})");
}

TEST(Handover_authority, round_trips_including_sequence_bounds)
{
    // The largest value, 2^64-1, would come back rounded if any step went through a double.
    for (std::uint64_t const sequence : {std::uint64_t{0}, std::uint64_t{1},
                                         std::numeric_limits<std::uint64_t>::max()}) {
        // The flags are set opposite to each other in both passes, so each of them is tried as
        // true and as false and a mix-up still shows.
        for (bool const flag : {false, true}) {
            Handover_authority authority = sample_authority();
            authority.next_mutation_sequence = sequence;
            authority.settled = flag;
            authority.committed = !flag;
            EXPECT_EQ(decode_handover_authority(encode_handover_authority(authority)), authority);
        }
    }
}

TEST(Handover_authority, refuses_anything_but_the_exact_form)
{
    QJsonObject const valid = encode_handover_authority(sample_authority());
    // The unchanged object must decode first. Otherwise each refusal below could pass for a reason
    // that has nothing to do with its change.
    ASSERT_TRUE(decode_handover_authority(valid).has_value());
    QString const sequence = u"next_mutation_sequence"_s;
    // Replacing settled by another member keeps the count at seven, so checking the size alone
    // would not refuse it. The sequence rows cover spellings a lenient integer parser might take,
    // such as "05", "+5" and " 5".
    std::vector<Refusal> const refusals{
        {"eighth member", with(valid, u"extra"_s, 1)},
        {"no capability", without(valid, u"capability"_s)},
        {"no settled", without(valid, u"settled"_s)},
        {"settled replaced by another member",
         with(without(valid, u"settled"_s), u"other"_s, true)},
        {"capability of another name",
         with(valid, u"capability"_s,
              QJsonObject{{u"name"_s, u"connection.other"_s}, {u"version"_s, 1}})},
        {"capability version 2", with(valid, u"capability"_s, handover_envelope(2))},
        {"capability not an object", with(valid, u"capability"_s, u"connection.handover"_s)},
        {"uppercase credential", with(valid, u"credential_id"_s, credential_id.toUpper())},
        {"numeric credential", with(valid, u"credential_id"_s, 5)},
        {"null instance epoch",
         with(valid, u"instance_epoch"_s, u"00000000-0000-0000-0000-000000000000"_s)},
        {"braced owner stream",
         with(valid, u"owner_stream_id"_s, u"{"_s + owner_stream_id + u"}"_s)},
        {"sequence as number", with(valid, sequence, 5)},
        {"sequence with leading zero", with(valid, sequence, u"05"_s)},
        {"sequence with sign", with(valid, sequence, u"+5"_s)},
        {"sequence with space", with(valid, sequence, u" 5"_s)},
        {"negative sequence", with(valid, sequence, u"-1"_s)},
        {"empty sequence", with(valid, sequence, u""_s)},
        {"fractional sequence", with(valid, sequence, u"5.0"_s)},
        {"sequence past 2^64-1", with(valid, sequence, u"18446744073709551616"_s)},
        {"settled as string", with(valid, u"settled"_s, u"true"_s)},
        {"committed as number", with(valid, u"committed"_s, 1)},
    };
    for (Refusal const& refusal : refusals)
        EXPECT_FALSE(decode_handover_authority(refusal.object).has_value()) << refusal.description;
    // Zero is a valid sequence, unlike the generation of a connection attempt, which starts at 1.
    EXPECT_EQ(decode_handover_authority(with(valid, sequence, u"0"_s))->next_mutation_sequence, 0u);
}

TEST(Handover_control, round_trips_every_action)
{
    // Promote is the action that carries an authority; the other two must have none. It stays last
    // because the checks below pick it by index 2.
    std::vector<Handover_control> const controls{
        {Handover_action::prepare, std::nullopt},
        {Handover_action::status, std::nullopt},
        {Handover_action::promote, sample_authority()},
    };
    for (Handover_control const& control : controls)
        EXPECT_EQ(decode_handover_control(encode_handover_control(control)), control);

    EXPECT_EQ(text_of(encode_handover_control({Handover_action::status, std::nullopt})),
              R"({"action":"status","capability":{"name":"connection.handover","version":1}})");
    QJsonObject const promote = encode_handover_control(controls[2]);
    // The three members are action, authority and capability.
    EXPECT_EQ(promote.size(), 3);
    EXPECT_EQ(promote.value(u"authority").toObject(),
              encode_handover_authority(sample_authority()));
}

TEST(Handover_control, encoding_refuses_incomplete_controls_with_an_empty_object)
{
    // Encoding has no error result, so an empty object is the sign of failure and callers have to
    // test for it before sending.
    EXPECT_TRUE(encode_handover_control({Handover_action::promote, std::nullopt}).isEmpty());
    EXPECT_TRUE(encode_handover_control({static_cast<Handover_action>(3), std::nullopt}).isEmpty());
    // An authority does not make up for an action outside the enumeration.
    EXPECT_TRUE(
        encode_handover_control({static_cast<Handover_action>(-1), sample_authority()}).isEmpty());
}

TEST(Handover_control, decoding_refuses_wrong_member_sets)
{
    QJsonObject const authority = encode_handover_authority(sample_authority());
    QJsonObject const prepare{{u"capability"_s, handover_envelope()}, {u"action"_s, u"prepare"_s}};
    // Built from prepare by replacing the action and adding the authority, which gives three
    // members instead of two.
    QJsonObject const promote =
        with(with(prepare, u"action"_s, u"promote"_s), u"authority"_s, authority);
    // Both starting objects have to be valid, since the rows below change one or the other.
    ASSERT_TRUE(decode_handover_control(prepare).has_value());
    ASSERT_TRUE(decode_handover_control(promote).has_value());
    // The member set depends on the action, so the same authority is required with promote and
    // refused with prepare and status. The row without a capability adds another member to keep
    // the count at two, which forces a check by name. Action names are case-sensitive: "Prepare"
    // is unknown.
    std::vector<Refusal> const refusals{
        {"promote without authority", with(prepare, u"action"_s, u"promote"_s)},
        {"prepare with authority", with(prepare, u"authority"_s, authority)},
        {"status with authority", with(promote, u"action"_s, u"status"_s)},
        {"promote with a fourth member", with(promote, u"extra"_s, 1)},
        {"prepare with another third member", with(prepare, u"extra"_s, 1)},
        {"promote with authority not an object", with(promote, u"authority"_s, u"x"_s)},
        {"promote with an invalid authority",
         with(promote, u"authority"_s, with(authority, u"settled"_s, 0))},
        {"unknown action", with(prepare, u"action"_s, u"Prepare"_s)},
        {"numeric action", with(prepare, u"action"_s, 0)},
        {"no action", without(prepare, u"action"_s)},
        {"no capability", with(without(prepare, u"capability"_s), u"extra"_s, 1)},
        {"capability version 2", with(prepare, u"capability"_s, handover_envelope(2))},
        {"capability of another name",
         with(prepare, u"capability"_s,
              QJsonObject{{u"name"_s, u"usage.read"_s}, {u"version"_s, 1}})},
    };
    for (Refusal const& refusal : refusals)
        EXPECT_FALSE(decode_handover_control(refusal.object).has_value()) << refusal.description;
}

// ---- connection attempt

std::vector<Connection_attempt> every_attempt_form()
{
    // Other tests use these by position: index 0 is a connect with no recovery authority, index 1
    // a recover with one. Only recover may carry the authority, and it may also go without, as
    // index 2 shows. An empty string stands for none. Append new forms at the end.
    return {
        {attempt_id, 1, Connection_intent::connect, {}},
        {attempt_id, 7, Connection_intent::recover, recovery_authority_id},
        {attempt_id, 8, Connection_intent::recover, {}},
        {attempt_id, std::numeric_limits<std::uint64_t>::max(), Connection_intent::probe, {}},
    };
}

TEST(Connection_attempt, round_trips_every_intent)
{
    for (Connection_attempt const& attempt : every_attempt_form()) {
        QJsonObject const encoded = encode_connection_attempt(attempt);
        // An empty authority must be left out of the object and not written as "", because the
        // decoder refuses an empty one.
        EXPECT_EQ(encoded.contains(u"recovery_authority_id"),
                  !attempt.recovery_authority_id.isEmpty());
        EXPECT_EQ(decode_connection_attempt(encoded), attempt) << text_of(encoded);
    }
    // The generation is written as text, like the mutation sequence, while the version is a plain
    // number.
    EXPECT_EQ(text_of(encode_connection_attempt(every_attempt_form()[1])),
              R"({"attempt_id":"a8098c1a-f86e-11da-bd1a-00112444be1e","generation":"7",)"
              R"("intent":"recover",)"
              R"("recovery_authority_id":"e902893a-9d22-3c7e-a7b8-d6e313b71d9f","version":1})");
}

TEST(Connection_attempt, encoding_an_intent_out_of_range_gives_an_empty_object)
{
    // The valid intents lie between these two values, so both ends of the range check are tried.
    for (int const intent : {-1, 3})
        EXPECT_TRUE(encode_connection_attempt(
                        {attempt_id, 1, static_cast<Connection_intent>(intent), {}})
                        .isEmpty());
}

TEST(Connection_attempt, decoding_refuses_anything_but_the_exact_form)
{
    // The connect form has four members and the recover form five, the fifth being
    // recovery_authority_id.
    QJsonObject const connect = encode_connection_attempt(every_attempt_form()[0]);
    QJsonObject const recover = encode_connection_attempt(every_attempt_form()[1]);
    QString const generation = u"generation"_s;
    // The rows that pair a recovery authority with connect or probe start from the recover form
    // and change just the intent, so the authority left over is what gets refused. An extra member
    // on the connect form makes five, the size of a valid recover, so the decoder has to check
    // which member the fifth is.
    std::vector<Refusal> const refusals{
        {"generation 0", with(connect, generation, u"0"_s)},
        {"generation with leading zero", with(connect, generation, u"01"_s)},
        {"generation with sign", with(connect, generation, u"+1"_s)},
        {"generation with space", with(connect, generation, u"1 "_s)},
        {"generation as number", with(connect, generation, 1)},
        {"generation past 2^64-1", with(connect, generation, u"18446744073709551616"_s)},
        {"recovery authority with connect", with(recover, u"intent"_s, u"connect"_s)},
        {"recovery authority with probe", with(recover, u"intent"_s, u"probe"_s)},
        {"recovery authority not an identity",
         with(recover, u"recovery_authority_id"_s, recovery_authority_id.toUpper())},
        {"empty recovery authority", with(recover, u"recovery_authority_id"_s, u""_s)},
        {"numeric recovery authority", with(recover, u"recovery_authority_id"_s, 1)},
        {"version 2", with(connect, u"version"_s, 2)},
        {"version as string", with(connect, u"version"_s, u"1"_s)},
        {"no version", without(connect, u"version"_s)},
        {"version replaced by another member", with(without(connect, u"version"_s), u"x"_s, 1)},
        {"fifth member that is not the recovery authority", with(connect, u"extra"_s, 1)},
        {"sixth member", with(recover, u"extra"_s, 1)},
        {"uppercase attempt id", with(connect, u"attempt_id"_s, attempt_id.toUpper())},
        {"numeric attempt id", with(connect, u"attempt_id"_s, 1)},
        {"unknown intent", with(connect, u"intent"_s, u"Connect"_s)},
        {"numeric intent", with(connect, u"intent"_s, 0)},
        {"empty object", QJsonObject{}},
    };
    for (Refusal const& refusal : refusals)
        EXPECT_FALSE(decode_connection_attempt(refusal.object).has_value()) << refusal.description;
}

// ---- connection notices

TEST(Connection_notice_key, is_the_hmac_of_the_label_under_the_credential)
{
    std::string_view const label(connection_notice_key_label);
    QByteArrayView const label_bytes(label.data(), qsizetype(label.size()));
    // Length and characters are pinned because the label is the message of the HMAC: a changed
    // byte in it gives a different key for the same credential.
    EXPECT_EQ(label.size(), 43u);
    for (char const c : label)
        EXPECT_TRUE(c > 0x20 && c < 0x7f) << "not printable ASCII: " << int(c);

    // An empty credential still gives a key of full length. The accented letter is one byte in
    // Latin-1 and two in UTF-8, so that row fixes the encoding used to turn the credential into
    // HMAC key bytes.
    for (QStringView const credential : {u"", u"s3cret-credential", u"caf\u00e9"}) {
        QByteArray const key = connection_notice_key(credential);
        EXPECT_EQ(key.size(), connection_notice_key_bytes);
        EXPECT_EQ(key, QMessageAuthenticationCode::hash(label_bytes, credential.toLatin1(),
                                                        QCryptographicHash::Sha256));
    }
    EXPECT_NE(connection_notice_key(u"credential-a"), connection_notice_key(u"credential-b"));
}

// Gives each test a valid notice together with the response that proves it. The members are
// initialised in order of declaration and each uses the earlier ones: the key comes first, then
// the notice, then the response made from both. Moving proved up would read members that are not
// yet constructed.
class Connection_notice_test : public ::testing::Test {
protected:
    QByteArray const key = connection_notice_key(u"credential-secret-a");
    // Uses the recover form with an authority, so the optional member is present and the proof
    // covers it too.
    Connection_notice const notice{installation_id, credential_id, instance_epoch,
                                   every_attempt_form()[1], Connection_notice_kind::displaced};
    Response_message const proved = make_connection_notice(notice, key);

    QString proof() const { return proved.result.value(u"proof").toString(); }

    // Changes only the text of the proof in a copy; the rest of the result stays exactly as it was
    // proved.
    Response_message with_proof(QString const& text) const
    {
        Response_message response = proved;
        response.result.insert(u"proof"_s, text);
        return response;
    }
};

TEST_F(Connection_notice_test, proof_covers_the_compact_sorted_serialization)
{
    // This is the message the proof is computed over: the result without its proof, written
    // compactly, with names sorted in the nested attempt as well. Adding, renaming or respelling a
    // member changes these bytes and so the proof.
    QByteArray const canonical =
        R"({"attempt":{"attempt_id":"a8098c1a-f86e-11da-bd1a-00112444be1e","generation":"7",)"
        R"("intent":"recover","recovery_authority_id":"e902893a-9d22-3c7e-a7b8-d6e313b71d9f",)"
        R"("version":1},"credential_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
        R"("installation_id":"886313e1-3b8a-5372-9b90-0c9aee199e5d",)"
        R"("instance_epoch":"7c9e6679-7425-40de-944b-e07fc1f90ae7","kind":"displaced",)"
        R"("name":"connection.ownership","version":1})";
    EXPECT_EQ(text_of(without(proved.result, u"proof"_s)), canonical.toStdString());
    // SHA-256 gives 32 bytes, so the proof is 64 lowercase hexadecimal digits.
    QByteArray const expected_proof =
        QMessageAuthenticationCode::hash(canonical, key, QCryptographicHash::Sha256).toHex();
    EXPECT_EQ(proof(), QString::fromLatin1(expected_proof));

    // The request id repeats the attempt id but lies outside the proved text, so the decoder has
    // to compare the two itself.
    EXPECT_EQ(proved.request_id, attempt_id);
    EXPECT_TRUE(proved.ok);
    EXPECT_FALSE(proved.mutation_sequence.has_value());
    EXPECT_FALSE(proved.next_mutation_sequence.has_value());
    EXPECT_FALSE(proved.error.has_value());
    // The seven members of the proved text and the proof.
    EXPECT_EQ(proved.result.size(), 8);
}

TEST_F(Connection_notice_test, round_trips_every_kind_and_intent)
{
    // Kinds 0 to 2 are the valid ones, and 3 is the first that make_connection_notice refuses.
    // With four attempt forms this makes 12 notices.
    for (int kind = 0; kind < 3; ++kind) {
        for (Connection_attempt const& attempt : every_attempt_form()) {
            Connection_notice const sent{installation_id, credential_id, instance_epoch, attempt,
                                         static_cast<Connection_notice_kind>(kind)};
            Response_message const response = make_connection_notice(sent, key);
            EXPECT_EQ(decode_connection_notice(response, key), sent) << text_of(response.result);
        }
    }
}

TEST_F(Connection_notice_test, refused_under_another_key_or_a_wrong_proof)
{
    // The unchanged response must be accepted under its own key, so that the refusals after it
    // come from the other key or the changed proof.
    ASSERT_EQ(decode_connection_notice(proved, key), notice);
    EXPECT_FALSE(decode_connection_notice(proved, connection_notice_key(u"credential-secret-b")));
    EXPECT_FALSE(decode_connection_notice(proved, QByteArrayView()));

    QString const valid_proof = proof();
    ASSERT_EQ(valid_proof.size(), 64);
    // Makes sure the proof holds at least one letter. With digits alone, the uppercase text would
    // equal the valid proof and the next check would fail for the wrong reason.
    ASSERT_NE(valid_proof.toUpper(), valid_proof);
    EXPECT_FALSE(decode_connection_notice(with_proof(valid_proof.toUpper()), key));
    // A 0 becomes 1 and any other digit becomes 0, so the text stays hexadecimal but always
    // differs in one place. Trying all 64 positions shows that the whole proof is compared and not
    // just a prefix.
    for (qsizetype i = 0; i < valid_proof.size(); ++i) {
        QString flipped = valid_proof;
        flipped[i] = flipped[i] == u'0' ? u'1' : u'0';
        EXPECT_FALSE(decode_connection_notice(with_proof(flipped), key)) << "digit " << i;
    }
    // A proof one digit short, one digit too long or empty is refused, even where the digits
    // present are right.
    EXPECT_FALSE(decode_connection_notice(with_proof(valid_proof.left(63)), key));
    EXPECT_FALSE(decode_connection_notice(with_proof(valid_proof + u"0"_s), key));
    EXPECT_FALSE(decode_connection_notice(with_proof({}), key));
}

TEST_F(Connection_notice_test, refused_when_the_response_or_any_member_differs)
{
    using Change = std::function<void(Response_message&)>;
    // The returned function runs after this call has ended, so it captures name and value by copy;
    // references would dangle.
    auto const in_result = [](QString name, QJsonValue value) -> Change {
        return [=](Response_message& response) { response.result.insert(name, value); };
    };
    auto const in_attempt = [](QString name, QJsonValue value) -> Change {
        return [=](Response_message& response) {
            // toObject returns a copy, so the changed attempt has to be put back into the result
            // to take effect.
            response.result.insert(u"attempt"_s,
                                   with(response.result.value(u"attempt").toObject(), name, value));
        };
    };
    struct Case {
        std::string description;
        Change change;
    };
    // Rows named "than proved" keep the old proof while a value changes. Generation "8" is valid
    // in itself, for example, but the proof was made over "7". The rows for the request id and the
    // two sequences change fields outside the result, which the proof does not cover, so the
    // decoder must check those directly.
    std::vector<Case> const cases{
        {"not ok", [](Response_message& r) { r.ok = false; }},
        {"mutation sequence", [](Response_message& r) { r.mutation_sequence = 1; }},
        {"next mutation sequence", [](Response_message& r) { r.next_mutation_sequence = 1; }},
        {"request id of another attempt",
         [](Response_message& r) { r.request_id = other_identity; }},
        {"ninth member", in_result(u"extra"_s, 1)},
        {"no proof", [](Response_message& r) { r.result.remove(u"proof"); }},
        {"proof replaced by another member",
         [](Response_message& r) {
             // take removes the proof and hands over its value, so the result still has eight
             // members and only the name is wrong.
             r.result.insert(u"extra"_s, r.result.take(u"proof"));
         }},
        {"numeric proof", in_result(u"proof"_s, 1)},
        {"another name", in_result(u"name"_s, u"connection.handover"_s)},
        {"version 2", in_result(u"version"_s, 2)},
        {"version as string", in_result(u"version"_s, u"1"_s)},
        {"unknown kind", in_result(u"kind"_s, u"Displaced"_s)},
        {"another kind than proved", in_result(u"kind"_s, u"superseded"_s)},
        {"another installation than proved", in_result(u"installation_id"_s, other_identity)},
        {"another credential than proved", in_result(u"credential_id"_s, other_identity)},
        {"another instance than proved", in_result(u"instance_epoch"_s, other_identity)},
        {"uppercase installation", in_result(u"installation_id"_s, installation_id.toUpper())},
        {"numeric credential", in_result(u"credential_id"_s, 1)},
        {"attempt not an object", in_result(u"attempt"_s, u"x"_s)},
        {"invalid attempt", in_attempt(u"generation"_s, u"0"_s)},
        {"another generation than proved", in_attempt(u"generation"_s, u"8"_s)},
        {"another recovery authority than proved",
         in_attempt(u"recovery_authority_id"_s, other_identity)},
    };
    for (Case const& c : cases) {
        // Each case starts from a fresh copy, so changes do not add up from one row to the next.
        Response_message response = proved;
        c.change(response);
        EXPECT_FALSE(decode_connection_notice(response, key)) << c.description;
    }
}

TEST_F(Connection_notice_test, making_refuses_out_of_range_values_and_bad_keys)
{
    // Failure is reported as a default-constructed response, so a caller has to check for that
    // before sending. The bad intent sits inside the attempt, for which encode_connection_attempt
    // gives an empty object; that must make the whole notice fail and not be proved as an empty
    // attempt.
    Connection_notice bad_kind = notice;
    bad_kind.kind = static_cast<Connection_notice_kind>(3);
    Connection_notice bad_intent = notice;
    bad_intent.attempt.intent = static_cast<Connection_intent>(-1);
    EXPECT_EQ(make_connection_notice(bad_kind, key), Response_message{});
    EXPECT_EQ(make_connection_notice(bad_intent, key), Response_message{});
    EXPECT_EQ(make_connection_notice(notice, QByteArrayView()), Response_message{});
    // One byte short of the 32 that connection_notice_key gives. HMAC itself takes keys of any
    // length, so the length needs a check of its own.
    EXPECT_EQ(make_connection_notice(notice, key.left(31)), Response_message{});
}

TEST_F(Connection_notice_test, a_notice_proved_with_an_empty_key_is_never_accepted)
{
    // What anyone could forge if a failed key derivation were passed on as an empty key.
    Response_message forged = proved;
    QJsonObject const unproved = without(proved.result, u"proof"_s);
    // The same serialization the proof test pins, so the proof below is correct for an empty key
    // and is not refused for a formatting difference.
    QByteArray const canonical = QJsonDocument(unproved).toJson(QJsonDocument::Compact);
    QByteArray const empty_key_proof =
        QMessageAuthenticationCode::hash(canonical, QByteArray(), QCryptographicHash::Sha256);
    forged.result.insert(u"proof"_s, QString::fromLatin1(empty_key_proof.toHex()));
    // Here the proof matches the key, so only the check of the key's length can refuse the notice.
    // Under the real key, in the next check, the proof no longer matches.
    EXPECT_FALSE(decode_connection_notice(forged, QByteArrayView()));
    EXPECT_FALSE(decode_connection_notice(forged, key));
}

} // namespace
} // namespace corvantic::companion
