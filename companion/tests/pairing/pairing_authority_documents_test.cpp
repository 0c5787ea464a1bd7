// The pairing authority's documents: what each decoder refuses, and that what the encoders
// write reads back as the same value.
#include "companion/pairing/pairing_authority_documents.h"
#include "companion/pairing/pairing_authority_rules.h"
#include "companion/pairing/pairing_document.h"
#include "companion/tests/pairing/pairing_authority_samples.h"
#include "companion/tests/pairing/pairing_test_edits.h"

#include <QJsonDocument>

#include <functional>
#include <gtest/gtest.h>
#include <ostream>

namespace corvantic::companion {
namespace {

using namespace authority_samples;
using pairing_samples::edited;

// Writes the state for the sample installation, the same id the tests decode with, so a refusal
// comes from the state or from an edit and not from the installation.
QByteArray encoded(Pairing_authority_state const& state)
{
    return encode_pairing_authority_state(installation_id, state);
}

// The salt as it appears in the encoded text, for finding and editing it there. Base64url is plain
// ASCII, so the conversion loses nothing.
QByteArray salt_text(Stored_device_credential const& device)
{
    return pairing_base64url(device.salt).toLatin1();
}

TEST(Pairing_authority_state_document, reads_back_what_it_writes)
{
    // Covers no window and no pending credential, then each of them. Both at once is not a valid
    // state and is among the refusals below.
    for (Pairing_authority_state const& state :
        { Pairing_authority_state {}, state_with_window(), state_with_pending() }) {
        QByteArray const text = encoded(state);
        std::optional<Pairing_authority_state> const decoded =
            decode_pairing_authority_state(text, installation_id);
        // The decoded value is dereferenced on the next line, so the test has to stop here if
        // there is none.
        ASSERT_TRUE(decoded) << text.toStdString();
        EXPECT_EQ(*decoded, state);
    }
}

// Pins the exact bytes: members in alphabetical order, no spaces, and null for an absent window or
// pending credential. The refusals below edit this text by searching for pieces of it, so they
// depend on the layout.
TEST(Pairing_authority_state_document, is_compact_json_with_sorted_members)
{
    Pairing_authority_state state;
    state.devices = { device(1) };
    QByteArray const text = encoded(state);
    EXPECT_TRUE(text.startsWith(R"({"devices":[{"capability_scope":["pairing.device_identity",)"
                                R"("sessions.read"],"credential_id":")"))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(R"(],"installation_id":")" + installation_id.toLatin1()
        + R"(","pending":null,"version":3,"window":null})"))
        << text.toStdString();
}

// One way to spoil a state document.
struct State_refusal {
    char const* name;
    // A function, so that the document is built when its test runs and not while the table is
    // being set up.
    std::function<QByteArray()> text;

    friend void PrintTo(State_refusal const& refusal, std::ostream* out) { *out << refusal.name; }
};

// Runs the test below once for each row of the table.
class Refused_state_document : public ::testing::TestWithParam<State_refusal> { };

TEST_P(Refused_state_document, is_not_decoded)
{
    QByteArray const text = GetParam().text();
    // An empty text would be refused whatever the row is about, so a row that produced nothing
    // must not pass.
    ASSERT_FALSE(text.isEmpty());
    EXPECT_FALSE(decode_pairing_authority_state(text, installation_id)) << text.toStdString();
}

// Devices numbered from 1 to count. The rows rely on the numbering when they pick a pending number
// that collides with a device or stays clear of them.
Pairing_authority_state with_devices(qsizetype count)
{
    Pairing_authority_state state;
    for (int n = 1; n <= count; ++n)
        state.devices.append(device(n));
    return state;
}

// The encoder writes invalid states as they are, so most rows spoil a state and encode it. Forms
// that no state can express, such as padding, spaces or extra members, are made by editing the
// encoded text.
INSTANTIATE_TEST_SUITE_P(Pairing_authority_state_document, Refused_state_document,
    ::testing::Values(State_refusal { "window_and_pending",
                          [] {
                              // The sample already has a pending credential; adding a window makes
                              // two parts that exclude each other.
                              Pairing_authority_state state = state_with_pending();
                              state.window = window();
                              return encoded(state);
                          } },
        State_refusal { "sixty_four_devices_and_pending",
            [] {
                // The pending credential counts towards the limit: 64 and 1 make 65, as many as in
                // the next row. Number 99 lies outside 1 to 64, so the row is not refused for a
                // duplicate id instead.
                Pairing_authority_state state = with_devices(64);
                state.pending = pending(99);
                return encoded(state);
            } },
        State_refusal { "sixty_five_devices", [] { return encoded(with_devices(65)); } },
        State_refusal { "duplicate_credential_id",
            [] {
                // Both come from number 1 and share its id. That the second is built differently
                // does not make it a separate credential.
                Pairing_authority_state state;
                state.devices = { device(1), device(1, true) };
                return encoded(state);
            } },
        State_refusal { "pending_id_among_devices",
            [] {
                // Number 2 is also the second device, so the pending id is already taken.
                Pairing_authority_state state = with_devices(2);
                state.pending = pending(2);
                return encoded(state);
            } },
        State_refusal { "negative_paired_at",
            [] {
                Pairing_authority_state state = with_devices(1);
                state.devices[0].record.paired_at_ms = -1;
                return encoded(state);
            } },
        State_refusal { "source_failure_count_0",
            [] {
                // A source is listed only once it has failed, so a count of 0 is as invalid as one
                // that is too high.
                Pairing_authority_state state = state_with_window();
                state.window->source_failures[u"192.0.2.10"_s] = 0;
                return encoded(state);
            } },
        State_refusal { "source_failure_count_6",
            [] {
                Pairing_authority_state state = state_with_window();
                state.window->source_failures[u"192.0.2.10"_s] = 6;
                return encoded(state);
            } },
        State_refusal { "twenty_one_sources",
            [] {
                // The sample's own sources are cleared first, so there are exactly 21, numbered 0
                // to 20. Each has a count of 1, which is valid by itself, leaving their number as
                // the point of the row.
                Pairing_authority_state state = state_with_window();
                state.window->source_failures.clear();
                for (int n = 0; n < 21; ++n)
                    state.window->source_failures.insert(u"192.0.2.%1"_s.arg(n), 1);
                return encoded(state);
            } },
        State_refusal { "global_failures_20",
            [] {
                Pairing_authority_state state = state_with_window();
                state.window->global_failures = 20;
                return encoded(state);
            } },
        State_refusal { "empty_scope",
            [] {
                Pairing_authority_state state = with_devices(1);
                state.devices[0].record.capability_scope.clear();
                return encoded(state);
            } },
        State_refusal { "unsorted_scope",
            [] {
                // Both capabilities are still there; only their order is wrong. The decoder does
                // not sort them but refuses the text.
                return edited(encoded(with_devices(1)),
                    R"(["pairing.device_identity","sessions.read"])",
                    R"(["sessions.read","pairing.device_identity"])");
            } },
        State_refusal { "padded_salt",
            [] {
                // A salt of 16 bytes takes 22 base64 characters, and "==" is its correct padding.
                // It is refused all the same, since a value may be written in one form only.
                QByteArray const salt = salt_text(device(1));
                return edited(encoded(with_devices(1)), salt, salt + "==");
            } },
        State_refusal { "salt_of_15_bytes",
            [] {
                // The sample salt has 16 bytes; without the last one it is valid base64url of the
                // wrong length.
                Pairing_authority_state state = with_devices(1);
                state.devices[0].salt.chop(1);
                return encoded(state);
            } },
        State_refusal { "extra_whitespace",
            [] { return edited(encoded(with_devices(1)), "{\"devices\"", "{ \"devices\""); } },
        State_refusal { "pending_revoked",
            [] {
                return edited(
                    encoded(state_with_pending()), "\"revoked\":false", "\"revoked\":true");
            } },
        State_refusal { "version_2",
            [] { return edited(encoded(with_devices(1)), "\"version\":3", "\"version\":2"); } },
        State_refusal { "other_installation",
            [] { return encode_pairing_authority_state(credential_id(77), with_devices(1)); } },
        State_refusal { "label_with_zero",
            [] {
                // QStringLiteral keeps the zero character inside the label; a plain C string would
                // end at "a".
                Pairing_authority_state state = with_devices(1);
                state.devices[0].record.device_label = QStringLiteral("a\u0000b");
                return encoded(state);
            } },
        State_refusal { "non_integer_expiry",
            [] {
                // The expiry is read from the state so that the edit matches the digits in the
                // text. The result is still a valid JSON number, but not a whole one.
                Pairing_authority_state state = state_with_window();
                QByteArray const expiry = QByteArray::number(state.window->expires_at_ms);
                return edited(encoded(state), "\"expires_at_ms\":" + expiry,
                    "\"expires_at_ms\":" + expiry + ".5");
            } },
        State_refusal { "device_with_extra_member",
            [] {
                return edited(
                    encoded(with_devices(1)), "\"revoked\":false", "\"revoked\":false,\"spare\":1");
            } }),
    [](::testing::TestParamInfo<State_refusal> const& refusal) { return refusal.param.name; });

TEST(Device_replacement_document, reads_back_what_it_writes)
{
    // Submitted is part of the stored value, so both settings have to come back unchanged.
    for (bool const submitted : { false, true }) {
        QByteArray const text = encode_device_replacement(installation_id, replacement(submitted));
        std::optional<Device_replacement> const decoded =
            decode_device_replacement(text, installation_id);
        ASSERT_TRUE(decoded) << text.toStdString();
        EXPECT_EQ(*decoded, replacement(submitted));
    }
}

TEST(Device_replacement_document, refuses_what_is_not_one_replacement)
{
    // A credential that replaces itself. The encoder writes it without objection, so the decoder
    // has to refuse it.
    Device_replacement own_predecessor = replacement();
    own_predecessor.predecessor = own_predecessor.record.credential_id;
    QByteArray const text = encode_device_replacement(installation_id, replacement());
    // Every entry but the first starts from a valid text. The edits change the version, turn a
    // flag into a number, spoil the predecessor id, move the pending object to an unknown member
    // and add a space. The last fills the text up to 8,193 bytes: one of 500 would get 7,693
    // spaces.
    QList<QByteArray> const refused {
        encode_device_replacement(installation_id, own_predecessor),
        edited(text, "\"version\":1}", "\"version\":2}"),
        edited(text, "\"submitted\":false", "\"submitted\":0"),
        edited(text, "\"predecessor\":\"", "\"predecessor\":\"x"),
        edited(text, "\"pending\":{", "\"pending\":null,\"spare\":{"),
        edited(text, "{\"credential\"", "{ \"credential\""),
        text + QByteArray(8'193 - text.size(), ' '),
    };
    for (QByteArray const& bytes : refused)
        EXPECT_FALSE(decode_device_replacement(bytes, installation_id)) << bytes.toStdString();
    // The unedited text is refused for another installation, so a document cannot be carried over
    // from one to the other.
    EXPECT_FALSE(decode_device_replacement(text, credential_id(77)));
}

TEST(Paired_device_identity_document, reads_back_what_it_writes_and_nothing_else)
{
    // The sample identity is a local one; this adds the other carrier with a key of its own.
    Paired_device_identity const relay { bytes_of(32, 5), Paired_device_carrier::relay };
    for (Paired_device_identity const& value : { identity(), relay }) {
        std::optional<Paired_device_identity> const decoded =
            decode_paired_device_identity(encode_paired_device_identity(value));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, value);
    }
    QByteArray const text = encode_paired_device_identity(identity());
    QByteArray const key = pairing_base64url(identity().public_key).toLatin1();
    // The encoder does not check the length, so it yields a well-formed document around a key of
    // 31 bytes.
    Paired_device_identity short_key = identity();
    short_key.public_key.chop(1);
    // An extra member, another version, the short key, a capital in the carrier, and padding that
    // would be correct for 32 bytes but is not allowed.
    QList<QByteArray> const refused {
        edited(text, "\"version\":1", "\"version\":1,\"x\":1"),
        edited(text, "\"version\":1", "\"version\":2"),
        encode_paired_device_identity(short_key),
        edited(text, "\"local\"", "\"Local\""),
        edited(text, key, key + "="),
    };
    for (QByteArray const& bytes : refused)
        EXPECT_FALSE(decode_paired_device_identity(bytes)) << bytes.toStdString();
}

TEST(Paired_device_names_document, reads_entries_of_valid_names_and_ids)
{
    std::optional<QJsonObject> const decoded =
        decode_paired_device_names(encode_paired_device_names(names()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, names());

    // Adds one entry to the valid sample names, so that a refusal can only come from that entry.
    // One bad entry makes the whole document unreadable; it is not skipped.
    auto const with_entry = [](QJsonValue const& entry) {
        QJsonObject spoiled = names();
        spoiled.insert(u"key:BBBB"_s, entry);
        return encode_paired_device_names(spoiled);
    };
    // In turn: an empty name, a malformed id, a name of 257 characters, a string where an object
    // belongs, and another version. The authority refuses to set a name of 257 characters as well,
    // so the two limits agree.
    QList<QByteArray> const refused {
        with_entry(QJsonObject { { u"credential_ids"_s, QJsonArray { credential_id(5) } },
            { u"display_name"_s, QString() } }),
        with_entry(QJsonObject { { u"credential_ids"_s, QJsonArray { u"not-an-id"_s } },
            { u"display_name"_s, u"x"_s } }),
        with_entry(QJsonObject { { u"credential_ids"_s, QJsonArray { credential_id(5) } },
            { u"display_name"_s, QString(257, u'n') } }),
        with_entry(u"a name"_s),
        edited(encode_paired_device_names(names()), "\"version\":1", "\"version\":2"),
    };
    for (QByteArray const& bytes : refused)
        EXPECT_FALSE(decode_paired_device_names(bytes)) << bytes.toStdString();
}

TEST(Pairing_authority_rules, verify_secrets_only_through_their_salted_verifier)
{
    QByteArray const salt = bytes_of(16, 1);
    QString const secret = pairing_random_base64url(32);
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(secret.size(), 43);
    QByteArray const verifier = pairing_secret_verifier(secret, salt);
    EXPECT_EQ(verifier.size(), 32);
    EXPECT_TRUE(pairing_verifiers_equal(verifier, pairing_secret_verifier(secret, salt)));
    // The same secret with another salt gives another verifier, so a verifier can be checked only
    // together with the salt it was made with.
    EXPECT_FALSE(
        pairing_verifiers_equal(verifier, pairing_secret_verifier(secret, bytes_of(16, 2))));
    // The first 31 bytes are equal; the differing length alone makes the comparison fail.
    EXPECT_FALSE(pairing_verifiers_equal(verifier, verifier.left(31)));
    // A refusal is an empty array and not an error, so callers have to check the size.
    EXPECT_EQ(decode_exact_base64url(secret, 32).size(), 32);
    EXPECT_TRUE(decode_exact_base64url(secret + u"="_s, 32).isEmpty());
    // 42 characters hold 252 bits, which is 31 whole bytes and not the 32 asked for.
    EXPECT_TRUE(decode_exact_base64url(secret.left(42), 32).isEmpty());
}

TEST(Pairing_error_names, are_the_wire_names_and_unknown_past_the_table)
{
    EXPECT_EQ(pairing_error_code_name(Pairing_error_code::window_expired), u"window_expired"_s);
    EXPECT_EQ(
        pairing_error_code_name(Pairing_error_code::storage_unavailable), u"storage_unavailable"_s);
    // A value outside the table gives "unknown" instead of reading past its end. The stage names
    // below keep the same rule with their own table size.
    EXPECT_EQ(pairing_error_code_name(static_cast<Pairing_error_code>(18)), u"unknown"_s);
    EXPECT_EQ(
        pairing_error_stage_name(Pairing_error_stage::protected_storage), u"protected_storage"_s);
    EXPECT_EQ(pairing_error_stage_name(static_cast<Pairing_error_stage>(13)), u"unknown"_s);
}

} // namespace
} // namespace corvantic::companion
