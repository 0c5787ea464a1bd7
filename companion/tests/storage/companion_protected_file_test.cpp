/*
 * Checks how each protected file entry maps to a path, what may be written to it, and how its
 * secret and its keystore key live and end. Calls go through the public storage functions, and
 * their effects are then read back from the files below root() and from the host keystore's key
 * files. The entry decides the location, the size limit, whether an installation identifier is
 * needed, and which key seals a secret. Requests that break those rules must fail with a fixed
 * message. The keystore lock is switched through a free function, so the case that sets it also
 * clears it.
 */
#include "companion/storage/companion_endpoint_paths.h"
#include "companion/storage/companion_identifier.h"
#include "companion/storage/companion_protected_file.h"
#include "companion/storage/profile_record.h"
#include "companion/tests/storage/storage_test_support.h"

#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using testing::file_mode;
using testing::missing_file_text;
using testing::put_file;
using testing::Storage_test;

using File = Companion_protected_file;

// Already in canonical form: lower case, hyphenated, without braces. The refused identifiers
// further down are partly made by altering this one.
QString const installation = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
// The context has a NUL between its two parts, so its length is given: 25 bytes, the NUL and 7
// more make 33. Without the length the array would end at the NUL and the second part would be
// lost.
QByteArray const secret_context("corvantic.test.credential\0desktop", 33);

// Rebuilds the key file's name by hand, so a change in how aliases or key files are named fails
// here. The purpose is the name of the entry that owns the key, which may differ from the entry
// that was written.
bool key_file_exists(QString const& keystore_directory, char const* purpose)
{
    return QFileInfo::exists(keystore_directory + QStringLiteral("/corvantic.companion.")
        + QLatin1StringView(purpose) + QStringLiteral(".key"));
}

class Companion_protected_files : public Storage_test { };

TEST_F(Companion_protected_files, every_entry_has_its_own_path_in_its_location)
{
    QSet<QString> paths;
    // The entries are numbered 0 to 24 without a gap. A new entry means raising this bound, the
    // expected 25 paths and the File(25) used below as the first unknown value.
    for (int value = 0; value <= 24; ++value) {
        auto const file = static_cast<File>(value);
        // These three entries exist once for each installation and need its identifier. The others
        // must be asked without one, because an identifier they do not use makes the request
        // invalid.
        bool const per_installation = value == 4 || value == 5 || value == 18;
        QString const path = companion_protected_file_path(
            file, root(), per_installation ? installation : QString());
        ASSERT_FALSE(path.isEmpty()) << value;
        EXPECT_TRUE(path.startsWith(root() + QStringLiteral("/companion/"))
            || path.startsWith(root() + QStringLiteral("/Sembranova/Corvantic/companion/")))
            << path.toStdString();
        paths.insert(path);
    }
    // Two entries with the same path would collapse in the set and overwrite each other on disk,
    // so 25 distinct paths is a rule of the storage and not just a count.
    EXPECT_EQ(paths.size(), 25);

    // Entries fall into two locations, one directly below root()/companion and one in the deeper
    // standard layout. Moving an entry between them would leave files already stored out of reach.
    EXPECT_EQ(companion_protected_file_path(File::paired_client_credential, root()),
        root() + QStringLiteral("/companion/paired_client_credential.dpapi"));
    EXPECT_EQ(companion_protected_file_path(File::tls_identity, root()),
        root() + QStringLiteral("/Sembranova/Corvantic/companion/tls_identity.dpapi"));
    // The entries that are the fixed profile records lie at the same paths.
    EXPECT_EQ(companion_protected_file_path(File::account_identity_key, root()),
        profile_record_path(Profile_record::account_identity_key, root()));
    EXPECT_EQ(companion_protected_file_path(File::session_resume_record, root()),
        profile_record_path(Profile_record::session_resume_record, root()));
}

TEST_F(Companion_protected_files, per_installation_entries_take_a_canonical_identifier)
{
    QString const base = root() + QStringLiteral("/Sembranova/Corvantic/companion");
    // The identifier names a folder that acts as a root of its own, with the standard layout
    // repeated inside it, so the path holds that layout twice.
    EXPECT_EQ(companion_protected_file_path(File::device_identity, root(), installation),
        base + QStringLiteral("/device_identity/") + installation
            + QStringLiteral("/Sembranova/Corvantic/companion/device_identity.dpapi"));
    // Neither the folder nor the file is named exactly after the entry here, so the path cannot be
    // derived from the entry's name.
    EXPECT_EQ(companion_protected_file_path(File::local_permission, root(), installation),
        base + QStringLiteral("/device_local_permission/") + installation
            + QStringLiteral("/Sembranova/Corvantic/companion/local_permission-v1.dpapi"));
    // Credential activation lies below its activation root, in the standard layout.
    EXPECT_EQ(companion_protected_file_path(File::credential_activation, root(), installation),
        companion_credential_activation_root(installation, root())
            + QStringLiteral("/Sembranova/Corvantic/companion/credential_activation.dpapi"));

    // The identifier becomes a folder name, so only one spelling is accepted. Upper case or braces
    // would give the same installation a second folder, the all-zero value identifies none, and a
    // relative path would lead out of the tree.
    QString const refused[] = {
        installation.toUpper(),
        u'{' + installation + u'}',
        QStringLiteral("00000000-0000-0000-0000-000000000000"),
        QStringLiteral("../../../../escape"),
        QString(),
    };
    for (QString const& id : refused) {
        EXPECT_TRUE(companion_protected_file_path(File::device_identity, root(), id).isEmpty())
            << id.toStdString();
        EXPECT_FALSE(is_canonical_companion_identifier(id));
        EXPECT_TRUE(companion_credential_activation_root(id, root()).isEmpty());
        QString error;
        // The write has to refuse by itself, as a caller may never have asked for the path. An
        // empty path from the lookup and this message are two views of the same refusal.
        EXPECT_FALSE(write_companion_protected_file_atomically(
            File::credential_activation, "x", root(), &error, id));
        EXPECT_EQ(error, u"companion file request is invalid");
    }
    EXPECT_TRUE(is_canonical_companion_identifier(installation));
    EXPECT_TRUE(companion_protected_file_path(File::paired_client_credential, root(), installation)
            .isEmpty());
}

TEST_F(Companion_protected_files, an_unknown_entry_is_an_invalid_request)
{
    // One value just past the last entry and one below the first, so both ends of the range check
    // are covered.
    for (auto const file : { File(25), File(-1) }) {
        EXPECT_TRUE(companion_protected_file_path(file, root()).isEmpty());
        QString error;
        EXPECT_FALSE(read_companion_protected_file(file, root(), &error));
        EXPECT_EQ(error, u"companion file request is invalid");
        // Cleared before each further call, so that a message left by the previous one cannot
        // satisfy the next comparison.
        error.clear();
        EXPECT_FALSE(write_companion_protected_file_atomically(file, "x", root(), &error));
        EXPECT_EQ(error, u"companion file request is invalid");
        error.clear();
        EXPECT_FALSE(ensure_companion_protected_file_directory(file, root(), &error));
        EXPECT_EQ(error, u"companion file request is invalid");
        error.clear();
        EXPECT_FALSE(remove_companion_protected_file(
            file, root(), &error, QString(), Keystore_key_on_removal::remove));
        EXPECT_EQ(error, u"companion file request is invalid");
        error.clear();
        // The secret functions report a bad request in their own words, so callers that compare
        // texts must not expect the plain file message.
        EXPECT_FALSE(read_companion_protected_secret(file, secret_context, root(), &error));
        EXPECT_EQ(error, u"protected secret request is invalid");
    }
    // Nothing has been created, not even the root, although a write and an ensure-directory call
    // were among the requests. The entry is checked before the disk is touched.
    EXPECT_FALSE(QFileInfo::exists(root()));
}

TEST_F(Companion_protected_files, plain_and_secret_writes_keep_their_entry_limits)
{
    QString error;
    // The limit of this entry is 4096 bytes and includes that value; one byte more is refused as a
    // bad request and not cut short.
    EXPECT_FALSE(write_companion_protected_file_atomically(
        File::paired_client_confirmation, QByteArray(4'097, 'x'), root(), &error));
    EXPECT_EQ(error, u"companion file request is invalid");
    EXPECT_TRUE(write_companion_protected_file_atomically(
        File::paired_client_confirmation, QByteArray(4'096, 'x'), root(), &error))
        << error.toStdString();
    EXPECT_EQ(read_companion_protected_file(File::paired_client_confirmation, root(), &error),
        QByteArray(4'096, 'x'));

    // For a secret the limit counts the plaintext: 128 bytes are accepted even though the stored
    // envelope is larger.
    EXPECT_FALSE(write_companion_protected_secret_atomically(
        File::relay_installation_identity, QByteArray(129, 's'), secret_context, root(), &error));
    EXPECT_EQ(error, u"protected secret request is invalid");
    ASSERT_TRUE(write_companion_protected_secret_atomically(
        File::relay_installation_identity, QByteArray(128, 's'), secret_context, root(), &error))
        << error.toStdString();
    // Starts at the opposite of the expected value, so the later check proves that a successful
    // read sets it and does not merely leave it alone.
    auto failure = Protected_profile_read_failure::unavailable;
    EXPECT_EQ(read_companion_protected_secret(File::relay_installation_identity, secret_context,
                  root(), &error, QString(), &failure),
        QByteArray(128, 's'));
    EXPECT_EQ(failure, Protected_profile_read_failure::none);
    // The plain read gives the envelope as it is.
    EXPECT_EQ(
        read_companion_protected_file(File::relay_installation_identity, root(), &error)->size(),
        128 + 42);
    EXPECT_EQ(
        file_mode(companion_protected_file_path(File::relay_installation_identity, root())), 0600U);

    // Whether an entry may hold a secret is fixed for each entry. Writing one to a plain entry
    // fails before sealing, whatever its size.
    EXPECT_FALSE(write_companion_protected_secret_atomically(
        File::session_provenance, "s", secret_context, root(), &error));
    EXPECT_EQ(error, u"protected secret request is invalid") << "a plain entry holds no secret";
}

// A locked keystore is the one failure a reader may wait out: it keeps the record and its key,
// and tells the reader so, while every other failure stays "none".
TEST_F(Companion_protected_files, a_locked_keystore_makes_secrets_unavailable_until_unlocked)
{
    QString error;
    ASSERT_TRUE(write_companion_protected_secret_atomically(
        File::paired_client_credential, "secret", secret_context, root(), &error))
        << error.toStdString();

    host::set_host_keystore_locked(true);
    // Starts at none, so that unavailable can only come from the read itself.
    auto failure = Protected_profile_read_failure::none;
    EXPECT_FALSE(read_companion_protected_secret(
        File::paired_client_credential, secret_context, root(), &error, QString(), &failure));
    EXPECT_EQ(error, u"Android Keystore is locked");
    EXPECT_EQ(failure, Protected_profile_read_failure::unavailable);
    // Sealing still works, so a write while locked is not lost.
    EXPECT_TRUE(write_companion_protected_secret_atomically(
        File::paired_client_credential, "written while locked", secret_context, root(), &error))
        << error.toStdString();
    // Opening needs an unlocked keystore, so this must come before the next read. That read
    // returns the second text, which proves that the write made under the lock replaced the first
    // record.
    host::set_host_keystore_locked(false);

    EXPECT_EQ(read_companion_protected_secret(File::paired_client_credential, secret_context,
                  root(), &error, QString(), &failure),
        QByteArray("written while locked"));
    // The variable still held unavailable from the locked read, so success must reset it.
    EXPECT_EQ(failure, Protected_profile_read_failure::none);
    // A wrong context fails for good.
    EXPECT_FALSE(read_companion_protected_secret(
        File::paired_client_credential, "other context", root(), &error, QString(), &failure));
    // A failed read together with none tells the caller that waiting will not help: the record
    // cannot be opened with this context, locked or not.
    EXPECT_EQ(failure, Protected_profile_read_failure::none);
}

TEST_F(Companion_protected_files, entries_without_a_keystore_key_hold_no_secret_here)
{
    QString error;
    EXPECT_FALSE(write_companion_protected_secret_atomically(
        File::tls_identity, "identity", secret_context, root(), &error));
    EXPECT_EQ(error, u"protected secret storage is unavailable on this platform");
    // The refusal comes before the file is written, so no unsealed or half-made record stays
    // behind.
    EXPECT_FALSE(QFileInfo::exists(companion_protected_file_path(File::tls_identity, root())));

    EXPECT_FALSE(
        read_companion_protected_secret(File::tls_identity, secret_context, root(), &error));
    EXPECT_EQ(error, missing_file_text()) << "the file is read first";
    // The content is no valid envelope, yet the platform message is expected: once the file has
    // been read, the missing keystore support is reported ahead of any fault in the bytes.
    put_file(companion_protected_file_path(File::tls_identity, root()), "stored");
    EXPECT_FALSE(
        read_companion_protected_secret(File::tls_identity, secret_context, root(), &error));
    EXPECT_EQ(error, u"protected secret storage is unavailable on this platform");
}

TEST_F(Companion_protected_files, the_credential_key_outlives_its_companions)
{
    QString error;
    // Three records are written, but they share one key, named after the credential.
    for (File const file : { File::paired_client_credential, File::paired_client_capabilities,
             File::paired_client_confirmation }) {
        ASSERT_TRUE(write_companion_protected_secret_atomically(
            file, "part", secret_context, root(), &error))
            << error.toStdString();
    }
    // Capabilities and confirmation are sealed with the credential's key.
    EXPECT_EQ(read_companion_protected_secret(
                  File::paired_client_confirmation, secret_context, root(), &error),
        "part");

    // Removal of the key is requested here, but the entry does not own the key that seals it, so
    // the request takes away only the file. Deleting the shared key would make the credential,
    // still stored at this point, impossible to open.
    EXPECT_TRUE(remove_companion_protected_file(File::paired_client_confirmation, root(), &error,
        QString(), Keystore_key_on_removal::remove));
    EXPECT_TRUE(remove_companion_protected_file(File::paired_client_capabilities, root(), &error,
        QString(), Keystore_key_on_removal::remove));
    EXPECT_TRUE(key_file_exists(keystore_directory(), "paired_client_credential"));
    EXPECT_EQ(read_companion_protected_secret(
                  File::paired_client_credential, secret_context, root(), &error),
        "part");

    // With keep, the record goes and its key stays, so the next write seals with the key already
    // there. Only removing the credential itself with remove ends the key, as the second round
    // shows.
    EXPECT_TRUE(remove_companion_protected_file(
        File::paired_client_credential, root(), &error, QString(), Keystore_key_on_removal::keep));
    EXPECT_TRUE(key_file_exists(keystore_directory(), "paired_client_credential"));
    ASSERT_TRUE(write_companion_protected_secret_atomically(
        File::paired_client_credential, "again", secret_context, root(), &error));
    EXPECT_TRUE(remove_companion_protected_file(File::paired_client_credential, root(), &error,
        QString(), Keystore_key_on_removal::remove));
    EXPECT_FALSE(key_file_exists(keystore_directory(), "paired_client_credential"));
    EXPECT_FALSE(
        QFileInfo::exists(companion_protected_file_path(File::paired_client_credential, root())));
}

TEST_F(Companion_protected_files, relay_entries_use_keys_of_their_own)
{
    QString error;
    ASSERT_TRUE(write_companion_protected_secret_atomically(
        File::relay_paired_device, "device", secret_context, root(), &error));
    // This entry is sealed under its own name and does not create the credential's key, so
    // removing either one cannot make the other unreadable.
    EXPECT_TRUE(key_file_exists(keystore_directory(), "relay_paired_device"));
    EXPECT_FALSE(key_file_exists(keystore_directory(), "paired_client_credential"));
    EXPECT_TRUE(remove_companion_protected_file(
        File::relay_paired_device, root(), &error, QString(), Keystore_key_on_removal::remove));
    EXPECT_FALSE(key_file_exists(keystore_directory(), "relay_paired_device"));
}

TEST_F(Companion_protected_files, endpoint_paths)
{
    QString const directory = root() + QStringLiteral("/Sembranova/Corvantic/companion");
    EXPECT_EQ(companion_endpoint_directory_path(root()), directory);
    // The descriptor lies directly in the endpoint directory, so creating that directory prepares
    // the place for it.
    EXPECT_EQ(
        companion_endpoint_descriptor_path(root()), directory + QStringLiteral("/endpoint.json"));
    EXPECT_EQ(companion_credential_activation_root(installation, root()),
        directory + QStringLiteral("/credential_activation/") + installation);
    // A root must be absolute. A relative one gives an empty path, since it would otherwise depend
    // on the process's working directory.
    EXPECT_TRUE(companion_endpoint_directory_path(QStringLiteral("relative")).isEmpty());
    EXPECT_TRUE(companion_endpoint_descriptor_path(QStringLiteral("relative")).isEmpty());

    QString error;
    ASSERT_TRUE(ensure_companion_endpoint_directory(root(), &error)) << error.toStdString();
    // Owner-only access is part of what ensure promises, beyond the directory merely existing.
    EXPECT_EQ(file_mode(directory), 0700U);
    EXPECT_FALSE(ensure_companion_endpoint_directory(QStringLiteral("relative"), &error));
    EXPECT_EQ(error, u"the profile data location is unavailable");
}

} // namespace
} // namespace corvantic::companion
