/*
 * Checks how the endpoint descriptor is written, read back and removed under a profile root on
 * disk. Tests either call the writer or plant raw bytes with put_file, then turn the reader's
 * outcome into one string through read_failure, so an assertion names the exact refusal and not
 * merely that one happened. The constants, valid_descriptor and valid_bytes describe one and the
 * same descriptor, and most cases change a single aspect of it. Permission and link tests alter
 * the folders and so put each change back before trying the next.
 */
#include "companion/channels/loopback_endpoint_descriptor.h"
#include "companion/storage/companion_endpoint_paths.h"
#include "companion/tests/storage/storage_test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace corvantic::companion {
namespace {

using testing::file_bytes;
using testing::file_mode;
using testing::missing_file_text;
using testing::put_file;
using testing::Storage_test;

// These values also appear as literals inside valid_bytes, so a change here needs the same change
// there. The letters in the identifier matter: the uppercase case depends on toUpper() producing a
// different string.
QString const installation = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
QString const epoch = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");
QString const credential_id = QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da");
// The length is 43 characters, which the field rules require exactly: the cases below shorten it
// to 42, lengthen it to 44 and swap the character at index 3.
QString const credential = QStringLiteral("AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3");

// Returns a fresh copy each time, so a test can spoil one field without affecting the next. The
// values are matched to members by position, so the order here must follow the order of
// declaration in the struct.
Loopback_endpoint_descriptor valid_descriptor()
{
    return { QUrl(QStringLiteral("ws://127.0.0.1:48123/companion")), installation,
        QStringLiteral("Work laptop"), epoch, credential_id, credential };
}

// Spelled out by hand instead of being built with QJsonDocument, so that a change in the stored
// format shows up as a failure. Members are in sorted key order with no whitespace and no trailing
// newline.
QByteArray const valid_bytes = "{\"credential\":\"AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3\","
                               "\"credential_id\":\"16fd2706-8baf-433b-82eb-8c7fada847da\","
                               "\"endpoint\":\"ws://127.0.0.1:48123/companion\","
                               "\"installation_id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\","
                               "\"installation_name\":\"Work laptop\","
                               "\"instance_epoch\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\"}";

// The canonical bytes of a descriptor with one change to its members.
QByteArray canonical_with(std::function<void(QJsonObject&)> const& change)
{
    // QJsonObject keeps its keys sorted and the compact form adds no whitespace, so whatever the
    // change does, the result has canonical JSON layout. A refusal of these bytes therefore comes
    // from the members themselves and not from their formatting.
    QJsonObject object = QJsonDocument::fromJson(valid_bytes).object();
    change(object);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

class Loopback_endpoint_descriptor_file : public Storage_test {
protected:
    [[nodiscard]] QString path() const { return companion_endpoint_descriptor_path(root()); }
    [[nodiscard]] QString directory() const { return companion_endpoint_directory_path(root()); }

    // The reader's message for a file holding `bytes`, or "read".
    QString read_failure(QByteArray const& bytes)
    {
        // Tests call this without writing a descriptor first, so put_file has to leave a file and
        // folders that pass the reader's owner checks; otherwise the messages about content would
        // never be reached.
        put_file(path(), bytes);
        return read_failure();
    }

    QString read_failure()
    {
        QString error;
        // The message is returned only on failure. A reader that failed without setting it would
        // give an empty string, which still differs from "read" and so cannot pass for success.
        return read_loopback_endpoint_descriptor(root(), &error) ? QStringLiteral("read") : error;
    }
};

TEST_F(Loopback_endpoint_descriptor_file, writes_the_canonical_form_and_reads_it_back)
{
    QString error;
    ASSERT_TRUE(write_loopback_endpoint_descriptor(valid_descriptor(), root(), &error))
        << error.toStdString();
    // Compared with the literal bytes before reading back, because a round trip alone would also
    // succeed if writer and reader shared the same wrong format.
    EXPECT_EQ(file_bytes(path()), valid_bytes);
    EXPECT_EQ(file_mode(path()), 0600U);
    EXPECT_EQ(file_mode(directory()), 0700U);

    std::optional<Loopback_endpoint_descriptor> const read =
        read_loopback_endpoint_descriptor(root(), &error);
    ASSERT_TRUE(read.has_value()) << error.toStdString();
    EXPECT_EQ(*read, valid_descriptor());

    // Names with characters the writer escapes survive the round trip too.
    Loopback_endpoint_descriptor escaped = valid_descriptor();
    // Covers a non-ASCII letter, quotes, a backslash, a tab, a slash and a control character in
    // one name. The reader demands the writer's exact spelling of each, so a mismatch in escaping
    // would make the descriptor unreadable.
    escaped.installation_name = QStringLiteral("Büro \"main\" \\ tab\t/") + QChar(0x1f);
    ASSERT_TRUE(write_loopback_endpoint_descriptor(escaped, root(), &error)) << error.toStdString();
    // Compares an optional with a plain value: an empty optional is unequal to it, so a failed
    // read fails here too and prints its message.
    EXPECT_EQ(read_loopback_endpoint_descriptor(root(), &error), escaped) << error.toStdString();
}

TEST_F(Loopback_endpoint_descriptor_file, accepts_only_the_canonical_bytes)
{
    QByteArray with_space = valid_bytes;
    with_space.replace("\"endpoint\":", "\"endpoint\": ");
    QByteArray reordered = valid_bytes;
    // Moves the first member to the end in two steps: this one drops it after the opening brace,
    // the next puts it before the closing one. The object parsed from the result is the same; only
    // the order in the file differs.
    reordered.replace("{\"credential\":\"AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3\",", "{");
    reordered.replace("}", ",\"credential\":\"AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3\"}");
    QByteArray escaped_slash = valid_bytes;
    escaped_slash.replace("ws://127.0.0.1", "ws:\\/\\/127.0.0.1");
    QByteArray unicode_escape = valid_bytes;
    unicode_escape.replace("Work laptop", "Work\\u0020laptop");
    QByteArray port_with_zero = valid_bytes;
    // Sorting and compacting the JSON again would leave this string and the uppercase scheme below
    // as they are. To refuse them as not canonical, the reader has to compare against the endpoint
    // as spelled after parsing, where the port is 48123 and the scheme is lowercase.
    port_with_zero.replace(":48123", ":048123");
    QByteArray upper_scheme = valid_bytes;
    upper_scheme.replace("ws://", "WS://");

    for (QByteArray const& bytes : { with_space, valid_bytes + '\n', ' ' + valid_bytes, reordered,
             escaped_slash, unicode_escape, port_with_zero, upper_scheme }) {
        EXPECT_EQ(read_failure(bytes), u"endpoint descriptor is not canonical") << bytes.data();
    }
    // The control case: the unchanged bytes, planted the same way, are read, so the refusals above
    // are due to the variations alone.
    EXPECT_EQ(read_failure(valid_bytes), u"read");
}

TEST_F(Loopback_endpoint_descriptor_file, field_rules_hold_for_writer_and_reader)
{
    // One broken field rule: the change is applied to a fresh valid descriptor, and the name only
    // labels a failing assertion.
    struct Case {
        char const* name;
        std::function<void(Loopback_endpoint_descriptor&)> change;
    };
    // Builds a change that replaces the whole endpoint. The inner lambda keeps just the pointer,
    // which is sound because the callers pass string literals.
    auto endpoint = [](char const* text) {
        return
            [text](Loopback_endpoint_descriptor& d) { d.endpoint = QUrl(QString::fromUtf8(text)); };
    };
    // Each entry breaks a rule that the writer and the reader must both enforce. The near misses
    // are deliberate: an address one off from the loopback one, a path with an extra slash, and a
    // bare question mark, which QUrl keeps as an empty but present query.
    Case const cases[] = {
        { "host name", endpoint("ws://localhost:48123/companion") },
        { "other address", endpoint("ws://127.0.0.2:48123/companion") },
        { "IPv6 loopback", endpoint("ws://[::1]:48123/companion") },
        { "scheme wss", endpoint("wss://127.0.0.1:48123/companion") },
        { "port 0", endpoint("ws://127.0.0.1:0/companion") },
        { "no port", endpoint("ws://127.0.0.1/companion") },
        { "path with a slash", endpoint("ws://127.0.0.1:48123/companion/") },
        { "other path", endpoint("ws://127.0.0.1:48123/pair") },
        { "query", endpoint("ws://127.0.0.1:48123/companion?a=1") },
        { "empty query", endpoint("ws://127.0.0.1:48123/companion?") },
        { "fragment", endpoint("ws://127.0.0.1:48123/companion#part") },
        { "user information", endpoint("ws://user@127.0.0.1:48123/companion") },
        { "installation in uppercase",
            [](auto& d) { d.installation_id = installation.toUpper(); } },
        { "epoch with braces", [](auto& d) { d.instance_epoch = u'{' + epoch + u'}'; } },
        { "null credential id",
            [](auto& d) {
                d.credential_id = QStringLiteral("00000000-0000-0000-0000-000000000000");
            } },
        { "empty name", [](auto& d) { d.installation_name.clear(); } },
        { "name of 257 bytes",
            [](auto& d) { d.installation_name = QString(128, QChar(0xe9)) + u'x'; } },
        { "name with a zero",
            [](auto& d) { d.installation_name = QStringLiteral("a") + QChar(u'\0'); } },
        { "standard base64 plus", [](auto& d) { d.credential[3] = u'+'; } },
        { "standard base64 slash", [](auto& d) { d.credential[3] = u'/'; } },
        { "padded credential", [](auto& d) { d.credential += u'='; } },
        { "42 characters", [](auto& d) { d.credential.chop(1); } },
        { "44 characters", [](auto& d) { d.credential += u'A'; } },
    };
    for (Case const& c : cases) {
        // The same broken descriptor is tried twice: through the writer, which must refuse it, and
        // then as a file, since the reader cannot assume that the writer produced what it finds.
        Loopback_endpoint_descriptor descriptor = valid_descriptor();
        c.change(descriptor);
        QString error;
        EXPECT_FALSE(write_loopback_endpoint_descriptor(descriptor, root(), &error)) << c.name;
        EXPECT_EQ(error, u"refused to publish an invalid loopback descriptor") << c.name;

        // The writer will not produce these bytes, so they are assembled here. All six members are
        // copied, whichever one the case changed, and the canonical layout lets the reader get as
        // far as its field rules.
        QByteArray const bytes = canonical_with([&](QJsonObject& object) {
            object[QStringLiteral("endpoint")] = descriptor.endpoint.toString(QUrl::FullyEncoded);
            object[QStringLiteral("installation_id")] = descriptor.installation_id;
            object[QStringLiteral("installation_name")] = descriptor.installation_name;
            object[QStringLiteral("instance_epoch")] = descriptor.instance_epoch;
            object[QStringLiteral("credential_id")] = descriptor.credential_id;
            object[QStringLiteral("credential")] = descriptor.credential;
        });
        EXPECT_EQ(read_failure(bytes), u"endpoint descriptor fields are invalid") << c.name;
    }

    Loopback_endpoint_descriptor longest_name = valid_descriptor();
    // The name limit counts UTF-8 bytes, not characters. U+00E9 takes two bytes, so 128 of them
    // make 256, the longest name accepted; the case above adds one x to reach 257 and is refused.
    longest_name.installation_name = QString(128, QChar(0xe9));
    QString error;
    EXPECT_TRUE(write_loopback_endpoint_descriptor(longest_name, root(), &error))
        << error.toStdString();
    EXPECT_EQ(read_loopback_endpoint_descriptor(root(), &error), longest_name)
        << error.toStdString();
}

TEST_F(Loopback_endpoint_descriptor_file, refuses_incomplete_and_malformed_files)
{
    // The four variants are well-formed objects in canonical layout: seven members, five members,
    // six with a number where a string belongs, and six with one under the wrong name. The last
    // two show that counting members is not enough.
    QByteArray const seventh =
        canonical_with([](QJsonObject& o) { o[QStringLiteral("extra")] = QStringLiteral("x"); });
    QByteArray const fifth =
        canonical_with([](QJsonObject& o) { o.remove(QStringLiteral("credential")); });
    QByteArray const number =
        canonical_with([](QJsonObject& o) { o[QStringLiteral("instance_epoch")] = 5; });
    QByteArray const renamed = canonical_with([](QJsonObject& o) {
        o[QStringLiteral("endpoint_url")] = o.take(QStringLiteral("endpoint"));
    });
    for (QByteArray const& bytes : { seventh, fifth, number, renamed })
        EXPECT_EQ(read_failure(bytes), u"endpoint descriptor is incomplete") << bytes.data();

    // The message also covers text that parses as JSON but is not an object, such as the empty
    // array. The last entry lacks just the closing brace, as a file cut short would.
    for (QByteArray const& bytes : { QByteArray(), QByteArray("[]"), QByteArray("\"text\""),
             QByteArray("not json"), valid_bytes.chopped(1) })
        EXPECT_EQ(read_failure(bytes), u"endpoint descriptor is not valid JSON") << bytes.data();
}

TEST_F(Loopback_endpoint_descriptor_file, reads_at_most_four_kilobytes)
{
    // Spaces are never valid JSON, so the message shows which check came first. 4,096 bytes pass
    // the size limit and fail in the parser; 4,097 meet the descriptor's own limit; from 4,098 the
    // refusal is worded for a profile record instead.
    EXPECT_EQ(read_failure(QByteArray(4'096, ' ')), u"endpoint descriptor is not valid JSON");
    EXPECT_EQ(read_failure(QByteArray(4'097, ' ')), u"endpoint descriptor is too large");
    EXPECT_EQ(read_failure(QByteArray(4'098, ' ')), u"profile record is too large");
}

TEST_F(Loopback_endpoint_descriptor_file, reports_a_missing_file_or_location)
{
    // Nothing has been written yet, so the reader passes on the missing-file message. A relative
    // location is a different failure, reported before any file matters, and there even removal
    // returns false.
    EXPECT_EQ(read_failure(), missing_file_text());
    QString error;
    EXPECT_FALSE(read_loopback_endpoint_descriptor(QStringLiteral("relative"), &error));
    EXPECT_EQ(error, u"the per-user endpoint data location is unavailable");
    EXPECT_FALSE(remove_owned_loopback_endpoint_descriptor(
        epoch, credential_id, QStringLiteral("relative"), &error));
    EXPECT_EQ(error, u"the per-user endpoint data location is unavailable");
}

TEST_F(Loopback_endpoint_descriptor_file, refuses_a_descriptor_others_can_write)
{
    QString error;
    ASSERT_TRUE(write_loopback_endpoint_descriptor(valid_descriptor(), root(), &error));
    QFile::Permissions const owner_file = QFile::ReadOwner | QFile::WriteOwner;
    QFile::Permissions const owner_directory = owner_file | QFile::ExeOwner;

    // Group and other are tried separately, so a check that looked at only one of the two bits
    // would fail. For the file the modes are 0620 and 0602.
    for (QFile::Permissions const extra :
        { QFile::Permissions(QFile::WriteGroup), QFile::Permissions(QFile::WriteOther) }) {
        ASSERT_TRUE(QFile::setPermissions(path(), owner_file | extra));
        EXPECT_EQ(read_failure(), u"endpoint descriptor is writable outside its owner");
        // Removal applies the same check as reading: although the identifiers match, a file that
        // others could have changed is not deleted.
        EXPECT_FALSE(
            remove_owned_loopback_endpoint_descriptor(epoch, credential_id, root(), &error));
        EXPECT_TRUE(QFileInfo::exists(path()));
        // Restored before the folder is loosened, so that the next refusal can only come from the
        // folder.
        ASSERT_TRUE(QFile::setPermissions(path(), owner_file));

        // Changing entries in a folder takes the execute bit as well as the write bit, so both are
        // granted: 0731 for group write and 0713 for other write. The file itself is owner-only at
        // this point.
        ASSERT_TRUE(QFile::setPermissions(
            directory(), owner_directory | extra | QFile::ExeGroup | QFile::ExeOther));
        EXPECT_EQ(read_failure(), u"endpoint descriptor is writable outside its owner");
        ASSERT_TRUE(QFile::setPermissions(directory(), owner_directory));
    }

    // Reading is not writing: a descriptor others may only read is still the owner's.
    ASSERT_TRUE(QFile::setPermissions(path(), owner_file | QFile::ReadGroup | QFile::ReadOther));
    EXPECT_EQ(read_failure(), u"read");
    // The writer puts it back to owner-only.
    ASSERT_TRUE(write_loopback_endpoint_descriptor(valid_descriptor(), root(), &error));
    EXPECT_EQ(file_mode(path()), 0600U);
    EXPECT_TRUE(companion_path_is_owner_only(path(), &error));
}

TEST_F(Loopback_endpoint_descriptor_file, every_folder_up_to_the_data_location_must_be_the_owners)
{
    QString error;
    ASSERT_TRUE(write_loopback_endpoint_descriptor(valid_descriptor(), root(), &error));
    QFile::Permissions const owner_directory =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    // Runs from the descriptor's own folder up to the root. Whoever can write to one of these can
    // rename the folder below it and put another in its place, so tight permissions on the
    // innermost folder alone are not enough.
    QStringList const folders { directory(), root() + QStringLiteral("/Sembranova/Corvantic"),
        root() + QStringLiteral("/Sembranova"), root() };
    bool const is_root = ::geteuid() == 0;
    for (QString const& folder : folders) {
        SCOPED_TRACE(folder.toStdString());
        for (QFile::Permissions const extra :
            { QFile::Permissions(QFile::WriteGroup), QFile::Permissions(QFile::WriteOther) }) {
            ASSERT_TRUE(QFile::setPermissions(
                folder, owner_directory | extra | QFile::ExeGroup | QFile::ExeOther));
            EXPECT_EQ(read_failure(), u"endpoint descriptor is writable outside its owner");
        }
        // Others may look into the folders, as long as they cannot change them.
        ASSERT_TRUE(QFile::setPermissions(folder,
            owner_directory | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                | QFile::ExeOther));
        EXPECT_EQ(read_failure(), u"read");
        // Back to 0700 before the ownership check and the next folder, so that one cause is tested
        // at a time.
        ASSERT_TRUE(QFile::setPermissions(folder, owner_directory));

        // Only root can hand a folder to another user.
        if (is_root) {
            QByteArray const native = QFile::encodeName(folder);
            // The mode stays at 0700 here, so only the owner can be the reason for refusal.
            // Ownership is handed back straight afterwards, or the remaining folders would be
            // refused because of this one.
            ASSERT_EQ(::chown(native.constData(), 65'534, 65'534), 0);
            EXPECT_EQ(read_failure(), u"endpoint descriptor is writable outside its owner");
            ASSERT_EQ(::chown(native.constData(), ::geteuid(), ::getegid()), 0);
        }
    }
    // Above the data location nothing is checked: the temporary folder holds the profile.
    EXPECT_EQ(read_failure(), u"read");

    // The same for the file itself, with the folders back in order. This comes last, so its owner
    // is not restored.
    if (is_root) {
        QByteArray const native = QFile::encodeName(path());
        ASSERT_EQ(::chown(native.constData(), 65'534, 65'534), 0);
        EXPECT_EQ(read_failure(), u"endpoint descriptor is writable outside its owner");
        EXPECT_FALSE(
            remove_owned_loopback_endpoint_descriptor(epoch, credential_id, root(), &error));
        EXPECT_TRUE(QFileInfo::exists(path()));
    } else {
        // Placed at the end so that the permission checks above have already run for an ordinary
        // user; if one of them failed, the test still counts as failed and not as skipped.
        GTEST_SKIP() << "files of another user need root";
    }
}

TEST_F(Loopback_endpoint_descriptor_file, refuses_a_link_in_place_of_the_file)
{
    // Even a link to a sound descriptor of the same owner in the same folder: the file the
    // reader checks and the file it reads must be the one at the descriptor's path.
    QString const target = directory() + QStringLiteral("/elsewhere.json");
    put_file(target, valid_bytes);
    // Gives the target owner-only permissions, so the link is the only thing left to object to.
    ASSERT_TRUE(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(QFile::link(target, path()));
    EXPECT_EQ(read_failure(), u"endpoint descriptor is writable outside its owner");
    QString error;
    EXPECT_FALSE(remove_owned_loopback_endpoint_descriptor(epoch, credential_id, root(), &error));
    EXPECT_EQ(error, u"endpoint descriptor is writable outside its owner");
    // Refusing to remove must leave the link itself in place as well.
    EXPECT_TRUE(QFileInfo(path()).isSymLink());
}

TEST_F(Loopback_endpoint_descriptor_file, folders_are_checked_where_they_really_are)
{
    // A data location that is itself a link counts as the folder it leads to.
    QString const linked_root = temporary_path(QStringLiteral("linked-profile"));
    // The root has to exist before anything is written through the link, since creating the link
    // does not create the folder it points to.
    ASSERT_TRUE(QDir().mkpath(root()));
    ASSERT_TRUE(QFile::link(root(), linked_root));
    QString error;
    ASSERT_TRUE(write_loopback_endpoint_descriptor(valid_descriptor(), linked_root, &error))
        << error.toStdString();
    EXPECT_EQ(read_loopback_endpoint_descriptor(linked_root, &error), valid_descriptor())
        << error.toStdString();

    // A folder of the chain linked out of the data location leaves the folders above the real
    // one unchecked, so it is refused.
    QString const outside = temporary_path(QStringLiteral("outside"));
    // Moves the real folder, descriptor included, out of the root and leaves a link in its place.
    // The old path still leads to the valid file, and the moved folder is set to 0700, so neither
    // a missing file nor loose permissions explain the refusal.
    ASSERT_TRUE(QDir().rename(root() + QStringLiteral("/Sembranova"), outside));
    ASSERT_TRUE(
        QFile::setPermissions(outside, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(QFile::link(outside, root() + QStringLiteral("/Sembranova")));
    EXPECT_EQ(read_failure(), u"endpoint descriptor is writable outside its owner");
}

TEST_F(Loopback_endpoint_descriptor_file, removes_only_its_own_descriptor)
{
    QString error;
    // Success means that no descriptor of this instance is left, not that a file was deleted: a
    // missing file counts, and so does a descriptor that belongs to another instance.
    EXPECT_TRUE(remove_owned_loopback_endpoint_descriptor(epoch, credential_id, root(), &error))
        << "no file";
    ASSERT_TRUE(write_loopback_endpoint_descriptor(valid_descriptor(), root(), &error));

    QString const other = QStringLiteral("c56a4180-65aa-42ec-a945-5fd21dec0538");
    // Both identifiers must match. Each call gets one of them wrong, returns true and leaves the
    // file byte for byte as it was.
    EXPECT_TRUE(remove_owned_loopback_endpoint_descriptor(other, credential_id, root(), &error));
    EXPECT_TRUE(remove_owned_loopback_endpoint_descriptor(epoch, other, root(), &error));
    EXPECT_EQ(file_bytes(path()), valid_bytes) << "another instance's descriptor was touched";

    EXPECT_TRUE(remove_owned_loopback_endpoint_descriptor(epoch, credential_id, root(), &error))
        << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path()));

    // The identifiers inside still match, but a descriptor that the reader refuses cannot prove
    // whose it is, so removal fails with the reader's message and keeps the file.
    put_file(path(), valid_bytes + '\n');
    EXPECT_FALSE(remove_owned_loopback_endpoint_descriptor(epoch, credential_id, root(), &error));
    EXPECT_EQ(error, u"endpoint descriptor is not canonical");
    EXPECT_TRUE(QFileInfo::exists(path())) << "an invalid descriptor was removed";
}

} // namespace
} // namespace corvantic::companion
