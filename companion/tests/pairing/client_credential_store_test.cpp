/*
 * Drives the storage of a client's pairing credentials through real files under a temporary root.
 * A credential is staged as pending, marked, promoted to active, updated and removed, and the
 * tests check the returned result, the error text and the files after these steps. Three sealed
 * files work together: the credential record, the capability record with locator and relay data by
 * credential id, and a confirmation record kept while a joint credential is pending. A binding
 * computed from the credential ties the last two to it. Tests of damaged or foreign content seal
 * handmade plaintext themselves and then read it through the normal functions. The last test turns
 * a stored credential into its relay device.
 */
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/detail/stored_client_credential_records.h"
#include "companion/pairing/relay_paired_device.h"
#include "companion/storage/companion_endpoint_paths.h"
#include "companion/storage/companion_protected_file.h"
#include "companion/tests/pairing/relay_pairing_samples.h"
#include "companion/tests/storage/storage_test_support.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using Disposition = Client_capability_store_disposition;
using Outcome = Client_capability_attachment_outcome;
using relay_samples::base64url;
using relay_samples::bytes_of;
using relay_samples::identity;
using testing::file_bytes;
using testing::Helper_process;
using testing::put_file;

constexpr auto credential_file = Companion_protected_file::paired_client_credential;
// Locator and relay data live apart from the credential, so a capability file that is missing or
// does not open costs these extras but not the credential itself.
constexpr auto capability_file = Companion_protected_file::paired_client_capabilities;
// Present only between the staging of a joint credential and its promotion, clearing or removal.
constexpr auto confirmation_file = Companion_protected_file::paired_client_confirmation;

// The identity goes into the associated data of each sealed file, so the same value is needed to
// write a record and to open it.
QString const client = identity(77);
// The error for a credential file that opens but whose content is refused. A file that does not
// open gives another text.
QString const invalid_text = u"stored paired client credentials are invalid"_s;

// Only the id and the secret depend on n; endpoint, installation, certificate digest, scope and
// locator are the same for each n. Two numbers thus give two credentials of the same desktop. The
// secret is 32 bytes, written as base64url text.
Stored_client_credential plain_credential(int n = 3)
{
    Stored_client_credential value;
    value.credential_id = identity(n);
    value.credential = base64url(bytes_of(32, 50 + n));
    value.capability_scope = { u"sessions.read"_s, u"terminals.write"_s };
    value.endpoint = QUrl(u"wss://10.0.0.2:47000/companion"_s);
    value.installation_id = identity(1);
    value.leaf_certificate_sha256 = bytes_of(32, 9);
    value.locator = Locator_capability { 1, 47'001 };
    return value;
}

// Reachable through the relay only, with a capability that decodes.
Stored_client_credential joint_credential()
{
    Stored_client_credential value = relay_samples::credential();
    // The joint sample gets a locator as well, so it exercises both kinds of capability at once.
    value.locator = Locator_capability { 1, 47'002 };
    value.optional_relay = encode_optional_relay_capability(relay_samples::capability());
    return value;
}

// Builds a pending credential whose confirmation has not been attempted. The expiry is a small
// fixed number, which lets tests compare it exactly.
Pending_client_credential pending_of(Stored_client_credential credential, qint64 expiry = 5'000)
{
    return Pending_client_credential { std::move(credential), expiry, false };
}

// Gives the form used for sealing a credential record by hand: a read takes locator and relay data
// from the capability file, not from this record.
Stored_client_credential without_capabilities(Stored_client_credential credential)
{
    credential.locator.reset();
    credential.optional_relay.reset();
    return credential;
}

class Client_credential_store_test : public testing::Storage_test {
protected:
    // Fixes client and root, so a test names only the outputs it wants to see.
    std::optional<Stored_client_credentials> read(
        QString* error = nullptr, Client_capability_attachment_diagnostics* diagnostics = nullptr)
    {
        return read_stored_client_credentials(client, root(), error, diagnostics);
    }

    // ASSERT cannot be used in a function that returns a value, so a failed read is recorded as a
    // test failure and an empty set is returned.
    Stored_client_credentials must_read()
    {
        QString error;
        std::optional<Stored_client_credentials> set = read(&error);
        EXPECT_TRUE(set) << error.toStdString();
        return set.value_or(Stored_client_credentials {});
    }

    QString path(Companion_protected_file file) const
    {
        return companion_protected_file_path(file, root());
    }

    bool exists(Companion_protected_file file) const { return QFileInfo::exists(path(file)); }

    // Writes any plaintext through the normal protected write. The file then opens correctly, and
    // a refusal by the reader must come from the content and not from the sealing.
    void seal(Companion_protected_file file, QByteArray const& plaintext)
    {
        // The confirmation file has associated data of its own, the other two share theirs. With
        // the wrong choice the record would not open at all.
        QByteArray const data = file == confirmation_file
            ? detail::client_confirmation_associated_data(client)
            : detail::client_credential_associated_data(client);
        QString error;
        // A test may seal a file before any transaction has run, when the directory does not exist
        // yet.
        ASSERT_TRUE(ensure_companion_protected_file_directory(file, root(), &error));
        ASSERT_TRUE(
            write_companion_protected_secret_atomically(file, plaintext, data, root(), &error))
            << error.toStdString();
    }

    // The ids the capability record holds records for; nothing when it does not open.
    std::optional<QStringList> capability_ids()
    {
        // A missing file gives an empty list, which is kept apart from the missing value for a
        // file that does not open. Tests that care whether the file is there ask expect_files() as
        // well.
        if (!exists(capability_file))
            return QStringList();
        std::optional<QByteArray> const plaintext = read_companion_protected_secret(
            capability_file, detail::client_credential_associated_data(client), root());
        if (!plaintext)
            return std::nullopt;
        QStringList ids =
            QJsonDocument::fromJson(*plaintext).object().value(u"records"_s).toObject().keys();
        // Sorted so that tests can compare with a fixed list whatever order the record was written
        // in.
        ids.sort();
        return ids;
    }

    // No file under the temporary folder holds the secret, raw or as its text.
    void expect_no_secret_in_clear(Stored_client_credential const& credential)
    {
        QByteArray const text = credential.credential.toLatin1();
        QByteArray const raw = QByteArray::fromBase64(text, QByteArray::Base64UrlEncoding);
        // Makes sure that the text decoded to the complete secret before it is searched for. An
        // empty search value would be found in every file.
        ASSERT_EQ(raw.size(), 32);
        // The search includes hidden files and all subfolders, so a temporary file left behind by
        // an atomic write would be examined too.
        QDirIterator files(temporary_path({}), QDir::Files | QDir::Hidden | QDir::System,
            QDirIterator::Subdirectories);
        int count = 0;
        while (files.hasNext()) {
            QString const file = files.next();
            QByteArray const bytes = file_bytes(file);
            EXPECT_FALSE(bytes.contains(text)) << file.toStdString();
            EXPECT_FALSE(bytes.contains(raw)) << file.toStdString();
            ++count;
        }
        // Without this the check would pass if the folder held no files at all.
        EXPECT_GT(count, 0);
    }

    // Checks presence and absence of all three files together, so a file left over from an earlier
    // step is noticed as well as a missing one.
    void expect_files(bool credential, bool capabilities, bool confirmation)
    {
        EXPECT_EQ(exists(credential_file), credential);
        EXPECT_EQ(exists(capability_file), capabilities);
        EXPECT_EQ(exists(confirmation_file), confirmation);
    }
};

// The whole life of one credential, plain (reached on the local network) and joint (relay only).
TEST_F(Client_credential_store_test, one_pairing_from_stage_to_removal_keeps_only_live_records)
{
    for (bool const joint : { false, true }) {
        SCOPED_TRACE(joint ? "joint" : "plain");
        Stored_client_credential const credential = joint ? joint_credential() : plain_credential();
        QString const id = credential.credential_id;
        // The result names the best that was stored: a locator for the plain credential, relay
        // data as well for the joint one.
        Disposition const persisted =
            joint ? Disposition::joint_persisted : Disposition::locator_persisted;
        QString error;
        Disposition disposition {};

        // A credential of an earlier pairing leaves a stale capability record behind.
        ASSERT_TRUE(write_stored_client_credential(
            plain_credential(4), client, root(), &error, &disposition))
            << error.toStdString();
        // Clearing the active credential also drops its entry from the capability record, so no id
        // is listed when the new pairing is staged.
        ASSERT_TRUE(clear_active_client_credential_if_matches(identity(4), client, root(), &error));
        EXPECT_EQ(capability_ids(), QStringList());

        ASSERT_TRUE(stage_pending_client_credential(
            pending_of(credential), client, root(), &error, &disposition))
            << error.toStdString();
        EXPECT_TRUE(error.isEmpty());
        EXPECT_EQ(disposition, persisted);
        // Only the joint credential gets a confirmation record at staging.
        expect_files(true, true, joint);
        EXPECT_EQ(capability_ids(), QStringList { id });
        Stored_client_credentials set = must_read();
        ASSERT_TRUE(set.pending);
        EXPECT_FALSE(set.active);
        // The comparison includes locator and relay data, so it holds only if the read joined the
        // capability record to the pending credential again.
        EXPECT_EQ(set.pending->credential, credential);
        EXPECT_EQ(set.pending->expires_at_ms, 5'000);
        EXPECT_FALSE(set.pending->confirmation_attempted);
        expect_no_secret_in_clear(credential);

        // For a plain credential the call succeeds too, but creates no confirmation file and
        // leaves the flag false.
        ASSERT_TRUE(mark_pending_client_confirmation_attempted(id, client, root(), &error));
        expect_files(true, true, joint);
        // Only a credential that needs the device identity has anything to confirm.
        EXPECT_EQ(must_read().pending->confirmation_attempted, joint);
        EXPECT_EQ(capability_ids(), QStringList { id });

        // Counts the calls, because the acceptance check should be asked exactly once for a joint
        // credential and not at all for a plain one.
        int asked = 0;
        auto const accept = [&](Stored_client_credential const& offered) {
            ++asked;
            return offered == credential;
        };
        // The caller hands back the result that staging reported. Promotion refuses when the
        // capabilities that result calls for cannot be kept.
        ASSERT_TRUE(promote_pending_client_credential(
            id, persisted, client, root(), &error, &disposition, accept))
            << error.toStdString();
        EXPECT_EQ(asked, joint ? 1 : 0);
        EXPECT_EQ(disposition, persisted);
        // The confirmation record goes away with the pending state, while the other two files now
        // describe the active credential.
        expect_files(true, true, false);
        EXPECT_EQ(capability_ids(), QStringList { id });
        set = must_read();
        EXPECT_FALSE(set.pending);
        ASSERT_TRUE(set.active);
        EXPECT_EQ(*set.active, credential);
        expect_no_secret_in_clear(credential);

        QUrl const moved(u"wss://10.0.0.9:47100/companion"_s);
        // The first argument is the credential as the caller last read it; the update applies only
        // if the stored one still matches. Endpoint and locator are replaced together, and the
        // relay data must come through unchanged.
        ASSERT_TRUE(update_stored_client_credential_endpoint_if_matches(*set.active, moved,
            Locator_capability { 1, 47'200 }, client, root(), &error, &disposition))
            << error.toStdString();
        EXPECT_EQ(disposition, persisted);
        expect_files(true, true, false);
        EXPECT_EQ(capability_ids(), QStringList { id });
        set = must_read();
        ASSERT_TRUE(set.active);
        EXPECT_EQ(set.active->endpoint, moved);
        EXPECT_EQ(set.active->locator, (Locator_capability { 1, 47'200 }));
        EXPECT_EQ(set.active->optional_relay, credential.optional_relay);

        // A relay capability of another size and content than the stored one, so an update that
        // did nothing would be seen.
        Optional_relay_capability const refreshed { 1, bytes_of(300, 4) };
        // The set was read again after the move and therefore carries the current relay data. A
        // caller with older relay data would be refused, as would a plain credential, which has
        // none to refresh.
        bool const relay_updated = update_stored_client_relay_capability_if_matches(
            *set.active, refreshed, client, root(), &error);
        EXPECT_EQ(relay_updated, joint);
        if (joint) {
            EXPECT_TRUE(error.isEmpty());
            EXPECT_EQ(must_read().active->optional_relay, refreshed);
        } else {
            EXPECT_EQ(error, u"joint Relay capability is unavailable");
        }
        expect_files(true, true, false);
        EXPECT_EQ(capability_ids(), QStringList { id });
        expect_no_secret_in_clear(credential);

        // A successful removal leaves the caller's error text alone, whereas a read clears it.
        error = u"untouched"_s;
        ASSERT_TRUE(remove_stored_client_credential(client, root(), &error, true));
        EXPECT_EQ(error, u"untouched");
        expect_files(false, false, false);
        set = must_read();
        EXPECT_FALSE(set.active || set.pending);
    }
}

TEST_F(Client_credential_store_test, a_root_without_records_reads_empty_and_removes)
{
    Client_capability_attachment_diagnostics diagnostics;
    // The diagnostics and the error are filled beforehand, so the test can tell that a read resets
    // them and does not merely leave them empty.
    diagnostics.active = Client_capability_attachment {};
    QString error = u"stale"_s;
    std::optional<Stored_client_credentials> const set = read(&error, &diagnostics);
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->active || set->pending);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(diagnostics.active || diagnostics.pending);
    EXPECT_TRUE(remove_stored_client_credential(client, root(), &error, false));

    // Read, write and remove refuse a malformed client identity with the same message, even though
    // this root has no records.
    EXPECT_FALSE(read_stored_client_credentials(u"not-an-id"_s, root(), &error));
    EXPECT_EQ(error, u"companion client identity is invalid");
    EXPECT_FALSE(write_stored_client_credential(plain_credential(), u"x"_s, root(), &error));
    EXPECT_EQ(error, u"companion client identity is invalid");
    EXPECT_FALSE(remove_stored_client_credential(u"x"_s, root(), &error, true));
    EXPECT_EQ(error, u"companion client identity is invalid");
}

TEST_F(Client_credential_store_test, records_open_only_for_their_client_identity)
{
    ASSERT_TRUE(write_stored_client_credential(plain_credential(), client, root()));
    QString error;
    EXPECT_FALSE(read_stored_client_credentials(identity(78), root(), &error));
    EXPECT_FALSE(error.isEmpty());
    // Under another identity the associated data differs, so opening the file fails before its
    // content is looked at. That is why the error is not the one for invalid content.
    EXPECT_NE(error, invalid_text);
}

TEST_F(Client_credential_store_test, binding_changes_with_what_identifies_the_credential)
{
    Stored_client_credential const base = plain_credential();
    QString const binding = detail::client_credential_binding(base);
    // 32 bytes are 256 bits; at 6 bits a character, base64url without padding needs 43 characters.
    EXPECT_EQ(binding.size(), 43);
    // Endpoint and locator stay out of the binding. A desktop that moves to another address
    // therefore keeps the capability and confirmation records tied to its credential.
    Stored_client_credential moved = base;
    moved.endpoint = QUrl(u"wss://10.1.1.1:1/companion"_s);
    moved.locator.reset();
    EXPECT_EQ(detail::client_credential_binding(moved), binding);
    // Each entry changes a single field of a fresh copy, so every one of these fields must have
    // its own effect on the binding.
    std::function<void(Stored_client_credential&)> const changes[] = {
        [](Stored_client_credential& c) { c.credential = base64url(bytes_of(32, 1)); },
        [](Stored_client_credential& c) { c.credential_id = identity(9); },
        [](Stored_client_credential& c) { c.installation_id = identity(9); },
        [](Stored_client_credential& c) { c.leaf_certificate_sha256[0] = 'x'; },
        [](Stored_client_credential& c) { c.capability_scope.insert(u"a"_s); },
    };
    for (auto const& change : changes) {
        Stored_client_credential changed = base;
        change(changed);
        EXPECT_NE(detail::client_credential_binding(changed), binding);
    }
}

TEST_F(Client_credential_store_test, endpoints_take_one_form)
{
    struct Case {
        char const* text;
        bool valid;
    };
    // An endpoint needs the scheme wss, a host, an explicit port from 1 to 65535 and exactly the
    // path /companion. User name, query and fragment are refused, and so is a bare question mark,
    // which QUrl keeps apart from having no query.
    Case const cases[] = {
        { "wss://10.0.0.2:47000/companion", true },
        { "wss://desktop.local:1/companion", true },
        { "wss://[fe80::1]:65535/companion", true },
        { "wss://10.0.0.2:47000/companion/", false },
        { "ws://10.0.0.2:47000/companion", false },
        { "wss://10.0.0.2/companion", false },
        { "wss://10.0.0.2:0/companion", false },
        { "wss://10.0.0.2:47000/companion?a=1", false },
        { "wss://10.0.0.2:47000/companion?", false },
        { "wss://user@10.0.0.2:47000/companion", false },
        { "wss://10.0.0.2:47000/companion#part", false },
        { "wss://:47000/companion", false },
        { "", false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(
            detail::is_valid_stored_client_endpoint(QUrl(QString::fromLatin1(c.text))), c.valid);
    }
}

// Spellings of the credential record, as another writer (or a damaged file) might leave them.
TEST_F(Client_credential_store_test, refuses_other_spellings_and_never_writes_over_them)
{
    // The active credential has id 3; the pending one has id 5 and the expiry 7, a value the
    // replacements below can find in the text.
    Stored_client_credentials base;
    base.active = without_capabilities(plain_credential(3));
    base.pending = pending_of(without_capabilities(plain_credential(5)), 7);
    QByteArray const canonical = detail::encode_client_credential_record(base);
    QByteArray const active_object = QJsonDocument(detail::client_credential_object(*base.active))
                                         .toJson(QJsonDocument::Compact);
    // Checks that the text to be replaced is there; otherwise a case could go on testing the
    // unchanged canonical record. All occurrences are replaced, so the shared digest, endpoint and
    // scope change in the active and the pending credential alike.
    auto replaced = [&](QByteArray const& from, QByteArray const& to) {
        QByteArray text = canonical;
        EXPECT_TRUE(text.contains(from)) << from.toStdString();
        return text.replace(from, to);
    };
    // The certificate digest that plain_credential() sets, in its stored form of 43 characters.
    // The padded case adds the "=" that ordinary base64 would have.
    QString const digest = base64url(bytes_of(32, 9));
    // One id in both places would make promoting or clearing by id ambiguous, so such a record is
    // refused.
    Stored_client_credentials same_ids = base;
    same_ids.pending->credential.credential_id = base.active->credential_id;
    // A joint credential can be reached through the relay and may lack an endpoint. The next set
    // shows that a plain one may not.
    Stored_client_credentials joint_relay_only;
    joint_relay_only.active = without_capabilities(relay_samples::credential());
    Stored_client_credentials plain_without_endpoint;
    plain_without_endpoint.active = without_capabilities(plain_credential());
    plain_without_endpoint.active->endpoint = QUrl();
    // Zero is the lowest expiry a record may hold; the cases below refuse -1.
    Stored_client_credentials zero_expiry = base;
    zero_expiry.pending->expires_at_ms = 0;

    struct Case {
        char const* name;
        QByteArray plaintext;
        bool accepted;
    };
    // Several refused texts are valid JSON with the same meaning as an accepted record, for
    // example with an extra space, with version first or with 2.0 for 2. The decoder takes one
    // spelling only, so equal records always have equal bytes.
    Case const cases[] = {
        { "canonical", canonical, true },
        { "no expiry left", detail::encode_client_credential_record(zero_expiry), true },
        { "joint without endpoint", detail::encode_client_credential_record(joint_relay_only),
            true },
        { "an extra space", replaced("\"version\":2", "\"version\": 2"), false },
        { "members in another order",
            "{\"version\":2,\"active\":" + active_object + ",\"pending\":null}", false },
        { "version 1", replaced("\"version\":2", "\"version\":1"), false },
        { "version 2.0", replaced("\"version\":2", "\"version\":2.0"), false },
        { "padded digest", replaced(digest.toLatin1(), digest.toLatin1() + "="), false },
        { "expiry -1", replaced("\"expires_at_ms\":7", "\"expires_at_ms\":-1"), false },
        { "fractional expiry", replaced("\"expires_at_ms\":7", "\"expires_at_ms\":7.5"), false },
        { "pending with the active id", detail::encode_client_credential_record(same_ids), false },
        { "plain without endpoint", detail::encode_client_credential_record(plain_without_endpoint),
            false },
        { "endpoint in another text form",
            replaced("wss://10.0.0.2:47000/companion", "WSS://10.0.0.2:47000/companion"), false },
        { "scope out of order",
            replaced("[\"sessions.read\",\"terminals.write\"]",
                "[\"terminals.write\",\"sessions.read\"]"),
            false },
        { "pending without expiry", replaced(",\"expires_at_ms\":7", ""), false },
        { "no pending member", replaced(",\"pending\":", ",\"pendinx\":"), false },
        { "not JSON", "{\"active\":", false },
    };
    // A valid credential with an unused id, so writing or staging it can only be refused because
    // of the record already stored.
    Stored_client_credential const other = plain_credential(6);
    Stored_client_credential const held = *base.active;
    // The ids used to promote, mark and clear are those of the base record, 5 for pending and 3
    // for active. In the damaged variants the refusal must therefore come from reading the record
    // and not from a wrong id.
    std::pair<char const*, std::function<bool(QString*)>> const transactions[] = {
        { "write",
            [&](QString* e) { return write_stored_client_credential(other, client, root(), e); } },
        { "stage",
            [&](QString* e) {
                return stage_pending_client_credential(pending_of(other), client, root(), e);
            } },
        { "promote",
            [&](QString* e) {
                return promote_pending_client_credential(
                    identity(5), Disposition::no_locator_requested, client, root(), e);
            } },
        { "mark",
            [&](QString* e) {
                return mark_pending_client_confirmation_attempted(identity(5), client, root(), e);
            } },
        { "clear pending",
            [&](QString* e) {
                return clear_pending_client_credential_if_matches(
                    identity(5), client, root(), e, {}, false);
            } },
        { "clear active",
            [&](QString* e) {
                return clear_active_client_credential_if_matches(identity(3), client, root(), e);
            } },
        { "endpoint update",
            [&](QString* e) {
                return update_stored_client_credential_endpoint_if_matches(
                    held, QUrl(u"wss://10.0.0.3:1/companion"_s), std::nullopt, client, root(), e);
            } },
        { "relay update",
            [&](QString* e) {
                Stored_client_credential const joint = joint_credential();
                return update_stored_client_relay_capability_if_matches(
                    joint, *joint.optional_relay, client, root(), e);
            } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        seal(credential_file, c.plaintext);
        QString error;
        std::optional<Stored_client_credentials> const set = read(&error);
        EXPECT_EQ(set.has_value(), c.accepted) << error.toStdString();
        // The decoder is asked directly too, so that the verdict of the read is shown to come from
        // the content.
        EXPECT_EQ(detail::decode_client_credential_record(c.plaintext).has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(error.isEmpty());
            // The transactions are tried only on refused records; on an accepted one they could
            // succeed and change the file.
            continue;
        }
        EXPECT_EQ(error, invalid_text);
        // Taken after the read, so each transaction is compared with the sealed file exactly as it
        // stood before.
        QByteArray const sealed = file_bytes(path(credential_file));
        for (auto const& [name, transaction] : transactions) {
            SCOPED_TRACE(name);
            error.clear();
            EXPECT_FALSE(transaction(&error));
            EXPECT_EQ(error, invalid_text);
            EXPECT_EQ(file_bytes(path(credential_file)), sealed);
        }
        // This test never seals a capability file, so one found here would have been left by a
        // transaction that failed halfway.
        EXPECT_FALSE(exists(capability_file));
    }
}

// What a read attaches to the active credential for each capability record.
TEST_F(Client_credential_store_test, attaches_capabilities_only_to_their_own_credential)
{
    // Stored without capabilities, so a locator or relay seen after the read can only come from
    // the capability file of the case.
    Stored_client_credential const credential = without_capabilities(plain_credential());
    Stored_client_credentials set;
    set.active = credential;
    seal(credential_file, detail::encode_client_credential_record(set));
    QString const own = detail::client_credential_binding(credential);
    // Differs from the own binding in credential id and secret, though both credentials belong to
    // the same desktop.
    QString const foreign = detail::client_credential_binding(plain_credential(8));
    QJsonObject const locator { { u"udp_port"_s, 47'001 }, { u"version"_s, 1 } };
    QJsonObject const relay { { u"material"_s, base64url(bytes_of(40, 1)) }, { u"version"_s, 1 } };
    // Builds a capability record with a single entry: the id as key, with its capabilities and
    // binding beneath it. Compact output and sorted members match what the text replacements in
    // the cases look for.
    auto document = [](QString const& id, QJsonObject const& capabilities, QString const& binding) {
        QJsonObject const record { { u"capabilities"_s, capabilities },
            { u"credential_binding"_s, binding } };
        return QJsonDocument(
            QJsonObject { { u"records"_s, QJsonObject { { id, record } } }, { u"version"_s, 1 } })
            .toJson(QJsonDocument::Compact);
    };
    QByteArray const valid = document(credential.credential_id, { { u"locator"_s, locator } }, own);
    Locator_capability const attached { 1, 47'001 };

    struct Case {
        char const* name;
        std::optional<QByteArray> plaintext; // nothing: no file; empty: bytes that do not open
        Outcome outcome;
        std::optional<Locator_capability> locator;
        bool relay;
        // The locator of an entry that is not shown to be this credential's. It appears in the
        // diagnostics only and is not attached to the credential.
        std::optional<Locator_capability> hint;
    };
    // The outcome describes the locator: an entry with relay data alone attaches the relay and
    // still counts as a miss. A foreign binding or id attaches nothing, but its port 47001 comes
    // back as a hint. The replacement of "version":1 followed by a brace hits the locator as well
    // as the whole document, since version is the last member of both.
    Case const cases[] = {
        { "absent", std::nullopt, Outcome::file_absent, {}, false, {} },
        { "not sealed", QByteArray(), Outcome::protected_read_failed, {}, false, {} },
        { "own record", valid, Outcome::locator_attached, attached, false, {} },
        { "own record with relay",
            document(credential.credential_id,
                { { u"locator"_s, locator }, { u"optional_relay"_s, relay } }, own),
            Outcome::locator_attached, attached, true, {} },
        { "relay without locator",
            document(credential.credential_id, { { u"optional_relay"_s, relay } }, own),
            Outcome::exact_id_miss, {}, true, {} },
        { "another credential's binding",
            document(credential.credential_id, { { u"locator"_s, locator } }, foreign),
            Outcome::binding_miss, {}, false, attached },
        { "a locator of version 2",
            document(credential.credential_id,
                { { u"locator"_s, QJsonObject { { u"udp_port"_s, 1 }, { u"version"_s, 2 } } } },
                own),
            Outcome::schema_unsupported_or_corrupt, {}, false, {} },
        { "the only record is another id's",
            document(identity(8), { { u"locator"_s, locator } }, foreign), Outcome::exact_id_miss,
            {}, false, attached },
        { "version 1.5", QByteArray(valid).replace("\"version\":1}", "\"version\":1.5}"),
            Outcome::schema_unsupported_or_corrupt, {}, false, {} },
        { "three members", QByteArray(valid).replace("\"version\":1}", "\"version\":1,\"x\":0}"),
            Outcome::schema_unsupported_or_corrupt, {}, false, {} },
        { "a short binding",
            document(credential.credential_id, { { u"locator"_s, locator } }, u"AAAA"_s),
            Outcome::schema_unsupported_or_corrupt, {}, false, {} },
        { "a key that is no identity", document(u"desktop"_s, { { u"locator"_s, locator } }, own),
            Outcome::schema_unsupported_or_corrupt, {}, false, {} },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the file of the previous case, so that the case without a file really has
        // none.
        QFile::remove(path(capability_file));
        if (c.plaintext && c.plaintext->isEmpty())
            put_file(path(capability_file), "not an envelope");
        else if (c.plaintext)
            seal(capability_file, *c.plaintext);
        Client_capability_attachment_diagnostics diagnostics;
        QString error;
        std::optional<Stored_client_credentials> const read_set = read(&error, &diagnostics);
        // The credential must be readable in every case, whatever state the capability file is in.
        ASSERT_TRUE(read_set && read_set->active) << error.toStdString();
        ASSERT_TRUE(diagnostics.active);
        EXPECT_FALSE(diagnostics.pending);
        // Compared by name, so a failure prints the outcome as a word.
        EXPECT_EQ(client_capability_attachment_outcome_name(diagnostics.active->outcome),
            client_capability_attachment_outcome_name(c.outcome));
        EXPECT_EQ(read_set->active->locator, c.locator);
        EXPECT_EQ(read_set->active->optional_relay.has_value(), c.relay);
        EXPECT_EQ(diagnostics.active->untrusted_hint, c.hint);
        // Version and count are filled once the document as a whole was understood. An unsupported
        // locator has the same outcome as a document refused altogether, but there the document
        // was still read, so that case has to be picked out by name.
        bool const read_record = c.outcome == Outcome::exact_id_miss
            || c.outcome == Outcome::binding_miss || c.outcome == Outcome::locator_attached
            || std::string_view(c.name) == "a locator of version 2";
        EXPECT_EQ(diagnostics.active->store_version, read_record ? 1 : 0);
        EXPECT_EQ(diagnostics.active->record_count, read_record ? 1 : 0);
        // A port counts as present whether it was attached or only hinted at. The locator of
        // version 2 also names a port, but gives neither.
        EXPECT_EQ(diagnostics.active->discovery_port_present, c.locator || c.hint);
        EXPECT_EQ(read_set->active->credential, credential.credential);
    }
}

TEST_F(Client_credential_store_test, a_pending_confirmation_counts_as_attempted_without_proof)
{
    Stored_client_credential const credential = joint_credential();
    ASSERT_TRUE(stage_pending_client_credential(pending_of(credential), client, root()));
    EXPECT_FALSE(must_read().pending->confirmation_attempted);
    // The flag is false and the binding is that of the staged credential: the only combination in
    // the cases below that reads as not attempted.
    QByteArray const fresh = detail::encode_client_confirmation_record(
        { false, detail::client_credential_binding(credential) });
    struct Case {
        char const* name;
        std::optional<QByteArray> plaintext;
        bool attempted;
    };
    // When the record is missing, is tied to another credential or is spelled differently, it
    // cannot show that no confirmation went out. The read then takes the cautious answer and
    // reports an attempt.
    Case const cases[] = {
        { "fresh", fresh, false },
        { "missing", std::nullopt, true },
        { "attempted",
            detail::encode_client_confirmation_record(
                { true, detail::client_credential_binding(credential) }),
            true },
        { "another binding",
            detail::encode_client_confirmation_record(
                { false, detail::client_credential_binding(plain_credential()) }),
            true },
        { "spaced", QByteArray(fresh).replace(",", ", "), true },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The staged credential stays in place throughout; only its confirmation record is
        // exchanged from case to case.
        QFile::remove(path(confirmation_file));
        if (c.plaintext)
            seal(confirmation_file, *c.plaintext);
        EXPECT_EQ(must_read().pending->confirmation_attempted, c.attempted);
    }
}

// The refusals of the transactions, each on its own root state.
TEST_F(Client_credential_store_test, transactions_refuse_with_their_reasons_and_write_nothing)
{
    Stored_client_credential const plain = plain_credential(3);
    Stored_client_credential const joint = joint_credential();
    Stored_client_credential const other = plain_credential(6);
    using Setup = std::function<void()>;
    // Returns the setup as a function to be run later, after the root has been emptied for its
    // case. The pending credential is captured by value, because the argument no longer exists by
    // then.
    auto stage = [this](Pending_client_credential const& pending) {
        return [this, pending] {
            QString error;
            ASSERT_TRUE(stage_pending_client_credential(pending, client, root(), &error))
                << error.toStdString();
        };
    };
    auto write = [this](Stored_client_credential const& credential) {
        return [this, credential] {
            QString error;
            ASSERT_TRUE(write_stored_client_credential(credential, client, root(), &error))
                << error.toStdString();
        };
    };
    // One more character makes the secret 44 characters, which decode to 33 bytes and not 32.
    Stored_client_credential bad = plain;
    bad.credential += u"A"_s;
    // The next two samples break the same rule from both sides: a joint credential must have relay
    // data, and a plain one must not.
    Stored_client_credential joint_without_relay = joint;
    joint_without_relay.optional_relay.reset();
    Stored_client_credential plain_with_relay = plain;
    plain_with_relay.optional_relay = joint.optional_relay;
    // The same pairing except for the first byte of the relay material, so only a comparison of
    // the material itself can tell the two apart.
    Stored_client_credential other_material = joint;
    other_material.optional_relay->material[0] = 'x';
    // The same id with a new secret, which shows that a match needs more than the id.
    Stored_client_credential rotated = plain;
    rotated.credential = base64url(bytes_of(32, 99));

    // The setup brings the root into the state the case needs, run makes the refused call, and
    // message is the exact error expected.
    struct Case {
        char const* name;
        Setup setup;
        std::function<bool(QString*)> run;
        QString message;
    };
    Case const cases[] = {
        { "write over the pending id", stage(pending_of(plain)),
            [&](QString* e) { return write_stored_client_credential(plain, client, root(), e); },
            u"pending credential must be promoted explicitly"_s },
        { "write a broken secret", {},
            [&](QString* e) { return write_stored_client_credential(bad, client, root(), e); },
            u"paired client credential is invalid"_s },
        { "write a joint credential without relay", {},
            [&](QString* e) {
                return write_stored_client_credential(joint_without_relay, client, root(), e);
            },
            u"paired client credential is invalid"_s },
        { "write a plain credential with relay", {},
            [&](QString* e) {
                return write_stored_client_credential(plain_with_relay, client, root(), e);
            },
            u"paired client credential is invalid"_s },
        { "stage with a negative expiry", {},
            [&](QString* e) {
                return stage_pending_client_credential(pending_of(plain, -1), client, root(), e);
            },
            u"pending client credential is invalid"_s },
        { "stage the active credential", write(plain),
            [&](QString* e) {
                // Staging the active id would put one id in both places, a record that the reader
                // refuses.
                return stage_pending_client_credential(pending_of(plain), client, root(), e);
            },
            u"the client credential is already active"_s },
        { "stage another joint pairing", stage(pending_of(joint)),
            [&](QString* e) {
                // The id is the one already pending, yet the different relay material makes it
                // another pairing, so it does not count as a re-stage.
                return stage_pending_client_credential(
                    pending_of(other_material), client, root(), e);
            },
            u"a different joint pairing is pending"_s },
        { "promote a joint credential nobody accepts", stage(pending_of(joint)),
            [&](QString* e) {
                // Without an acceptance function a joint credential is not promoted; the case
                // after this one gives the same refusal for a function that says no.
                return promote_pending_client_credential(joint.credential_id,
                    Disposition::joint_persisted, client, root(), e, nullptr, {});
            },
            u"pending client Relay capability is unavailable"_s },
        { "promote a joint credential refused", stage(pending_of(joint)),
            [&](QString* e) {
                return promote_pending_client_credential(joint.credential_id,
                    Disposition::joint_persisted, client, root(), e, nullptr,
                    [](Stored_client_credential const&) { return false; });
            },
            u"pending client Relay capability is unavailable"_s },
        { "promote without a locator", stage(pending_of(plain)),
            [&](QString* e) {
                // The pending credential does have a locator, but the caller passes on that
                // staging reported it as unavailable, and that alone stops the promotion.
                return promote_pending_client_credential(
                    plain.credential_id, Disposition::locator_unavailable, client, root(), e);
            },
            u"pending client locator capability is unavailable"_s },
        { "promote what is not pending", {},
            [&](QString* e) {
                return promote_pending_client_credential(
                    plain.credential_id, Disposition::locator_persisted, client, root(), e);
            },
            u"pending credential is unavailable"_s },
        { "promote a malformed id", {},
            [&](QString* e) {
                return promote_pending_client_credential(
                    u"X"_s, Disposition::locator_persisted, client, root(), e);
            },
            u"pending credential identity is invalid"_s },
        { "mark what is not pending", stage(pending_of(plain)),
            [&](QString* e) {
                return mark_pending_client_confirmation_attempted(identity(9), client, root(), e);
            },
            u"pending credential is unavailable"_s },
        { "clear another desktop's pending", stage(pending_of(plain)),
            [&](QString* e) {
                // The credential id is right but the installation is not: plain credentials have
                // identity 1, and the call asks for identity 9.
                return clear_pending_client_credential_if_matches(
                    plain.credential_id, client, root(), e, identity(9), false);
            },
            u"pending client credential does not match"_s },
        { "clear a malformed pending id", {},
            [&](QString* e) {
                return clear_pending_client_credential_if_matches(
                    u"X"_s, client, root(), e, {}, false);
            },
            u"pending credential identity is invalid"_s },
        { "clear a malformed active id", {},
            [&](QString* e) {
                return clear_active_client_credential_if_matches(u"X"_s, client, root(), e);
            },
            u"active credential identity is invalid"_s },
        { "move a credential whose secret changed", write(rotated),
            [&](QString* e) {
                // The caller still holds the old secret while the store has the new one under the
                // same id, so the endpoint is not moved on outdated knowledge.
                return update_stored_client_credential_endpoint_if_matches(
                    plain, QUrl(u"wss://10.0.0.3:1/companion"_s), std::nullopt, client, root(), e);
            },
            u"paired client credential changed during endpoint recovery"_s },
        { "move to no endpoint", write(plain),
            [&](QString* e) {
                return update_stored_client_credential_endpoint_if_matches(
                    plain, QUrl(), std::nullopt, client, root(), e);
            },
            u"paired client endpoint update is invalid"_s },
        { "move with a port-0 locator", write(plain),
            [&](QString* e) {
                // The endpoint is valid here, so the refusal is due to port 0 in the locator
                // alone.
                return update_stored_client_credential_endpoint_if_matches(plain,
                    QUrl(u"wss://10.0.0.3:1/companion"_s), Locator_capability { 1, 0 }, client,
                    root(), e);
            },
            u"paired client endpoint update is invalid"_s },
        { "refresh the relay of a plain credential", write(plain),
            [&](QString* e) {
                return update_stored_client_relay_capability_if_matches(
                    plain, *joint.optional_relay, client, root(), e);
            },
            u"joint Relay capability is unavailable"_s },
        { "refresh a relay that changed meanwhile", write(joint),
            [&](QString* e) {
                // The credential is joint and its id fits, but the caller's relay material differs
                // in one byte from the stored one. This is reported as a change and not as a
                // missing capability.
                return update_stored_client_relay_capability_if_matches(
                    other_material, *joint.optional_relay, client, root(), e);
            },
            u"joint Relay capability changed"_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty root, so no case depends on what an earlier one stored.
        ASSERT_TRUE(remove_stored_client_credential(client, root(), nullptr, true));
        // Cases whose setup is an empty function run against the empty root.
        if (c.setup)
            c.setup();
        // Taken after the setup and before the refused call, so the comparison below covers just
        // what that call does.
        QByteArray const credentials = file_bytes(path(credential_file));
        QByteArray const capabilities = file_bytes(path(capability_file));
        QString error;
        EXPECT_FALSE(c.run(&error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(file_bytes(path(credential_file)), credentials);
        EXPECT_EQ(file_bytes(path(capability_file)), capabilities);
    }
}

TEST_F(Client_credential_store_test, staging_a_second_pairing_reports_the_conflict)
{
    ASSERT_TRUE(stage_pending_client_credential(pending_of(plain_credential(3)), client, root()));
    QString error;
    auto failure = Pending_client_credential_stage_failure::none;
    EXPECT_FALSE(stage_pending_client_credential(
        pending_of(plain_credential(6)), client, root(), &error, nullptr, &failure));
    // The failure code lets a caller recognise this conflict without comparing message texts.
    EXPECT_EQ(failure, Pending_client_credential_stage_failure::pending_conflict);
    EXPECT_EQ(error, u"a different pending client credential is already stored");
    // The pairing staged first stays as it was; a second one does not push it out.
    EXPECT_EQ(must_read().pending->credential.credential_id, identity(3));

    // With an active credential beside it, the pending one has its own capability record.
    ASSERT_TRUE(write_stored_client_credential(plain_credential(4), client, root(), &error))
        << error.toStdString();
    EXPECT_EQ(capability_ids(), (QStringList { identity(3), identity(4) }));
    ASSERT_TRUE(promote_pending_client_credential(
        identity(3), Disposition::locator_persisted, client, root(), &error));
    // The promotion replaces the active credential 4, and its capability entry goes with it.
    EXPECT_EQ(capability_ids(), QStringList { identity(3) });
}

TEST_F(Client_credential_store_test, restaging_one_joint_pairing_keeps_the_earlier_expiry)
{
    Stored_client_credential const joint = joint_credential();
    // Both orders are tried: 9,000 then 4,000 and 4,000 then 9,000 must each leave 4,000. A
    // re-stage can therefore shorten the life of a joint pairing but not extend it.
    for (auto const& [first, second, kept] :
        { std::tuple { 9'000, 4'000, 4'000 }, std::tuple { 4'000, 9'000, 4'000 } }) {
        ASSERT_TRUE(remove_stored_client_credential(client, root(), nullptr, true));
        ASSERT_TRUE(stage_pending_client_credential(pending_of(joint, first), client, root()));
        // Marked between the two stages, so that a re-stage which reset the confirmation would be
        // noticed.
        ASSERT_TRUE(
            mark_pending_client_confirmation_attempted(joint.credential_id, client, root()));
        ASSERT_TRUE(stage_pending_client_credential(pending_of(joint, second), client, root()));
        Stored_client_credentials const set = must_read();
        EXPECT_EQ(set.pending->expires_at_ms, kept);
        EXPECT_TRUE(set.pending->confirmation_attempted) << "a re-stage keeps its confirmation";
    }
    // A plain re-stage takes the new expiry.
    ASSERT_TRUE(remove_stored_client_credential(client, root(), nullptr, true));
    ASSERT_TRUE(
        stage_pending_client_credential(pending_of(plain_credential(), 4'000), client, root()));
    ASSERT_TRUE(
        stage_pending_client_credential(pending_of(plain_credential(), 9'000), client, root()));
    EXPECT_EQ(must_read().pending->expires_at_ms, 9'000);
}

TEST_F(Client_credential_store_test, clearing_a_pending_credential)
{
    QString error = u"stale"_s;
    // With nothing stored there is nothing left to clear, which counts as success and resets the
    // error.
    EXPECT_TRUE(
        clear_pending_client_credential_if_matches(identity(3), client, root(), &error, {}, true));
    EXPECT_TRUE(error.isEmpty());

    Stored_client_credential const joint = joint_credential();
    ASSERT_TRUE(stage_pending_client_credential(pending_of(joint), client, root()));
    ASSERT_TRUE(mark_pending_client_confirmation_attempted(joint.credential_id, client, root()));
    error = u"stale"_s;
    // With true as the last argument, a pending credential whose confirmation was attempted is
    // kept. The result is false but the error is empty, so a caller has to look at both to tell
    // this from a failure.
    EXPECT_FALSE(clear_pending_client_credential_if_matches(
        joint.credential_id, client, root(), &error, joint.installation_id, true));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(must_read().pending);
    EXPECT_TRUE(exists(confirmation_file));

    // The same call with false clears the credential in spite of the attempted confirmation.
    ASSERT_TRUE(clear_pending_client_credential_if_matches(
        joint.credential_id, client, root(), &error, joint.installation_id, false));
    EXPECT_FALSE(must_read().pending);
    // Credential and capability files stay, now without an entry for the pairing, while the
    // confirmation file is deleted.
    expect_files(true, true, false);
    EXPECT_EQ(capability_ids(), QStringList());
}

TEST_F(Client_credential_store_test, capability_failures_show_in_the_disposition)
{
    Stored_client_credential const plain = plain_credential();
    ASSERT_TRUE(write_stored_client_credential(plain, client, root()));
    // These bytes are not a sealed record, so the store can neither read the file nor add a
    // locator to it.
    put_file(path(capability_file), "corrupt");

    // The credential moves; its locator cannot be kept, and the caller is told.
    QString error;
    Disposition disposition {};
    QUrl const moved(u"wss://10.0.0.7:47000/companion"_s);
    EXPECT_TRUE(update_stored_client_credential_endpoint_if_matches(
        plain, moved, Locator_capability { 1, 47'005 }, client, root(), &error, &disposition));
    EXPECT_EQ(disposition, Disposition::locator_unavailable);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(must_read().active->endpoint, moved);
    // The file that does not open is left as it was and is not replaced by a new record.
    EXPECT_EQ(file_bytes(path(capability_file)), "corrupt");

    // A store of a credential with a locator fails; one without goes on.
    Stored_client_credential other = plain_credential(6);
    // Unlike the endpoint update before it, storing a new credential fails as a whole when its
    // locator cannot be kept.
    EXPECT_FALSE(write_stored_client_credential(other, client, root(), &error, &disposition));
    EXPECT_EQ(error, u"paired client locator capability could not be stored securely");
    EXPECT_EQ(disposition, Disposition::locator_unavailable);
    EXPECT_FALSE(
        write_stored_client_credential(joint_credential(), client, root(), &error, &disposition));
    EXPECT_EQ(disposition, Disposition::joint_unavailable);
    // Without a locator nothing has to go into the capability file, so its damage no longer stands
    // in the way.
    other.locator.reset();
    EXPECT_TRUE(write_stored_client_credential(other, client, root(), &error, &disposition));
    EXPECT_EQ(disposition, Disposition::no_locator_requested);

    // A record this version cannot rewrite (it holds a capability unknown here) still gives the
    // pending credential its locator; a promote that needs the locator fails, any other goes on.
    ASSERT_TRUE(remove_stored_client_credential(client, root(), nullptr, true));
    ASSERT_TRUE(stage_pending_client_credential(pending_of(plain), client, root()));
    // Starts from the record that the stage wrote, so the entry added below is the only
    // difference.
    std::optional<QByteArray> const stored = read_companion_protected_secret(
        capability_file, detail::client_credential_associated_data(client), root());
    ASSERT_TRUE(stored);
    QJsonObject document = QJsonDocument::fromJson(*stored).object();
    QJsonObject records = document.value(u"records"_s).toObject();
    // The entry belongs to another credential id and has a well-formed binding; only the unknown
    // capability name sets it apart.
    records.insert(identity(8),
        QJsonObject { { u"capabilities"_s, QJsonObject { { u"future"_s, 1 } } },
            { u"credential_binding"_s, detail::client_credential_binding(plain_credential(8)) } });
    document.insert(u"records"_s, records);
    seal(capability_file, QJsonDocument(document).toJson(QJsonDocument::Compact));
    ASSERT_EQ(must_read().pending->credential.locator, plain.locator);
    // The caller says that it counts on the locator, so the promotion fails and the credential
    // stays pending.
    EXPECT_FALSE(promote_pending_client_credential(
        plain.credential_id, Disposition::locator_persisted, client, root(), &error, &disposition));
    EXPECT_EQ(error, u"paired client locator capability could not be stored securely");
    EXPECT_EQ(disposition, Disposition::locator_unavailable);
    EXPECT_TRUE(must_read().pending);
    // The same promotion for a caller that asked for no locator goes through. The disposition
    // still reports that the locator could not be kept.
    EXPECT_TRUE(promote_pending_client_credential(plain.credential_id,
        Disposition::no_locator_requested, client, root(), &error, &disposition));
    EXPECT_EQ(disposition, Disposition::locator_unavailable);
    EXPECT_TRUE(must_read().active);
}

TEST_F(Client_credential_store_test, a_lock_held_elsewhere_fails_reads_and_transactions)
{
    ASSERT_TRUE(write_stored_client_credential(plain_credential(), client, root()));
    QString const lock =
        companion_endpoint_directory_path(root()) + u"/paired_client_credential.lock"_s;
    // The lock is held by a separate process, as it would be with a second program using the same
    // store.
    Helper_process holder({ u"hold-lock"_s, lock });
    // Waits until the helper reports that it has the lock; without this the first call could get
    // there before it.
    ASSERT_EQ(holder.read_line(), u"locked");
    QByteArray const before = file_bytes(path(credential_file));
    std::pair<char const*, std::function<bool(QString*)>> const calls[] = {
        { "read", [this](QString* e) { return read(e).has_value(); } },
        { "clear",
            [this](QString* e) {
                return clear_active_client_credential_if_matches(identity(3), client, root(), e);
            } },
        { "remove",
            [this](
                QString* e) { return remove_stored_client_credential(client, root(), e, true); } },
    };
    for (auto const& [name, call] : calls) {
        SCOPED_TRACE(name);
        QElapsedTimer waited;
        waited.start();
        QString error;
        EXPECT_FALSE(call(&error));
        EXPECT_EQ(error, u"could not lock paired client credential storage");
        // The limit lies a little below 5 s to allow for timer inaccuracy. The three calls wait
        // one after another, so this test takes at least 13.5 s.
        EXPECT_GE(waited.elapsed(), 4'500) << "the lock is tried for 5 s";
    }
    EXPECT_EQ(file_bytes(path(credential_file)), before);
    holder.release();
    // Once the lock is free the next read succeeds, so the failed calls left nothing that blocks
    // the store.
    EXPECT_TRUE(must_read().active);
}

TEST(Relay_paired_device, is_the_relay_view_of_a_credential_whose_capability_decodes)
{
    Stored_client_credential const joint = joint_credential();
    std::optional<Relay_paired_device> const device = relay_device_for_client_credential(joint);
    ASSERT_TRUE(device);
    Relay_pairing_capability const capability = relay_samples::capability();
    EXPECT_EQ(device->binding, capability.binding);
    EXPECT_EQ(device->credential_id, joint.credential_id);
    // The device holds the secret as its base64url text, not as the 32 decoded bytes.
    EXPECT_EQ(device->credential.view(), joint.credential.toLatin1());
    EXPECT_EQ(device->capability_scope, joint.capability_scope);
    EXPECT_EQ(device->pre_shared_key.view(), capability.pre_shared_key.view());
    EXPECT_EQ(device->relay_access.view(), capability.relay_access.view());

    // A plain credential has no relay capability, so there is no device to build from it.
    EXPECT_FALSE(relay_device_for_client_credential(plain_credential()));
    // Only the id is changed while the relay data stays valid. The refusal shows that a capability
    // which decodes is not enough: it must also belong to this credential.
    Stored_client_credential other = joint;
    other.credential_id = identity(9);
    EXPECT_FALSE(relay_device_for_client_credential(other));
}

} // namespace
} // namespace corvantic::companion
