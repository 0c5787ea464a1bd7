/*
 * Turns the list of paired desktops into JSON bytes and back. Decoding is all or nothing: the
 * first bad element ends it with a fault, and the selection is checked last because it must name
 * an element already read. Storage directories are not written as paths but as one of two words,
 * which decoding resolves against the roots it is given. Both directions therefore need the same
 * `profile_root`, or a desktop would come back with another directory.
 */
#include "mobile/src/detail/mobile_desktop_list.h"

#include "companion/protocol/protocol_basics.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>

namespace corvantic_mobile::detail {

namespace {

using namespace Qt::StringLiterals;
using Fault = Mobile_desktop_list_fault;

// Passed on in the record's spec; the decoder does not check the size itself.
constexpr std::int64_t list_file_bytes = 1'048'576;

QString carrier_name(Pairing_carrier carrier)
{
    return carrier == Pairing_carrier::relay ? u"relay"_s : u"local"_s;
}

std::optional<Pairing_carrier> carrier_of(QJsonValue const& value)
{
    // A value that is not a string equals neither word, so a missing or numeric carrier is
    // refused, as is "Local" with a capital.
    if (value == u"local"_s)
        return Pairing_carrier::local;
    if (value == u"relay"_s)
        return Pairing_carrier::relay;
    return std::nullopt;
}

std::optional<QString> text_of(QJsonValue const& value, qsizetype maximum_bytes)
{
    // `toString()` would turn a number or a missing member into an empty string, which passes the
    // text check, so the type is tested first.
    if (!value.isString())
        return std::nullopt;
    QString text = value.toString();
    if (!is_valid_desktop_text(text, maximum_bytes))
        return std::nullopt;
    return text;
}

} // namespace

corvantic::Protected_profile_record_spec mobile_desktop_list_spec(QString subdirectory)
{
    corvantic::Protected_profile_record_spec spec;
    spec.file_name = "mobile-desktops.json";
    spec.maximum_file_bytes = list_file_bytes;
    spec.location = QStandardPaths::AppLocalDataLocation;
    spec.subdirectory = std::move(subdirectory);
    return spec;
}

// Only builds the path and creates nothing. The id becomes a path component as it stands, so it
// has to be validated beforehand, as the decoder does.
QString desktop_storage_root(QString const& data_root, QString const& installation_id)
{
    return QDir(data_root).filePath(u"companion/desktops/"_s + installation_id);
}

// The limit counts encoded bytes, not characters: 256 bytes hold 128 letters of two bytes each,
// such as "é".
bool is_valid_desktop_text(QString const& text, qsizetype maximum_bytes)
{
    // A lone surrogate has no UTF-8 form: it would not read back as written.
    return text.isValidUtf16() && !text.contains(QChar(u'\0'))
        && text.toUtf8().size() <= maximum_bytes;
}

corvantic::Result<Mobile_desktop_list, Fault> decode_mobile_desktop_list(
    QByteArray const& bytes, QString const& profile_root, QString const& data_root)
{
    QJsonParseError parse_error;
    QJsonDocument const document = QJsonDocument::fromJson(bytes, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject())
        return Fault::invalid_list;
    QJsonObject const root = document.object();
    QJsonValue const version = root.value(u"version"_s);
    QJsonValue const selected = root.value(u"selected_installation_id"_s);
    // JSON numbers are read as doubles, so 1 and 1.0 both pass while the string "1" does not. The
    // selection must be present even when nothing is selected; it is then an empty string.
    if (!version.isDouble() || version.toDouble() != 1.0 || !root.value(u"desktops"_s).isArray()
        || !selected.isString())
        return Fault::invalid_list;

    Mobile_desktop_list list;
    QSet<QString> ids;
    bool original_seen = false;
    for (QJsonValue const& element : root.value(u"desktops"_s).toArray()) {
        if (!element.isObject())
            return Fault::invalid_list;
        QJsonObject const object = element.toObject();
        Mobile_paired_desktop desktop;
        desktop.installation_id = object.value(u"installation_id"_s).toString();
        // Ids must be unique because the selection and the storage directory are both found by id.
        if (!corvantic::companion::is_canonical_identity(desktop.installation_id)
            || ids.contains(desktop.installation_id))
            return Fault::invalid_list;
        ids.insert(desktop.installation_id);
        std::optional<QString> display_name =
            text_of(object.value(u"display_name"_s), display_name_bytes);
        if (!display_name)
            return Fault::invalid_list;
        desktop.display_name = std::move(*display_name);
        QJsonValue const profile_name = object.value(u"profile_name"_s);
        // Only a missing member is tolerated and leaves the default name. A null is present but no
        // string, so it makes the whole list invalid.
        if (!profile_name.isUndefined()) {
            std::optional<QString> text = text_of(profile_name, profile_name_bytes);
            if (!text)
                return Fault::invalid_list;
            desktop.profile_name = std::move(*text);
        }
        QJsonValue const confirmed = object.value(u"confirmed"_s);
        if (!confirmed.isBool())
            return Fault::invalid_list;
        desktop.confirmed = confirmed.toBool();
        QJsonValue const storage_root = object.value(u"storage_root"_s);
        // At most one desktop may use the profile root; two would share one directory.
        if (storage_root == u"original"_s) {
            if (original_seen)
                return Fault::invalid_list;
            original_seen = true;
            desktop.storage_root = profile_root;
        } else if (storage_root == u"desktop"_s) {
            desktop.storage_root = desktop_storage_root(data_root, desktop.installation_id);
        } else {
            return Fault::invalid_list;
        }
        std::optional<Pairing_carrier> const carrier = carrier_of(object.value(u"carrier"_s));
        if (!carrier)
            return Fault::invalid_list;
        desktop.carrier = *carrier;
        // Last use of `desktop` in this pass, as the move leaves its strings unspecified.
        list.desktops.append(std::move(desktop));
    }

    list.selected_installation_id = selected.toString();
    // An empty selection means none and needs no match.
    if (!list.selected_installation_id.isEmpty()) {
        auto const named = std::find_if(list.desktops.cbegin(), list.desktops.cend(),
            [&list](Mobile_paired_desktop const& desktop) {
                return desktop.installation_id == list.selected_installation_id;
            });
        // An unconfirmed desktop may be listed but not selected. This has its own fault, so a
        // caller can tell a bad selection from a list that cannot be read.
        if (named == list.desktops.cend() || !named->confirmed)
            return Fault::invalid_selection;
    }
    return list;
}

// Checks nothing: a duplicate id, an overlong name or a selection of an unconfirmed desktop is
// written as given and then refused by the decoder.
QByteArray encode_mobile_desktop_list(Mobile_desktop_list const& list, QString const& profile_root)
{
    QJsonArray desktops;
    for (Mobile_paired_desktop const& desktop : list.desktops) {
        // Any root other than `profile_root` is written as "desktop" and its actual path is
        // dropped, so it reads back as the directory derived from the id. A desktop stored
        // elsewhere would not survive the round trip.
        desktops.append(QJsonObject {
            { u"carrier"_s, carrier_name(desktop.carrier) },
            { u"confirmed"_s, desktop.confirmed },
            { u"display_name"_s, desktop.display_name },
            { u"installation_id"_s, desktop.installation_id },
            { u"profile_name"_s, desktop.profile_name },
            { u"storage_root"_s,
                desktop.storage_root == profile_root ? u"original"_s : u"desktop"_s },
        });
    }
    // The version written here has to stay the one the decoder accepts.
    QJsonObject const document {
        { u"desktops"_s, desktops },
        { u"selected_installation_id"_s, list.selected_installation_id },
        { u"version"_s, 1 },
    };
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

} // namespace corvantic_mobile::detail
