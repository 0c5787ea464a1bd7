/*
 * Publishes, reads and removes the small JSON file that tells a companion on the same machine
 * where the desktop's loopback endpoint is and which credential to use. Writing validates the
 * fields and then replaces the file atomically. Reading checks the owner of the file and of its
 * folders, then the size, the JSON shape and the field values, and finally that the bytes are
 * exactly what writing would produce. Removal reads through the same checks and deletes the file
 * only if it still belongs to the calling instance.
 */
#include "companion/channels/loopback_endpoint_descriptor.h"

#include "companion/base/secure_bytes.h"
#include "companion/storage/companion_endpoint_paths.h"
#include "companion/storage/companion_identifier.h"
#include "companion/storage/detail/error_slot.h"
#include "companion/storage/detail/profile_files.h"
#include "companion/storage/profile_base_directory.h"
#include "companion/storage/profile_path_permissions.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvantic::companion {

namespace {

using corvantic::detail::File_descriptor;
using corvantic::detail::report_error;

constexpr qsizetype maximum_descriptor_bytes = 4'096;
constexpr qsizetype maximum_installation_name_bytes = 256;
// 32 bytes give 44 base64 characters, the last of them a `=`; without that padding 43 remain.
constexpr qsizetype credential_characters = 43;
constexpr qsizetype credential_bytes = 32;
// Far more folder levels than any data location has; the walk up never runs away.
constexpr int maximum_folder_levels = 256;

#ifdef O_PATH
// The folder handles serve only fstat and openat, for which O_PATH is enough, and it needs no read
// permission on the folder. Where it does not exist, the folders are opened for reading.
constexpr int folder_open_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folder_open_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// serialize and parse pick these names by index, so moving one here means changing both. The
// length of the array is also the exact number of members that parse accepts.
constexpr std::array member_names {
    QLatin1StringView("credential"),
    QLatin1StringView("credential_id"),
    QLatin1StringView("endpoint"),
    QLatin1StringView("installation_id"),
    QLatin1StringView("installation_name"),
    QLatin1StringView("instance_epoch"),
};

// The port has to be written out, since port() gives -1 for a URL without one. The host
// `localhost` is refused as well, although it usually leads to the same place.
bool is_valid_endpoint(QUrl const& endpoint)
{
    int const port = endpoint.port();
    return endpoint.isValid() && endpoint.scheme() == u"ws"
        && endpoint.host(QUrl::FullyDecoded) == u"127.0.0.1" && port >= 1 && port <= 65'535
        && endpoint.path(QUrl::FullyDecoded) == u"/companion" && endpoint.userInfo().isEmpty()
        && !endpoint.hasQuery() && !endpoint.hasFragment();
}

// The limit counts UTF-8 bytes and not characters: 128 two-byte letters just fit, 129 do not.
bool is_valid_installation_name(QString const& name)
{
    return !name.isEmpty() && !name.contains(QChar(u'\0'))
        && name.toUtf8().size() <= maximum_installation_name_bytes;
}

bool is_base64url_character(QChar c) noexcept
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')
        || c == u'-' || c == u'_';
}

bool is_valid_credential(QString const& credential)
{
    if (credential.size() != credential_characters)
        return false;
    // Checked before the conversion to Latin-1, which would replace characters it cannot hold.
    for (QChar const c : credential) {
        if (!is_base64url_character(c))
            return false;
    }
    Secure_bytes encoded(credential.toLatin1());
    QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(encoded.bytes(),
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals
            | QByteArray::AbortOnBase64DecodingErrors);
    // 43 characters carry 258 bits, two more than 32 bytes need, so the decoded length has to come
    // out as exactly 32. The decoded bytes are the credential itself and are wiped once that is
    // known.
    bool const valid = decoded && decoded.decoded.size() == credential_bytes;
    secure_wipe(decoded.decoded);
    return valid;
}

// Applied before writing and after parsing, so a descriptor that can be published meets the same
// rules when it is read.
bool is_valid_descriptor(Loopback_endpoint_descriptor const& descriptor)
{
    return is_valid_endpoint(descriptor.endpoint)
        && is_canonical_companion_identifier(descriptor.installation_id)
        && is_valid_installation_name(descriptor.installation_name)
        && is_canonical_companion_identifier(descriptor.instance_epoch)
        && is_canonical_companion_identifier(descriptor.credential_id)
        && is_valid_credential(descriptor.credential);
}

// Defines the canonical form: compact JSON, keys in the sorted order QJsonObject keeps, the URL
// fully encoded. The reader compares files with this output, so a change to it makes files written
// earlier unreadable.
QByteArray serialize(Loopback_endpoint_descriptor const& descriptor)
{
    QJsonObject const object {
        { member_names[0], descriptor.credential },
        { member_names[1], descriptor.credential_id },
        { member_names[2], descriptor.endpoint.toString(QUrl::FullyEncoded) },
        { member_names[3], descriptor.installation_id },
        { member_names[4], descriptor.installation_name },
        { member_names[5], descriptor.instance_epoch },
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void report_foreign_descriptor(QString* error)
{
    report_error(error, QStringLiteral("endpoint descriptor is writable outside its owner"));
}

// The descriptor carries a bearer credential: whoever else may replace the file, or any folder
// it hangs from, could point the companion at an endpoint of their choosing.
bool is_ours_alone(struct stat const& status)
{
    // Requires the effective user as owner and no write bit for group or others: a folder with
    // mode 0755 passes, one with 0775 does not.
    return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Inode numbers repeat between file systems, so the device has to match too.
bool is_same_file(struct stat const& one, struct stat const& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Walks up from the opened folder through its real parents until it meets the data location, so
// a link anywhere in the path cannot skip a folder; a folder outside the data location fails.
bool folders_up_to_base_are_ours_alone(int folder, QString const& base)
{
    struct stat base_status {};
    // stat follows links, so a data location that is itself reached through a link is compared as
    // the real folder.
    if (::stat(QFile::encodeName(base).constData(), &base_status) != 0)
        return false;
    // A duplicate, so that the walk can replace its handle at each level while the caller's stays
    // open.
    File_descriptor current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    for (int level = 0; current.is_open() && level < maximum_folder_levels; ++level) {
        struct stat status {};
        // Tested before the comparison with the data location, so that folder has to pass too. The
        // folders above it are not examined.
        if (::fstat(current.get(), &status) != 0 || !is_ours_alone(status))
            return false;
        if (is_same_file(status, base_status))
            return true;
        File_descriptor parent(::openat(current.get(), "..", folder_open_flags));
        struct stat parent_status {};
        if (!parent.is_open() || ::fstat(parent.get(), &parent_status) != 0
            || is_same_file(parent_status, status))
            return false; // the top of the tree, and the data location was not on the way
        current.reset(parent.release());
    }
    // Reached when a handle could not be duplicated or the levels ran out; both count as failure.
    return false;
}

// The descriptor's bytes, at most the record's limit, checked on the file they are read from.
std::optional<QByteArray> read_owned_descriptor(QString const& root, QString* error)
{
    Protected_profile_record_spec const spec = companion_endpoint_record_spec();
    if (!ensure_protected_profile_record_directory(spec, root, error))
        return std::nullopt;
    QString const directory = companion_endpoint_directory_path(root);
    // The file is opened relative to this handle and the walk upwards starts from it, so both
    // concern the same folder even if the path is changed in between.
    File_descriptor const folder(
        ::open(QFile::encodeName(directory).constData(), folder_open_flags));
    if (!folder.is_open()) {
        report_error(error, qt_error_string(errno));
        return std::nullopt;
    }
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, O_NONBLOCK keeps the open from waiting on
    // a FIFO of this name, and O_NOCTTY keeps a terminal from becoming the controlling one.
    File_descriptor const file(::openat(
        folder.get(), spec.file_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (!file.is_open()) {
        // Copied at once, since later calls may change errno.
        int const failure = errno;
        // A symbolic link would lead past every check below, to wherever its maker chose.
        if (failure == ELOOP)
            report_foreign_descriptor(error);
        else
            report_error(error, qt_error_string(failure));
        return std::nullopt;
    }
    // fstat looks at the file already open, not at its path, so a file put there afterwards cannot
    // pass for the one that is read.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !is_ours_alone(status)
        || !folders_up_to_base_are_ours_alone(
            folder.get(), profile_base_directory(spec.location, root))) {
        report_foreign_descriptor(error);
        return std::nullopt;
    }
    // `file` keeps the descriptor; without DontCloseHandle the QFile would close it as well.
    QFile opened;
    if (!opened.open(file.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        report_error(error, opened.errorString());
        return std::nullopt;
    }
    std::optional<QByteArray> bytes =
        corvantic::detail::read_file_at_most(opened, spec.maximum_file_bytes, error);
    // Wiped before the refusal, because even an oversized file may contain the credential.
    if (bytes && bytes->size() > spec.maximum_file_bytes) {
        secure_wipe(*bytes);
        report_error(error, QStringLiteral("profile record is too large"));
        return std::nullopt;
    }
    return bytes;
}

std::optional<Loopback_endpoint_descriptor> parse(QByteArray const& bytes, QString* error)
{
    QJsonParseError parse_error {};
    QJsonDocument const document = QJsonDocument::fromJson(bytes, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        report_error(error, QStringLiteral("endpoint descriptor is not valid JSON"));
        return std::nullopt;
    }
    QJsonObject const object = document.object();
    // The count rules out extra members and the loop missing ones, as an absent member yields an
    // undefined value that is no string.
    bool complete = object.size() == qsizetype(member_names.size());
    for (QLatin1StringView const name : member_names)
        complete = complete && object.value(name).isString();
    if (!complete) {
        report_error(error, QStringLiteral("endpoint descriptor is incomplete"));
        return std::nullopt;
    }
    // The initialisers follow the order of the struct, not that of member_names. Tolerant parsing
    // may repair a malformed URL; if that changes its text, the canonical comparison in the reader
    // refuses the file.
    Loopback_endpoint_descriptor descriptor {
        QUrl(object.value(member_names[2]).toString(), QUrl::TolerantMode),
        object.value(member_names[3]).toString(),
        object.value(member_names[4]).toString(),
        object.value(member_names[5]).toString(),
        object.value(member_names[1]).toString(),
        object.value(member_names[0]).toString(),
    };
    if (!is_valid_descriptor(descriptor)) {
        report_error(error, QStringLiteral("endpoint descriptor fields are invalid"));
        return std::nullopt;
    }
    return descriptor;
}

} // namespace

bool write_loopback_endpoint_descriptor(
    Loopback_endpoint_descriptor const& descriptor, QString const& root, QString* error)
{
    // Checked before anything on disk is touched, so a refused descriptor leaves an earlier file
    // in place.
    if (!is_valid_descriptor(descriptor)) {
        report_error(error, QStringLiteral("refused to publish an invalid loopback descriptor"));
        return false;
    }
    if (!ensure_companion_endpoint_directory(root, error))
        return false;
    Secure_bytes const bytes(serialize(descriptor));
    return write_protected_profile_record_atomically(
        companion_endpoint_record_spec(), bytes.bytes(), root, error);
}

std::optional<Loopback_endpoint_descriptor> read_loopback_endpoint_descriptor(
    QString const& root, QString* error)
{
    QString const directory = companion_endpoint_directory_path(root);
    QString const path = companion_endpoint_descriptor_path(root);
    if (directory.isEmpty() || path.isEmpty()) {
        report_error(error, QStringLiteral("the per-user endpoint data location is unavailable"));
        return std::nullopt;
    }
    std::optional<QByteArray> read = read_owned_descriptor(root, error);
    if (!read)
        return std::nullopt;
    Secure_bytes const bytes(std::move(*read));
    if (bytes.bytes().size() > maximum_descriptor_bytes) {
        report_error(error, QStringLiteral("endpoint descriptor is too large"));
        return std::nullopt;
    }
    std::optional<Loopback_endpoint_descriptor> descriptor = parse(bytes.bytes(), error);
    if (!descriptor)
        return std::nullopt;
    // Catches what parsing lets through. Extra spaces, another key order or a repeated key can
    // still give a valid descriptor, but serialising it yields different bytes.
    Secure_bytes const canonical(serialize(*descriptor));
    if (canonical.bytes() != bytes.bytes()) {
        report_error(error, QStringLiteral("endpoint descriptor is not canonical"));
        return std::nullopt;
    }
    return descriptor;
}

// True means that nothing of this instance is left: the file was gone, now belongs to another
// instance, or was removed. A file that exists but fails the reader's checks gives false and
// stays.
bool remove_owned_loopback_endpoint_descriptor(QString const& instance_epoch,
    QString const& credential_id, QString const& root, QString* error)
{
    QString const path = companion_endpoint_descriptor_path(root);
    if (path.isEmpty()) {
        report_error(error, QStringLiteral("the per-user endpoint data location is unavailable"));
        return false;
    }
    if (!QFileInfo::exists(path))
        return true;
    std::optional<Loopback_endpoint_descriptor> const descriptor =
        read_loopback_endpoint_descriptor(root, error);
    if (!descriptor)
        return false;
    // If another instance has published over the file in the meantime, its epoch or credential
    // differs. That file is kept, or the newer instance could no longer be found.
    if (descriptor->instance_epoch != instance_epoch || descriptor->credential_id != credential_id)
        return true;
    return remove_protected_profile_record(
        companion_endpoint_record_spec(), root, error, Keystore_key_on_removal::keep);
}

bool companion_path_is_owner_only(QString const& path, QString* error)
{
    return profile_path_is_owner_only(path, error);
}

} // namespace corvantic::companion
