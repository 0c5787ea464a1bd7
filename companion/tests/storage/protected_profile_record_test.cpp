/*
 * Exercises the storage of small profile files, from working out their path to reading, replacing,
 * sealing and removing them, against a temporary root and a keystore kept in a folder. Tests build
 * a record description, call the storage functions, and then inspect the disk directly for bytes,
 * permission bits and stray names. Refused requests are also checked for what they leave behind,
 * which is often no root folder at all. Helper processes stand in for writers that hit a size
 * limit or die midway, because those conditions would otherwise hit the test process itself.
 */
#include "companion/storage/keystore_secret_envelope.h"
#include "companion/storage/profile_path_permissions.h"
#include "companion/storage/profile_record.h"
#include "companion/storage/protected_profile_record.h"
#include "companion/tests/storage/storage_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvantic {
namespace {

using testing::file_bytes;
using testing::file_mode;
using testing::file_names;
using testing::Helper_process;
using testing::missing_file_text;
using testing::put_file;
using testing::Storage_test;

// The explicit length keeps the zero byte and what follows it: 21 characters, the zero and 5 more
// make 27. Built from the bare literal, the array would end at the zero.
QByteArray const record_context("corvantic.test.secret\0owner", 27);

// No magic is set here, which is what marks a record as plain: the secret functions refuse a
// description without one.
Protected_profile_record_spec plain_record(std::int64_t maximum_file_bytes = 64)
{
    Protected_profile_record_spec spec;
    spec.file_name = "record.json";
    spec.maximum_file_bytes = maximum_file_bytes;
    spec.location = QStandardPaths::AppLocalDataLocation;
    return spec;
}

Protected_profile_record_spec secret_record()
{
    // The file limit is far above the secret limit because the stored envelope is longer than the
    // secret: 1,024 bytes plus 42 of overhead make 1,066, well under 16,384.
    Protected_profile_record_spec spec = plain_record(16'384);
    spec.file_name = "secret.dpapi";
    spec.magic = "CVTST1";
    spec.maximum_secret_bytes = 1'024;
    spec.keystore_key = static_cast<std::int32_t>(
        companion::detail::Android_companion_key::paired_client_credential);
    return spec;
}

// Looks for the key's own file, so a test can tell whether a key was deleted independently of the
// record file it sealed.
bool credential_key_exists(QString const& keystore_directory)
{
    return QFile::exists(
        keystore_directory + QStringLiteral("/corvantic.companion.paired_client_credential.key"));
}

// Sets a path's modification time `seconds` away from now, without following a symbolic link.
void shift_modification_time(QString const& path, int seconds)
{
    timespec times[2] {};
    // Leaves the access time as it is; only the modification time in the second entry is changed.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = ::time(nullptr) + seconds;
    // A failed ASSERT here returns from this helper only. The calling test is marked as failed but
    // runs on.
    ASSERT_EQ(
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0)
        << path.toStdString();
}

// The names of the save temporaries beside "record.bin".
QStringList record_temporaries(QString const& directory)
{
    // Matches exactly six ASCII letters after the last dot, with case respected, so "record.bin"
    // itself is not listed.
    static QRegularExpression const pattern(QStringLiteral("^record\\.bin\\.[A-Za-z]{6}$"));
    return file_names(directory).filter(pattern);
}

class Protected_profile_record : public Storage_test { };

TEST_F(Protected_profile_record, paths_follow_location_subdirectory_and_root)
{
    Protected_profile_record_spec spec = plain_record();
    EXPECT_EQ(protected_profile_record_path(spec, root()),
        root() + QStringLiteral("/companion/record.json"));
    // The generic location is shared between applications, so two more folders come before
    // "companion". The subdirectory then goes after "companion", whatever the location.
    spec.location = QStandardPaths::GenericDataLocation;
    EXPECT_EQ(protected_profile_record_path(spec, root()),
        root() + QStringLiteral("/Sembranova/Corvantic/companion/record.json"));
    spec.subdirectory = QStringLiteral("one/two");
    EXPECT_EQ(protected_profile_record_path(spec, root()),
        root() + QStringLiteral("/Sembranova/Corvantic/companion/one/two/record.json"));

    // A root is used in its cleaned form.
    EXPECT_EQ(protected_profile_record_path(plain_record(), root() + QStringLiteral("/./x/../")),
        root() + QStringLiteral("/companion/record.json"));
    // An empty root is the platform's data location.
    EXPECT_EQ(protected_profile_record_path(plain_record(), QString()),
        data_home() + u'/' + QCoreApplication::applicationName()
            + QStringLiteral("/companion/record.json"));
}

TEST_F(Protected_profile_record, invalid_requests_and_relative_roots_have_no_path)
{
    // Each description breaks one requirement only: a null name, a limit of zero, a negative
    // limit. Path, read, write and removal must all turn it down, the last three with the same
    // text.
    Protected_profile_record_spec no_name = plain_record();
    no_name.file_name = nullptr;
    Protected_profile_record_spec no_size = plain_record(0);
    Protected_profile_record_spec negative_size = plain_record(-5);
    for (Protected_profile_record_spec const& spec : { no_name, no_size, negative_size }) {
        EXPECT_TRUE(protected_profile_record_path(spec, root()).isEmpty());
        QString error;
        EXPECT_FALSE(read_protected_profile_record(spec, root(), &error));
        EXPECT_EQ(error, u"profile record request is invalid");
        error.clear();
        EXPECT_FALSE(write_protected_profile_record_atomically(spec, "x", root(), &error));
        EXPECT_EQ(error, u"profile record request is invalid");
        error.clear();
        EXPECT_FALSE(
            remove_protected_profile_record(spec, root(), &error, Keystore_key_on_removal::keep));
        EXPECT_EQ(error, u"profile record request is invalid");
    }

    // A relative root would depend on the working directory, so it gives no path and an error of
    // its own. The last check shows that no folder was made there by the attempted read.
    EXPECT_TRUE(
        protected_profile_record_path(plain_record(), QStringLiteral("relative/root")).isEmpty());
    QString error;
    EXPECT_FALSE(
        read_protected_profile_record(plain_record(), QStringLiteral("relative/root"), &error));
    EXPECT_EQ(error, u"the profile data location is unavailable");
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("relative")));
}

TEST_F(Protected_profile_record, reads_up_to_the_size_limit)
{
    Protected_profile_record_spec const spec = plain_record(64);
    QString const path = protected_profile_record_path(spec, root());
    // The limit is inclusive: 64 bytes under a limit of 64 are returned whole, while 65 are
    // refused with an error instead of being cut short.
    put_file(path, QByteArray(64, 'a'));
    QString error;
    std::optional<QByteArray> const whole = read_protected_profile_record(spec, root(), &error);
    ASSERT_TRUE(whole.has_value()) << error.toStdString();
    EXPECT_EQ(*whole, QByteArray(64, 'a'));

    put_file(path, QByteArray(65, 'a'));
    EXPECT_FALSE(read_protected_profile_record(spec, root(), &error));
    EXPECT_EQ(error, u"profile record is too large");

    // Larger than one read chunk.
    Protected_profile_record_spec const large = plain_record(200'000);
    put_file(path, QByteArray(200'000, 'b'));
    std::optional<QByteArray> const large_whole =
        read_protected_profile_record(large, root(), &error);
    ASSERT_TRUE(large_whole.has_value()) << error.toStdString();
    EXPECT_EQ(large_whole->size(), 200'000);
}

TEST_F(Protected_profile_record, reading_a_missing_record_creates_its_directory)
{
    // Two extra levels make the read create intermediate folders as well, so the loop below can
    // check the mode of each one and not just the last.
    Protected_profile_record_spec spec = plain_record();
    spec.subdirectory = QStringLiteral("nested/level");
    QString error;
    EXPECT_FALSE(read_protected_profile_record(spec, root(), &error));
    EXPECT_EQ(error, missing_file_text());
    QString const directory = root() + QStringLiteral("/companion/nested/level");
    EXPECT_TRUE(QFileInfo(directory).isDir());
    // Every directory the profile code creates is owner-only.
    for (QString const& created : { root(), root() + QStringLiteral("/companion"),
             root() + QStringLiteral("/companion/nested"), directory })
        EXPECT_EQ(file_mode(created), 0700U) << created.toStdString();
}

TEST_F(Protected_profile_record, a_directory_that_cannot_be_created_is_reported)
{
    // A regular file already has the folder's name, so creating the folder must fail. The error
    // names the folder, not the record inside it.
    put_file(root() + QStringLiteral("/companion"), "a file where the directory belongs");
    QString error;
    EXPECT_FALSE(ensure_protected_profile_record_directory(plain_record(), root(), &error));
    EXPECT_EQ(
        error, QStringLiteral("could not create profile data directory %1/companion").arg(root()));
}

TEST_F(Protected_profile_record, writes_replace_the_file_owner_only)
{
    Protected_profile_record_spec const spec = plain_record(64);
    QString const path = protected_profile_record_path(spec, root());
    QString error;
    // Empty content is a valid plain record and still produces a file. Secrets differ: an empty
    // one is refused.
    ASSERT_TRUE(write_protected_profile_record_atomically(spec, QByteArray(), root(), &error))
        << error.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_TRUE(file_bytes(path).isEmpty());
    EXPECT_EQ(file_mode(path), 0600U);

    // A file someone made readable to others is owner-only again once rewritten.
    ASSERT_TRUE(QFile::setPermissions(path,
        QFile::Permissions(
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther)));
    ASSERT_TRUE(
        write_protected_profile_record_atomically(spec, QByteArray(64, 'z'), root(), &error))
        << error.toStdString();
    EXPECT_EQ(file_bytes(path), QByteArray(64, 'z'));
    EXPECT_EQ(file_mode(path), 0600U);
    // The record is alone in its folder, so neither of the two writes left its temporary behind.
    EXPECT_EQ(file_names(QFileInfo(path).path()), QStringList { QStringLiteral("record.json") });
}

// The size is checked before any folder is made, so even the root stays absent. A write over the
// limit counts as an invalid request, while a read of such a file reports that it is too large.
TEST_F(Protected_profile_record, an_oversized_write_touches_nothing)
{
    QString error;
    EXPECT_FALSE(write_protected_profile_record_atomically(
        plain_record(64), QByteArray(65, 'x'), root(), &error));
    EXPECT_EQ(error, u"profile record request is invalid");
    EXPECT_FALSE(QFileInfo::exists(root()));
}

TEST_F(Protected_profile_record, a_failed_write_keeps_the_previous_file)
{
    // The helper may not grow any file beyond 1,000 bytes, so its 4,000-byte write fails midway.
    QString const path = root() + QStringLiteral("/companion/record.bin");
    put_file(path, "previous content");
    Helper_process helper({ QStringLiteral("write-limited"), root(), QStringLiteral("1000"),
        QStringLiteral("4000") });
    QString const outcome = helper.finish();
    // Only the prefix is compared, because the rest of the message depends on how the write
    // failed.
    EXPECT_TRUE(outcome.startsWith(u"error: ")) << outcome.toStdString();
    // The new bytes never reached the record's own name, so the old content is whole. The listing
    // below shows that the partial temporary was cleared away as well.
    EXPECT_EQ(file_bytes(path), "previous content");
    EXPECT_EQ(file_names(QFileInfo(path).path()), QStringList { QStringLiteral("record.bin") });

    // The counterpart to the failure: 900 bytes fit under the same 1,000-byte limit and replace
    // the record. This shows that the limit caused the first failure and that the helper does
    // write to this path.
    Helper_process small_write(
        { QStringLiteral("write-limited"), root(), QStringLiteral("1000"), QStringLiteral("900") });
    EXPECT_EQ(small_write.finish(), u"written");
    EXPECT_EQ(file_bytes(path), QByteArray(900, 'n'));
}

TEST_F(Protected_profile_record, a_write_removes_only_abandoned_temporaries_of_its_own_file)
{
    Protected_profile_record_spec spec = plain_record(1'000);
    spec.file_name = "record.bin";
    QString const path = protected_profile_record_path(spec, root());
    QString const directory = QFileInfo(path).path();
    QString error;
    // The first write creates the folder that the planted files go into. The second write, further
    // down, is the one whose cleanup is tested.
    ASSERT_TRUE(write_protected_profile_record_atomically(spec, "first", root(), &error));
    // The target of both links below. Its content must survive, whatever happens to the names that
    // lead to it.
    QString const outside = temporary_path(QStringLiteral("outside"));
    put_file(outside, "another file");

    enum class Kind { file, folder, symbolic_link, hard_link, foreign_file };
    struct Case {
        char const* name;
        Kind kind;
        int age_seconds; // how long ago it was last modified
        bool removed;
    };
    // To be removed, a file needs this record's exact name plus a dot and six letters, must be a
    // regular file with one link and the same owner, and must not be recent. "AbCdE" has five
    // letters, "AbCdEfG" seven and "AbC1Ef" a digit, so they stay. A time an hour in the future
    // counts as abandoned too, so a clock that was set back does not protect a leftover for long.
    Case const cases[] = {
        { "record.bin.AbCdEf", Kind::file, 3'600, true },
        { "record.bin.FuTure", Kind::file, -3'600, true },
        { "record.bin.FrEshh", Kind::file, 0, false },
        { "record.bin.AbCdE", Kind::file, 3'600, false },
        { "record.bin.AbCdEfG", Kind::file, 3'600, false },
        { "record.bin.AbC1Ef", Kind::file, 3'600, false },
        { "record.bin.AbC_Ef", Kind::file, 3'600, false },
        { "record.binxAbCdEf", Kind::file, 3'600, false },
        { "Record.bin.AbCdEf", Kind::file, 3'600, false },
        { "other.bin.AbCdEf", Kind::file, 3'600, false },
        { "record.bin.DirEct", Kind::folder, 3'600, false },
        { "record.bin.SymLnk", Kind::symbolic_link, 3'600, false },
        { "record.bin.HrdLnk", Kind::hard_link, 3'600, false },
        { "record.bin.NotOur", Kind::foreign_file, 3'600, false },
    };
    bool const is_root = ::geteuid() == 0;
    for (Case const& c : cases) {
        QString const name = directory + u'/' + QLatin1StringView(c.name);
        switch (c.kind) {
        case Kind::file:
        case Kind::foreign_file:
            put_file(name, "left over");
            break;
        case Kind::folder:
            ASSERT_TRUE(QDir().mkdir(name));
            break;
        case Kind::symbolic_link:
            ASSERT_TRUE(QFile::link(outside, name));
            break;
        case Kind::hard_link:
            ASSERT_EQ(
                ::link(QFile::encodeName(outside).constData(), QFile::encodeName(name).constData()),
                0);
            break;
        }
        // Without root the file cannot be given away and stays an ordinary, removable leftover,
        // which is why the check below passes over this case.
        if (c.kind == Kind::foreign_file && is_root) {
            ASSERT_EQ(::chown(QFile::encodeName(name).constData(), 65'534, 65'534), 0);
        }
        // The sign turns an age into an offset from now: 3,600 becomes an hour ago, and -3,600
        // becomes an hour ahead.
        shift_modification_time(name, -c.age_seconds);
    }
    // The link target is aged too. Otherwise a cleanup that wrongly looked through the symbolic
    // link would see a fresh file and spare it, and the test would pass by accident.
    shift_modification_time(outside, -3'600);

    ASSERT_TRUE(write_protected_profile_record_atomically(spec, "second", root(), &error))
        << error.toStdString();
    for (Case const& c : cases) {
        // exists() follows links, so it would report a link as gone if its target had been
        // deleted. isSymLink() looks at the name itself.
        bool const kept = QFileInfo(directory + u'/' + QLatin1StringView(c.name)).exists()
            || QFileInfo(directory + u'/' + QLatin1StringView(c.name)).isSymLink();
        if (c.kind == Kind::foreign_file && !is_root)
            continue; // only root can hand a file to another user
        EXPECT_EQ(!kept, c.removed) << c.name;
    }
    EXPECT_EQ(file_bytes(path), "second");
    EXPECT_EQ(file_bytes(outside), "another file");
}

TEST_F(Protected_profile_record, a_writer_killed_inside_its_write_leaves_no_leftover)
{
    // Unnamed temporaries behave alike on tmpfs and on disk file systems, but only where the
    // file system has them: try the temporary folder and one beside the test on disk.
    QTemporaryDir const on_disk(
        QCoreApplication::applicationDirPath() + QStringLiteral("/killed-writer-XXXXXX"));
    ASSERT_TRUE(on_disk.isValid());
    // 16 << 20 is 16,777,216 bytes, within the 64 << 20 limit set on the next line.
    qint64 const size = 16 << 20;
    Protected_profile_record_spec spec = plain_record(64 << 20);
    spec.file_name = "record.bin";
    for (QString const& profile : { root(), on_disk.filePath(QStringLiteral("profile")) }) {
        for (QString const& stage : { QStringLiteral("syncing"), QStringLiteral("committing") }) {
            SCOPED_TRACE((stage + u' ' + profile).toStdString());
            QString const path = protected_profile_record_path(spec, profile);
            QString const directory = QFileInfo(path).path();
            QString error;
            // Each writer uses its own letter, so the content tells whose write is in place: 'o'
            // for this first one, 'n' for the helper, 'c' for a write made while the helper is
            // stopped, 'd' for the one after its death.
            ASSERT_TRUE(write_protected_profile_record_atomically(
                spec, QByteArray(size, 'o'), profile, &error))
                << error.toStdString();

            Helper_process writer(
                { QStringLiteral("write-stopped"), profile, stage, QString::number(size) });
            QString const line = writer.read_line();
            // Skipping ends the whole test, not just this stage, since the remaining stages need
            // the same trapping of system calls.
            if (line == u"error: could not stop the write")
                GTEST_SKIP() << "system calls cannot be trapped here";
            ASSERT_EQ(line, u"stopped");
            // Kept as a snapshot, so that the later comparison shows whether the write made in
            // between removed or added a name.
            QStringList const temporaries = record_temporaries(directory);
            if (stage == u"committing") {
                // Between the temporary getting its name and the rename over the target.
                ASSERT_EQ(temporaries.size(), 1) << temporaries.join(u' ').toStdString();
                EXPECT_EQ(file_bytes(directory + u'/' + temporaries[0]), QByteArray(size, 'n'));
            }
            // While syncing there may be no name at all, if the file system offers unnamed
            // temporaries, or one if it does not. In both stages the record still holds the old
            // bytes, as the rename has not happened.
            EXPECT_LE(temporaries.size(), 1);
            EXPECT_EQ(file_bytes(path), QByteArray(size, 'o'));

            // Long untouched, but the live writer still holds it.
            for (QString const& name : temporaries)
                shift_modification_time(directory + u'/' + name, -3'600);
            ASSERT_TRUE(write_protected_profile_record_atomically(
                spec, QByteArray(1'000, 'c'), profile, &error))
                << error.toStdString();
            EXPECT_EQ(record_temporaries(directory), temporaries)
                << "a temporary of a live writer was removed";

            // The helper dies before its rename, so the record keeps the 'c' bytes written in the
            // meantime.
            writer.kill();
            EXPECT_EQ(file_bytes(path), QByteArray(1'000, 'c'));
            ASSERT_TRUE(write_protected_profile_record_atomically(
                spec, QByteArray(size, 'd'), profile, &error))
                << error.toStdString();
            // With its holder dead, the aged temporary that the previous write had to spare is now
            // removed, leaving just the record.
            EXPECT_EQ(file_names(directory), QStringList { QStringLiteral("record.bin") });
            EXPECT_EQ(file_bytes(path), QByteArray(size, 'd'));
        }
    }
}

TEST_F(Protected_profile_record, secrets_round_trip_sealed_to_their_context)
{
    Protected_profile_record_spec const spec = secret_record();
    QString error;
    ASSERT_TRUE(write_protected_profile_secret_atomically(
        spec, "pairing secret", record_context, root(), &error))
        << error.toStdString();
    QString const path = protected_profile_record_path(spec, root());
    QByteArray const envelope = file_bytes(path);
    // The secret is 14 bytes long and sealing adds 42, so the file has 56.
    EXPECT_EQ(envelope.size(), 14 + 42);
    // The length of 7 makes the comparison include the zero byte after the six visible characters.
    EXPECT_TRUE(envelope.startsWith(QByteArray("CVAES1\0", 7)));
    EXPECT_FALSE(envelope.contains("pairing secret"));
    EXPECT_EQ(file_mode(path), 0600U);

    // Starts from a value other than the expected one, so the check for `none` proves that the
    // call set it.
    auto failure = Protected_profile_read_failure::unavailable;
    std::optional<QByteArray> const secret =
        read_protected_profile_secret(spec, record_context, root(), &error, &failure);
    ASSERT_TRUE(secret.has_value()) << error.toStdString();
    EXPECT_EQ(*secret, "pairing secret");
    EXPECT_EQ(failure, Protected_profile_read_failure::none);

    failure = Protected_profile_read_failure::unavailable;
    // This context has the same length, 27, and differs only after the zero byte, so the whole
    // context must take part in the sealing. The failure code still ends as `none`; the missing
    // value and the error text are what report the mismatch.
    EXPECT_FALSE(read_protected_profile_secret(
        spec, QByteArray("corvantic.test.secret\0other", 27), root(), &error, &failure));
    EXPECT_EQ(error, u"Android Keystore object call failed");
    EXPECT_EQ(failure, Protected_profile_read_failure::none);
}

TEST_F(Protected_profile_record, refuses_invalid_secret_requests)
{
    Protected_profile_record_spec const spec = secret_record();
    Protected_profile_record_spec plain = spec;
    plain.magic = nullptr;
    struct Case {
        char const* name;
        Protected_profile_record_spec spec;
        QByteArray secret;
        QByteArray context;
    };
    // Each case has a single defect. The last secret is 1,025 bytes, one above the limit of 1,024.
    Case const cases[] = {
        { "plain record", plain, "x", record_context },
        { "empty context", spec, "x", QByteArray() },
        { "empty secret", spec, QByteArray(), record_context },
        { "secret above its limit", spec, QByteArray(1'025, 'x'), record_context },
    };
    for (Case const& c : cases) {
        QString error;
        EXPECT_FALSE(
            write_protected_profile_secret_atomically(c.spec, c.secret, c.context, root(), &error))
            << c.name;
        EXPECT_EQ(error, u"protected secret request is invalid") << c.name;
    }
    // All four refusals came before any folder was created.
    EXPECT_FALSE(QFileInfo::exists(root()));
    QString error;
    EXPECT_FALSE(read_protected_profile_secret(plain, record_context, root(), &error));
    EXPECT_EQ(error, u"protected secret request is invalid");
    EXPECT_FALSE(read_protected_profile_secret(spec, QByteArray(), root(), &error));
    EXPECT_EQ(error, u"protected secret request is invalid");

    // A secret of exactly 1,024 bytes is accepted, so the limit is inclusive.
    EXPECT_TRUE(write_protected_profile_secret_atomically(
        spec, QByteArray(1'024, 'x'), record_context, root(), &error))
        << error.toStdString();
}

TEST_F(Protected_profile_record, a_secret_record_without_a_keystore_key_is_unavailable)
{
    Protected_profile_record_spec spec = secret_record();
    // A negative number stands for having no keystore key. The description is otherwise valid, so
    // the error is about the platform and not about the request.
    spec.keystore_key = -1;
    QString error;
    EXPECT_FALSE(
        write_protected_profile_secret_atomically(spec, "x", record_context, root(), &error));
    EXPECT_EQ(error, u"protected secret storage is unavailable on this platform");
    EXPECT_FALSE(QFileInfo::exists(root())) << "written before failing";

    // A read takes the file first: a missing one reports that instead.
    EXPECT_FALSE(read_protected_profile_secret(spec, record_context, root(), &error));
    EXPECT_EQ(error, missing_file_text());
    // With a file present the read gets past the file step and stops at the missing key. The
    // content does not matter, as it is never unsealed.
    put_file(protected_profile_record_path(spec, root()), "envelope bytes");
    EXPECT_FALSE(read_protected_profile_secret(spec, record_context, root(), &error));
    EXPECT_EQ(error, u"protected secret storage is unavailable on this platform");
}

TEST_F(Protected_profile_record, removal_deletes_the_file_and_only_its_own_key)
{
    Protected_profile_record_spec const spec = secret_record();
    QString const path = protected_profile_record_path(spec, root());
    QString error;
    // Removing a record that was never written succeeds and sets no error, so a removal can be
    // repeated.
    EXPECT_TRUE(
        remove_protected_profile_record(spec, root(), &error, Keystore_key_on_removal::remove))
        << "missing file";
    EXPECT_TRUE(error.isEmpty());

    ASSERT_TRUE(
        write_protected_profile_secret_atomically(spec, "x", record_context, root(), &error));
    ASSERT_TRUE(credential_key_exists(keystore_directory()));

    // The sharing flag outranks the caller's request to remove the key: the file goes, but the key
    // stays for the other records that use it.
    Protected_profile_record_spec shared = spec;
    shared.shares_keystore_key = true;
    EXPECT_TRUE(
        remove_protected_profile_record(shared, root(), &error, Keystore_key_on_removal::remove));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(credential_key_exists(keystore_directory())) << "a shared key was deleted";

    // The earlier removal took the file, so each round writes the record again before trying the
    // next combination.
    ASSERT_TRUE(
        write_protected_profile_secret_atomically(spec, "x", record_context, root(), &error));
    EXPECT_TRUE(
        remove_protected_profile_record(spec, root(), &error, Keystore_key_on_removal::keep));
    EXPECT_TRUE(credential_key_exists(keystore_directory())) << "a kept key was deleted";

    ASSERT_TRUE(
        write_protected_profile_secret_atomically(spec, "x", record_context, root(), &error));
    EXPECT_TRUE(
        remove_protected_profile_record(spec, root(), &error, Keystore_key_on_removal::remove));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(credential_key_exists(keystore_directory()));
}

// The key goes before the file. When deleting the key fails, the file is still there, and the
// caller can try the whole removal again.
TEST_F(Protected_profile_record, a_failed_key_removal_leaves_the_file)
{
    Protected_profile_record_spec const spec = secret_record();
    QString error;
    ASSERT_TRUE(
        write_protected_profile_secret_atomically(spec, "x", record_context, root(), &error));
    // Redirected only after the secret is written, since sealing needs a working keystore. The new
    // location is then occupied by a regular file, which makes the key deletion fail.
    host::set_host_keystore_directory(temporary_path(QStringLiteral("blocked")));
    put_file(temporary_path(QStringLiteral("blocked")), "not a folder");
    EXPECT_FALSE(
        remove_protected_profile_record(spec, root(), &error, Keystore_key_on_removal::remove));
    EXPECT_EQ(error, u"Android Keystore static call failed");
    EXPECT_TRUE(QFileInfo::exists(protected_profile_record_path(spec, root())));
}

TEST_F(Protected_profile_record, owner_only_check_and_securing)
{
    QString const path = temporary_path(QStringLiteral("checked"));
    QString error;
    EXPECT_TRUE(profile_path_is_owner_only(path, &error)) << "a missing path has no bits";
    put_file(path, "x");
    struct Case {
        QFile::Permissions permissions;
        bool owner_only;
    };
    // A single bit for the group or others is enough to fail, execute bits included, while the
    // owner may have any of the three.
    Case const cases[] = {
        { QFile::ReadOwner | QFile::WriteOwner, true },
        { QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner, true },
        { QFile::ReadOwner | QFile::ReadGroup, false },
        { QFile::ReadOwner | QFile::ExeGroup, false },
        { QFile::ReadOwner | QFile::WriteOther, false },
        { QFile::ReadOwner | QFile::ExeOther, false },
    };
    for (Case const& c : cases) {
        ASSERT_TRUE(QFile::setPermissions(path, c.permissions));
        // Cleared on each pass so that an empty text after the call means that this check, and not
        // an earlier one, reported nothing.
        error.clear();
        EXPECT_EQ(profile_path_is_owner_only(path, &error), c.owner_only)
            << std::hex << c.permissions.toInt();
        EXPECT_EQ(error.isEmpty(), c.owner_only);
        if (!c.owner_only) {
            EXPECT_EQ(error, u"path is accessible outside its owner");
        }
    }

    // The last case left the file with owner read and execute for others, 0401. Securing therefore
    // has to add a bit and drop another to reach 0600. The second argument tells a folder from a
    // file and gives 0700 instead.
    EXPECT_TRUE(secure_profile_path(path, false, &error)) << error.toStdString();
    EXPECT_EQ(file_mode(path), 0600U);
    QString const directory = temporary_path(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkdir(directory));
    EXPECT_TRUE(secure_profile_path(directory, true, &error)) << error.toStdString();
    EXPECT_EQ(file_mode(directory), 0700U);

    // A missing path passes the check above but cannot be secured, because there is nothing to set
    // permissions on.
    QString const missing = temporary_path(QStringLiteral("missing"));
    EXPECT_FALSE(secure_profile_path(missing, false, &error));
    EXPECT_EQ(
        error, QStringLiteral("could not establish owner-only permissions for %1").arg(missing));
}

TEST_F(Protected_profile_record, fixed_records_forward_to_their_descriptions)
{
    EXPECT_EQ(profile_record_path(Profile_record::account_identity_key, root()),
        root() + QStringLiteral("/Sembranova/Corvantic/companion/account_identity_key.dpapi"));
    EXPECT_EQ(profile_record_path(Profile_record::session_resume_record, root()),
        root() + QStringLiteral("/Sembranova/Corvantic/companion/session_resume_record-v1.json"));

    QString error;
    ASSERT_TRUE(
        write_profile_record_atomically(Profile_record::session_provenance, "{}", root(), &error));
    EXPECT_EQ(read_profile_record(Profile_record::session_provenance, root(), &error), "{}");

    // The account identity key record has no keystore key on this platform.
    EXPECT_FALSE(write_profile_protected_secret_atomically(
        Profile_record::account_identity_key, "k", record_context, root(), &error));
    EXPECT_EQ(error, u"protected secret storage is unavailable on this platform");

    // A value that matches no described record. The cast gets it past the compiler, as a damaged
    // or newer number might arrive.
    auto const unknown = static_cast<Profile_record>(4);
    // A marker text: these calls fail without writing to the error, so a caller has to go by the
    // return value and cannot rely on a message.
    error = QStringLiteral("untouched");
    EXPECT_TRUE(profile_record_path(unknown, root()).isEmpty());
    EXPECT_FALSE(read_profile_record(unknown, root(), &error));
    EXPECT_FALSE(write_profile_record_atomically(unknown, "x", root(), &error));
    EXPECT_FALSE(ensure_profile_record_directory(unknown, root(), &error));
    EXPECT_FALSE(read_profile_protected_secret(unknown, record_context, root(), &error));
    EXPECT_FALSE(
        write_profile_protected_secret_atomically(unknown, "x", record_context, root(), &error));
    EXPECT_EQ(error, u"untouched");
}

} // namespace
} // namespace corvantic
