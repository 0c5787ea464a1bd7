// What follows a pairing on the desktop: device identities and display names, relay activation,
// relay replacement of a device, cancelling and revoking.
#include "companion/storage/companion_endpoint_paths.h"
#include "companion/tests/pairing/pairing_authority_fixture.h"

#include <QFileInfo>
#include <QJsonArray>

#include <functional>
#include <ostream>

namespace corvantic::companion::test {
namespace {

using namespace authority_samples;
using Code = Pairing_error_code;
using Stage = Pairing_error_stage;
using File = Companion_protected_file;
using Activation = Credential_activation_state;

// Test base that checks the authority from two sides: what it reports through its device list, and
// what its sealed files hold. Comparing both catches a change that is shown but not stored, or
// stored but not shown.
class Device_management : public Pairing_authority_test {
protected:
    // Reads the names document with the installation's entropy instead of asking the authority. A
    // document that cannot be read or decoded gives the same empty object as one without entries,
    // so an expected empty object does not prove that the file exists.
    [[nodiscard]] QJsonObject names_on_disk() const
    {
        std::optional<QByteArray> const plaintext = read_companion_protected_secret(
            File::paired_device_names, paired_device_names_entropy(installation_id), root());
        return plaintext ? decode_paired_device_names(*plaintext).value_or(QJsonObject())
                         : QJsonObject();
    }
    // Looks the id up in the authority's device list, which also holds revoked devices.
    [[nodiscard]] QString display_name(QString const& id)
    {
        for (Paired_device_record const& device : authority().devices()) {
            if (device.credential_id == id)
                return device.display_name;
        }
        // Differs from the empty string of a listed device without a name, so a test can tell "no
        // name" from "no such device".
        return u"<absent>"_s;
    }
    // The names entry of a phone whose key is known. Only the public key goes into it, not the
    // carrier; a credential without a known key is filed under "credential:" and its id instead.
    [[nodiscard]] static QString key_name(Paired_device_identity const& identity)
    {
        return u"key:"_s + pairing_base64url(identity.public_key);
    }
    // The value of one names entry. JSON arrays compare element by element, so the ids must be
    // given in the order in which the authority stores them.
    [[nodiscard]] static QJsonObject entry(QStringList const& ids, QString const& name)
    {
        return { { u"credential_ids"_s, QJsonArray::fromStringList(ids) },
            { u"display_name"_s, name } };
    }
    // A replacement prepared for `predecessor` by a new pairing with its key, left uncommitted.
    [[nodiscard]] Prepared_device_credential prepare_replacement(QString const& predecessor,
        Paired_device_identity const& key, QSet<QString> const& scope = local_scope())
    {
        // The window and the request get the same scope.
        Pairing_request value = request(open_window(scope), key, scope);
        // An empty predecessor names no device; the authority then finds the earlier local
        // credential through the key, as the tests that pass QString() rely on.
        value.predecessor_credential_id = predecessor;
        Pairing_error error;
        std::optional<Prepared_device_credential> prepared = prepare(value, &error);
        // ASSERT_TRUE cannot be used in a function that returns a value. After a failure the
        // caller goes on with a default credential whose ids are empty, so its later expectations
        // fail as well.
        EXPECT_TRUE(prepared) << error.message.toStdString();
        return prepared.value_or(Prepared_device_credential());
    }
    [[nodiscard]] bool replacement_on_disk() const
    {
        // Tests existence alone: a document that is there but cannot be decoded counts too.
        return QFileInfo::exists(file_path(File::paired_device_replacement));
    }
};

// The credential is paired without a key, so the only identity document it ever has is the one
// sealed here.
TEST_F(Device_management, an_identity_document_of_any_other_form_is_unavailable)
{
    Issued_credential const issued = pair(std::nullopt);
    QString const key = pairing_base64url(device_key(1).public_key);
    // Each text leaves the accepted form in one point: an extra member, version 2, a key of 31
    // bytes, a capital in the carrier, and base64 padding after the key.
    QByteArray const refused[] = {
        R"({"carrier":"local","extra":1,"public_key":")" + key.toLatin1() + R"(","version":1})",
        R"({"carrier":"local","public_key":")" + key.toLatin1() + R"(","version":2})",
        R"({"carrier":"local","public_key":")" + pairing_base64url(bytes_of(31, 1)).toLatin1()
            + R"(","version":1})",
        R"({"carrier":"Local","public_key":")" + key.toLatin1() + R"(","version":1})",
        R"({"carrier":"local","public_key":")" + key.toLatin1() + R"(=","version":1})",
    };
    for (QByteArray const& document : refused) {
        // Sealed with the entropy for this installation and credential, so that the form of the
        // text is what gets refused and not the unsealing. Each round replaces the document of the
        // round before.
        seal(File::device_identity, document,
            paired_device_identity_entropy(installation_id, issued.credential_id),
            issued.credential_id);
        Pairing_error error;
        EXPECT_FALSE(authority().device_identity(issued.credential_id, &error));
        EXPECT_EQ(error,
            error_of(Code::storage_unavailable, u"paired device identity is unavailable"_s,
                Stage::protected_storage))
            << document.toStdString();
        // Presented without one, but never revoked without one.
        EXPECT_FALSE(authority().devices().front().identity);
        // Without a readable identity the authority cannot tell which phone the credential belongs
        // to, and the call fails with the storage error instead of revoking.
        EXPECT_EQ(authority().revoke_device(issued.credential_id, &error), false);
        EXPECT_EQ(error.code, Code::storage_unavailable);
    }
}

// The first key remembered for a credential is final: the same key may be given again, another one
// is refused.
TEST_F(Device_management, remembers_an_identity_once_and_only_the_same_again)
{
    Issued_credential const issued = pair(std::nullopt);
    Pairing_error error;
    // A credential without an identity is no error: the result is empty and the error stays at its
    // default. A caller has to look at the error to tell this from an unreadable document, which
    // also gives an empty result.
    EXPECT_EQ(authority().device_identity(issued.credential_id, &error), std::nullopt);
    EXPECT_EQ(error, Pairing_error {});
    ASSERT_TRUE(authority().remember_device_identity(issued.credential_id, device_key(1), &error));
    // Kept to show that remembering the same key again leaves the file byte for byte as it was.
    QByteArray const stored = file_bytes(File::device_identity, issued.credential_id);
    EXPECT_TRUE(authority().remember_device_identity(issued.credential_id, device_key(1), &error));
    EXPECT_EQ(file_bytes(File::device_identity, issued.credential_id), stored);
    EXPECT_FALSE(authority().remember_device_identity(issued.credential_id, device_key(2), &error));
    EXPECT_EQ(
        error, error_of(Code::authentication_failed, u"the predecessor device identity differs"_s));
    // A key one byte short is refused with the code for an unknown credential, although the
    // credential exists, so that code covers a malformed key as well.
    Paired_device_identity short_key = device_key(1);
    short_key.public_key.chop(1);
    EXPECT_FALSE(authority().remember_device_identity(issued.credential_id, short_key, &error));
    EXPECT_EQ(error, error_of(Code::credential_not_found, u"device credential is unknown"_s));
    // Neither refused call has touched the key stored first.
    EXPECT_EQ(authority().device_identity(issued.credential_id, &error), device_key(1));
}

// Follows one names document through its life: entries filed by credential id, moved to the
// phone's key, merged when two credentials share that key, and emptied as the credentials are
// revoked.
TEST_F(Device_management, names_follow_the_phone_key)
{
    // Both are paired without a key, so their names have to start out under "credential:" entries.
    Issued_credential const first = pair(std::nullopt);
    Issued_credential const second = pair(std::nullopt);
    Pairing_error error;
    // Trimmed; a name of spaces only removes it.
    ASSERT_TRUE(authority().rename_device(first.credential_id, u"  Ada’s phone \n"_s, &error));
    EXPECT_EQ(display_name(first.credential_id), u"Ada’s phone"_s);
    ASSERT_TRUE(authority().rename_device(second.credential_id, u"Old tablet"_s, &error));
    // No key is known yet, so each credential has an entry of its own that lists just its own id.
    EXPECT_EQ(names_on_disk(),
        QJsonObject({ { u"credential:"_s + first.credential_id,
                          entry({ first.credential_id }, u"Ada’s phone"_s) },
            { u"credential:"_s + second.credential_id,
                entry({ second.credential_id }, u"Old tablet"_s) } }));

    // The name moves to the key once the key is known.
    ASSERT_TRUE(authority().remember_device_identity(first.credential_id, device_key(1), &error));
    // The entry is moved and not copied: the "credential:" entry of the first id is gone, while
    // that of the second stays as it was.
    EXPECT_EQ(names_on_disk(),
        QJsonObject({ { key_name(device_key(1)), entry({ first.credential_id }, u"Ada’s phone"_s) },
            { u"credential:"_s + second.credential_id,
                entry({ second.credential_id }, u"Old tablet"_s) } }));

    // A second credential of that phone: renaming it names both, under the key alone.
    ASSERT_TRUE(authority().remember_device_identity(second.credential_id, device_key(1), &error));
    // Both ids now belong to one key. Renaming through the first also replaces "Old tablet", the
    // name the second had on its own, and removes its "credential:" entry.
    ASSERT_TRUE(authority().rename_device(first.credential_id, u"Shared"_s, &error));
    EXPECT_EQ(names_on_disk(),
        QJsonObject({ { key_name(device_key(1)),
            entry({ first.credential_id, second.credential_id }, u"Shared"_s) } }));
    // The rename was asked for with the first id, yet the second shows the new name, because both
    // read it from the entry of their key.
    EXPECT_EQ(display_name(second.credential_id), u"Shared"_s);

    // Revoked ids drop out at the next names write; an entry without ids goes.
    ASSERT_TRUE(authority().revoke_device(first.credential_id, &error));
    EXPECT_EQ(names_on_disk(),
        QJsonObject({ { key_name(device_key(1)), entry({ second.credential_id }, u"Shared"_s) } }));
    // The revoked device is still listed, now without a name; had it left the list, this would be
    // "<absent>".
    EXPECT_EQ(display_name(first.credential_id), QString());
    ASSERT_TRUE(authority().revoke_device(second.credential_id, &error));
    // The last id is revoked, so the key's entry goes with it instead of staying behind with an
    // empty id list.
    EXPECT_EQ(names_on_disk(), QJsonObject());

    // A revoked credential counts as unknown for renaming, although its record is still in the
    // device list.
    EXPECT_FALSE(authority().rename_device(second.credential_id, u"x"_s, &error));
    EXPECT_EQ(error, error_of(Code::credential_not_found, u"device credential is unknown"_s));
}

TEST_F(Device_management, refuses_a_name_it_could_not_show)
{
    Issued_credential const issued = pair(device_key(1));
    // QStringLiteral takes the length from the literal, so the zero character stays inside the
    // name; a conversion from a plain C string would stop at "a". The second name is one character
    // over the limit.
    for (QString const& name : { QStringLiteral("a\u0000b"), QString(257, u'n') }) {
        Pairing_error error;
        EXPECT_FALSE(authority().rename_device(issued.credential_id, name, &error));
        EXPECT_EQ(error, error_of(Code::invalid_request, u"paired device name is invalid"_s));
    }
    // 256 characters are still accepted, so the limit is inclusive. The error pointer may be null.
    EXPECT_TRUE(authority().rename_device(issued.credential_id, QString(256, u'n'), nullptr));
}

// The name belongs to the key, so a new credential for the same key shows it without being
// renamed.
TEST_F(Device_management, a_phone_that_pairs_again_keeps_its_name)
{
    Issued_credential const before = pair(device_key(1));
    ASSERT_TRUE(authority().rename_device(before.credential_id, u"Ada’s phone"_s, nullptr));
    // No predecessor is named; the shared key alone links the two credentials. The name is already
    // in the prepared record, before anything is committed.
    Prepared_device_credential const replacement = prepare_replacement(QString(), device_key(1));
    EXPECT_EQ(replacement.device.display_name, u"Ada’s phone"_s);
    // The first authentication with the new credential is what commits it and puts it in the place
    // of the old one.
    ASSERT_TRUE(authority()
            .authenticate_or_commit_pending(
                replacement.device.credential_id, replacement.credential)
            .committed);
    EXPECT_EQ(display_name(replacement.device.credential_id), u"Ada’s phone"_s);
    // The replaced id leaves the names with their next write.
    EXPECT_EQ(names_on_disk(),
        QJsonObject({ { key_name(device_key(1)),
            entry(
                { before.credential_id, replacement.device.credential_id }, u"Ada’s phone"_s) } }));

    // A credential of that phone learnt later inherits the name too.
    Issued_credential const other = pair(std::nullopt);
    // This credential was paired without a key. Once the key is remembered, the lookup through the
    // key finds the existing name.
    ASSERT_TRUE(authority().remember_device_identity(other.credential_id, device_key(1), nullptr));
    EXPECT_EQ(display_name(other.credential_id), u"Ada’s phone"_s);
}

// Walks a relay-scoped credential through its activation: required, awaiting the local permission,
// confirmed, and only then committed by an authentication.
TEST_F(Device_management, a_joint_credential_is_withheld_until_its_local_permission_is_written)
{
    // A local credential without activation, kept as the counterpart for the calls that must
    // refuse it.
    Issued_credential const plain = pair(device_key(1));
    EXPECT_EQ(
        authority().credential_activation_state(plain.credential_id), Activation::not_required);

    std::optional<Prepared_device_credential> const prepared =
        prepare(request(open_window(relay_scope()), device_key(2), relay_scope()));
    ASSERT_TRUE(prepared);
    QString const& id = prepared->device.credential_id;
    // Has to come before the commit: it puts the still pending credential into the awaiting state.
    // The next line shows that a plain, already committed credential is refused.
    EXPECT_TRUE(authority().require_relay_credential_activation(id));
    EXPECT_FALSE(authority().require_relay_credential_activation(plain.credential_id));
    EXPECT_EQ(authority().credential_activation_state(id), Activation::awaiting_local_permission);
    // The secret is the right one; the missing permission alone holds the credential back, and the
    // caller sees a storage error rather than a failed authentication.
    EXPECT_EQ(authority().authenticate_or_commit_pending(id, prepared->credential).error,
        error_of(Code::storage_unavailable, u"credential activation is unavailable"_s));
    EXPECT_FALSE(authority().has_confirmed_joint_local_permission());

    // Writes the permission file, which moves the state from awaiting to confirmed.
    ASSERT_TRUE(authority().complete_relay_credential_activation(id));
    EXPECT_EQ(authority().credential_activation_state(id), Activation::local_permission_confirmed);
    QByteArray const permission = file_bytes(File::local_permission, id);
    int const changes = demand_changes;
    // Completing again succeeds without effect: the permission file keeps its bytes and no further
    // demand change is counted.
    EXPECT_TRUE(authority().complete_relay_credential_activation(id));
    EXPECT_EQ(file_bytes(File::local_permission, id), permission);
    EXPECT_EQ(demand_changes, changes);
    // The same call that failed above now commits, with the same id and secret.
    ASSERT_TRUE(authority().authenticate_or_commit_pending(id, prepared->credential).committed);
    EXPECT_TRUE(authority().confirmed_joint_local_permission(id));
    EXPECT_TRUE(authority().has_confirmed_joint_local_permission());
    EXPECT_FALSE(authority().complete_relay_credential_activation(plain.credential_id));
}

TEST_F(Device_management, a_plain_credential_with_an_activation_directory_is_unsupported)
{
    Issued_credential const issued = pair(device_key(1));
    // The directory is left empty. Its existence alone is enough to take the credential out of the
    // not_required state.
    ASSERT_TRUE(QDir().mkpath(companion_credential_activation_root(issued.credential_id, root())));
    EXPECT_EQ(
        authority().credential_activation_state(issued.credential_id), Activation::unsupported);
    Credential_authentication const result =
        authority().authenticate_or_commit_pending(issued.credential_id, issued.credential);
    // The correct credential of a committed device is turned away as long as its activation state
    // is unsupported.
    EXPECT_FALSE(result.device);
    EXPECT_EQ(result.error,
        error_of(Code::storage_unavailable, u"credential activation is unavailable"_s));
    // An id that is not well formed also gives unsupported, not not_required, so it cannot pass
    // for a plain credential.
    EXPECT_EQ(authority().credential_activation_state(u"not-an-id"_s), Activation::unsupported);
}

// A batch is checked as a whole before anything is written, and repeating a revocation is
// harmless.
TEST_F(Device_management, revokes_all_ids_or_none)
{
    Issued_credential const issued = pair(device_key(1));
    QByteArray const state = state_file();
    Pairing_error error;
    // One id is known and one is not. The unknown one stops the whole batch: the state file keeps
    // its bytes and the known credential still authenticates.
    EXPECT_FALSE(authority().revoke_devices({ issued.credential_id, credential_id(9) }, &error));
    EXPECT_EQ(error, error_of(Code::credential_not_found, u"device credential is unknown"_s));
    EXPECT_EQ(state_file(), state);
    EXPECT_TRUE(authority().authenticate(issued.credential_id, issued.credential).device);

    ASSERT_TRUE(authority().revoke_device(issued.credential_id, &error));
    QByteArray const revoked = state_file();
    int const changes = demand_changes;
    // The second revocation reports success with a clear error, but writes nothing and counts no
    // demand change.
    EXPECT_TRUE(authority().revoke_device(issued.credential_id, &error));
    EXPECT_EQ(error, Pairing_error {});
    EXPECT_EQ(state_file(), revoked);
    EXPECT_EQ(demand_changes, changes);
    // Revoked is told apart from unknown: the record stays in the state, so the right secret gets
    // credential_revoked instead of credential_not_found.
    EXPECT_EQ(authority().authenticate(issued.credential_id, issued.credential).error.code,
        Code::credential_revoked);
}

// Revocation reaches past the ids it is given: a pending credential with the key of the revoked
// phone goes too, or that phone could come back by committing it.
TEST_F(Device_management, revoking_a_phone_cancels_its_pending_credential)
{
    // A joint device is never a local predecessor, so a local pairing of its key stays pending.
    Issued_credential const joint = pair(device_key(1), relay_scope());
    std::optional<Prepared_device_credential> const pending =
        prepare(request(open_window(), device_key(1)));
    ASSERT_TRUE(pending);
    // An expiry is reported as long as a credential is pending; below, its absence shows that the
    // cancelling took effect.
    ASSERT_TRUE(authority().active_pending_credential_expires_at_ms());
    int const changes = demand_changes;
    // Receives the ids that were cancelled along with the revocation, not the revoked ids
    // themselves.
    QList<QString> cancelled;
    ASSERT_TRUE(authority().revoke_devices({ joint.credential_id }, nullptr, &cancelled));
    EXPECT_EQ(cancelled, QList<QString> { pending->device.credential_id });
    // Revoking the device and cancelling its pending credential count as one change, not two.
    EXPECT_EQ(demand_changes, changes + 1);
    EXPECT_FALSE(authority().active_pending_credential_expires_at_ms());
    // The cancelled credential never became a device and leaves no record, so the answer is not
    // found and not revoked.
    EXPECT_EQ(
        authority()
            .authenticate_or_commit_pending(pending->device.credential_id, pending->credential)
            .error.code,
        Code::credential_not_found);
}

// Both replacements are reported as cancelled, but only the one that was not yet submitted to the
// relay loses its document.
TEST_F(Device_management, revoking_a_predecessor_cancels_its_replacement)
{
    Issued_credential const local = pair(device_key(1));
    Prepared_device_credential const unsubmitted = prepare_replacement(QString(), device_key(1));
    ASSERT_TRUE(replacement_on_disk());
    QList<QString> cancelled;
    ASSERT_TRUE(authority().revoke_devices({ local.credential_id }, nullptr, &cancelled));
    EXPECT_EQ(cancelled, QList<QString> { unsubmitted.device.credential_id });
    EXPECT_FALSE(replacement_on_disk());

    Issued_credential const joint = pair(device_key(2), relay_scope());
    Prepared_device_credential const submitted =
        prepare_replacement(joint.credential_id, device_key(2), relay_scope());
    // From here on the replacement counts as submitted, which is the one difference from the case
    // above.
    ASSERT_TRUE(authority().begin_relay_device_replacement(submitted.device.credential_id));
    ASSERT_TRUE(authority().revoke_devices({ joint.credential_id }, nullptr, &cancelled));
    // The same list is passed a second time, so the call has to replace its contents: the id from
    // the first case must not be left in it.
    EXPECT_EQ(cancelled, QList<QString> { submitted.device.credential_id });
    // The submitted replacement keeps its document and its submitted mark; the relay operations
    // have to bring it to its end.
    EXPECT_TRUE(replacement_on_disk());
    EXPECT_TRUE(authority().relay_device_replacement_submitted(submitted.device.credential_id));
}

TEST_F(Device_management, cancels_a_prepared_credential_that_matches)
{
    Pairing_error error;
    // Nothing is pending, so there is nothing left to cancel and the call succeeds, even for an id
    // that was never issued.
    EXPECT_TRUE(authority().cancel_pending_device_credential_if_matches(credential_id(4), &error));
    std::optional<Prepared_device_credential> const pending = prepare(request(open_window()));
    ASSERT_TRUE(pending);
    int const changes = demand_changes;
    EXPECT_TRUE(authority().cancel_pending_device_credential_if_matches(
        pending->device.credential_id, &error));
    EXPECT_EQ(demand_changes, changes + 1);
    // The answer has three values, and false is a definite no. An empty one would mean that the
    // authority cannot tell.
    EXPECT_EQ(authority().has_credential_record(pending->device.credential_id), false);

    Issued_credential const joint = pair(device_key(2), relay_scope());
    Prepared_device_credential const submitted =
        prepare_replacement(joint.credential_id, device_key(2), relay_scope());
    ASSERT_TRUE(authority().begin_relay_device_replacement(submitted.device.credential_id));
    // Once submitted, a replacement can no longer be cancelled this way, even with the matching
    // id.
    EXPECT_FALSE(authority().cancel_pending_device_credential_if_matches(
        submitted.device.credential_id, &error));
    EXPECT_EQ(error,
        error_of(Code::pending_credential_exists, u"the device replacement is completing"_s));
}

// A joint device A and a submitted relay replacement B of it, through each way it can end.
struct Relay_replacement_end {
    // Also becomes part of the test's name, for which GoogleTest allows only letters, digits and
    // underscores.
    char const* name;
    // Calls on the authority with (B, A); what the state shows after.
    std::function<void(Companion_pairing_authority&, QString const&, QString const&)> run;
    QList<int> remaining; // 0 for A, 1 for B, in list order
    // Checked twice: as the existence of the file right after run, and after a reload as the
    // answer to whether B is still submitted.
    bool document_kept;

    // Makes GoogleTest show the row's name in its messages; without it the struct would be printed
    // as raw bytes.
    friend void PrintTo(Relay_replacement_end const& end, std::ostream* out) { *out << end.name; }
};

class Relay_replacement : public Device_management,
                          public ::testing::WithParamInterface<Relay_replacement_end> { };

// Brings B to the submitted state, which is the same for every row, then lets the row's operations
// end it and compares the device list, the document and the reloaded authority.
TEST_P(Relay_replacement, ends_as_its_operations_say)
{
    Issued_credential const joint = pair(device_key(2), relay_scope());
    Prepared_device_credential const b =
        prepare_replacement(joint.credential_id, device_key(2), relay_scope());
    QString const& a = joint.credential_id;
    QString const& b_id = b.device.credential_id;
    // Preparing alone does not submit; only begin_relay_device_replacement does, and calling that
    // twice is allowed.
    EXPECT_FALSE(authority().relay_device_replacement_submitted(b_id));
    EXPECT_TRUE(authority().require_relay_credential_activation(b_id));
    // Relay replacements complete through the relay operations, never by a local commit.
    EXPECT_EQ(authority().authenticate_or_commit_pending(b_id, b.credential).error.code,
        Code::credential_not_found);
    ASSERT_TRUE(authority().begin_relay_device_replacement(b_id));
    EXPECT_TRUE(authority().begin_relay_device_replacement(b_id));
    EXPECT_TRUE(authority().relay_device_replacement_submitted(b_id));

    // Submitted, it outlives its expiry and blocks new windows.
    now += 600'000;
    EXPECT_FALSE(authority().require_relay_credential_activation(b_id));
    // Accepts B while it is still uncommitted, and names A as the credential it is going to
    // replace.
    Credential_authentication const accepted =
        authority().authenticate_including_pending(b_id, b.credential);
    ASSERT_TRUE(accepted.device);
    EXPECT_EQ(accepted.replaced_credential_id, a);
    Pairing_error error;
    EXPECT_FALSE(authority().begin_pairing_window(local_scope(), &error));
    EXPECT_EQ(error,
        error_of(
            Code::pending_credential_exists, u"a device replacement is awaiting completion"_s));
    // Release is the last step: it is refused until the replacement has been completed.
    EXPECT_FALSE(authority().release_relay_device_replacement(b_id));

    GetParam().run(authority(), b_id, a);
    // The table is built before any credential exists, so its rows hold 0 and 1, which become real
    // ids here. For { 1 } the expected list is B alone.
    QList<QString> expected;
    for (int const which : GetParam().remaining)
        expected.append(which == 0 ? a : b_id);
    QList<QString> ids;
    for (Paired_device_record const& device : authority().devices())
        ids.append(device.credential_id);
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(replacement_on_disk(), GetParam().document_kept);
    // Afterwards the answer has to come from what was stored, not from what the authority
    // remembered.
    reload();
    EXPECT_EQ(authority().relay_device_replacement_submitted(b_id), GetParam().document_kept);
}

INSTANTIATE_TEST_SUITE_P(Device_management, Relay_replacement,
    ::testing::Values(
        Relay_replacement_end { "completed_then_released",
            [](Companion_pairing_authority& authority, QString const& b, QString const& a) {
                // B cannot be completed with itself as the predecessor. With A it works, and both
                // completing and releasing may be repeated.
                EXPECT_FALSE(authority.complete_relay_device_replacement(b, b, false));
                EXPECT_TRUE(authority.complete_relay_device_replacement(b, a, false));
                EXPECT_TRUE(authority.complete_relay_device_replacement(b, a, false));
                EXPECT_TRUE(authority.release_relay_device_replacement(b));
                EXPECT_TRUE(authority.release_relay_device_replacement(b));
            },
            { 1 }, false },
        Relay_replacement_end { "completed_and_kept",
            [](Companion_pairing_authority& authority, QString const& b, QString const& a) {
                // Without a release the document outlives the completion: B has taken A's place in
                // the list but still counts as submitted after the reload.
                EXPECT_TRUE(authority.complete_relay_device_replacement(b, a, false));
                EXPECT_FALSE(authority.abort_relay_device_replacement(a, b));
            },
            { 1 }, true },
        Relay_replacement_end { "predecessor_revoked",
            [](Companion_pairing_authority& authority, QString const& b, QString const& a) {
                // With true as the last argument neither credential remains: A leaves the list and
                // B does not enter it.
                EXPECT_TRUE(authority.complete_relay_device_replacement(b, a, true));
                EXPECT_TRUE(authority.release_relay_device_replacement(b));
            },
            {}, false },
        Relay_replacement_end { "aborted",
            [](Companion_pairing_authority& authority, QString const& b, QString const& a) {
                // Aborting keeps A, drops B and removes the document, so a release is not needed.
                // It may be repeated, but a completion afterwards is refused.
                EXPECT_TRUE(authority.abort_relay_device_replacement(b, a));
                EXPECT_TRUE(authority.abort_relay_device_replacement(b, a));
                EXPECT_FALSE(authority.complete_relay_device_replacement(b, a, false));
            },
            { 0 }, false }),
    [](::testing::TestParamInfo<Relay_replacement_end> const& end) { return end.param.name; });

TEST_F(Device_management, an_unreadable_replacement_document_leaves_credentials_unknown)
{
    Issued_credential const issued = pair(device_key(1));
    drop_authority();
    // Sealed with the right entropy, so the document opens but is not a valid replacement. The
    // authority is dropped first and meets the file when it is loaded again.
    seal(File::paired_device_replacement, "{}", device_replacement_entropy(installation_id));
    reload();
    // The unreadable document might hold this very id, so the answer is empty rather than false.
    // An id found in the state itself is still a definite yes.
    EXPECT_EQ(authority().has_credential_record(credential_id(9)), std::nullopt);
    EXPECT_EQ(authority().has_credential_record(issued.credential_id), true);
    EXPECT_FALSE(authority().release_relay_device_replacement(credential_id(9)));
    // No replacement can be prepared over it.
    Pairing_error error;
    // The key matches the paired device, so this pairing would be a replacement and would need the
    // document. It is refused, and the unreadable file is left in place.
    EXPECT_FALSE(prepare(request(open_window(), device_key(1)), &error));
    EXPECT_EQ(
        error, error_of(Code::credential_not_found, u"the device being replaced is unavailable"_s));
    EXPECT_TRUE(replacement_on_disk());

    drop_authority();
    ASSERT_TRUE(QFile::remove(file_path(File::paired_device_replacement)));
    reload();
    // With the document gone nothing is in doubt any more, and the same id now gets a definite no.
    EXPECT_EQ(authority().has_credential_record(credential_id(9)), false);
}

} // namespace
} // namespace corvantic::companion::test
