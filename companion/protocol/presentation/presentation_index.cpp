/*
 * Encodes, decodes and validates the index that ties launchers to packages and packages to light
 * and dark resources. Decoding first reads the JSON into records, checking shapes and types, and
 * then runs the same validation that encoding runs before it writes. Validation follows the
 * direction of the references: resources fill a set of IDs that packages are checked against, and
 * packages fill the set for launchers. Each step returns its first error with the path of the
 * offending place.
 */
#include "companion/protocol/presentation/presentation_index.h"

#include "companion/protocol/json/detail/json_members.h"
#include "companion/protocol/json/detail/utf8_length.h"
#include "companion/protocol/json/field_path.h"
#include "companion/protocol/presentation/detail/presentation_wire.h"
#include "companion/protocol/presentation/presentation_capability.h"
#include "companion/protocol/presentation/presentation_identifiers.h"
#include "companion/protocol/presentation/presentation_resource.h"
#include "companion/protocol/usage/detail/usage_text_forms.h"

#include <QJsonArray>
#include <QSet>

#include <cstdint>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// These three bounds are applied twice: to the JSON arrays before their items are read, and to the
// record lists during validation. Raising the resource bound also affects the overflow reasoning
// in check_resources.
constexpr qsizetype maximum_resources = 128;
constexpr qsizetype maximum_packages = 64;
constexpr qsizetype maximum_launchers = 4'096;
// Counted in UTF-8 bytes, not characters, so text outside ASCII reaches the bound with fewer
// characters.
constexpr std::int64_t label_display_bytes = 1'024;
constexpr std::int64_t largest_safe_integer = 9'007'199'254'740'991; // 2^53 - 1

Protocol_error failure(Protocol_error_code code, QString const& path, QString message)
{
    return { code, path, std::move(message) };
}

QString member_path(QString const& path, QString const& name)
{
    return join_field_path(path, name);
}

// Reading and validation both build item paths here, so an item is named the same way whichever
// pass refuses it.
QString item_path(QString const& path, QString const& collection, qsizetype index)
{
    return index_field_path(join_field_path(path, collection), index);
}

// The display is a non-empty, well-formed prefix of the label, complete exactly when it is all of
// it.
bool preserves_label_truth(Presentation_package_record const& package)
{
    // The full label is not in the record, so its truth is judged by lengths alone. A 1,500-byte
    // label shown as 1,024 bytes must have label_complete false; a 12-byte label shown in full
    // must have it true. A display longer than the stated label is refused, and so is a flag that
    // disagrees with the lengths in either direction.
    std::int64_t const shown = detail::utf8_length(package.label_display);
    return !package.label_display.isEmpty() && detail::is_well_formed_text(package.label_display)
        && shown <= label_display_bytes && shown <= package.label_utf8_bytes
        && package.label_complete == (shown == package.label_utf8_bytes);
}

// Checks each resource alone, then for repeats, then against the running total. It leaves the
// accepted IDs in resource_ids, which check_packages needs, so it has to run first.
Protocol_error check_resources(Presentation_index_payload const& payload,
    Presentation_resource_limits const& limits, QString const& path, QSet<QString>& resource_ids)
{
    std::uint64_t cached_bytes = 0;
    for (qsizetype i = 0; i < payload.resources.size(); ++i) {
        Presentation_resource_descriptor const& resource = payload.resources.at(i);
        QString const place = item_path(path, u"resources"_s, i);
        if (Protocol_error error =
                validate_presentation_resource(resource, place, limits.resource_byte_bound);
            !error.ok())
            return error;
        // Tested before the insert, because a set would silently absorb the repeat and packages
        // could then refer to two descriptors by one ID.
        if (resource_ids.contains(resource.resource_id))
            return failure(Protocol_error_code::invalid_message,
                member_path(place, u"resource_id"_s),
                QStringLiteral("resource_id must not be repeated"));
        resource_ids.insert(resource.resource_id);
        // Each byte count is at most 32,768 and there are at most 128: the sum cannot wrap.
        cached_bytes += static_cast<std::uint64_t>(resource.byte_count);
        // A total equal to the bound is still accepted. With a bound of 100,000, three resources
        // of 32,768 bytes make 98,304 and pass, and a fourth brings 131,072 and fails. The error
        // names the collection, since no single resource is at fault.
        if (cached_bytes > limits.cache_byte_bound)
            return failure(Protocol_error_code::collection_limit_exceeded,
                member_path(path, u"resources"_s),
                QStringLiteral("index resources exceed the cache byte bound"));
    }
    return {};
}

// Needs the complete resource_ids set and fills package_ids for check_launchers. The loop stops at
// the first bad package, so the set is complete only on success.
Protocol_error check_packages(Presentation_index_payload const& payload, QString const& path,
    QSet<QString> const& resource_ids, QSet<QString>& package_ids)
{
    for (qsizetype j = 0; j < payload.packages.size(); ++j) {
        Presentation_package_record const& package = payload.packages.at(j);
        QString const place = item_path(path, u"packages"_s, j);
        if (!is_presentation_package_id(package.package_id))
            return failure(Protocol_error_code::field_out_of_range,
                member_path(place, u"package_id"_s),
                QStringLiteral("package_id is outside the package-ID grammar"));
        if (package_ids.contains(package.package_id))
            return failure(Protocol_error_code::invalid_message,
                member_path(place, u"package_id"_s),
                QStringLiteral("package_id must not be repeated"));
        package_ids.insert(package.package_id);
        // The error points at label_display even when the flag or the byte count is what
        // disagrees, because the three are judged together.
        if (!preserves_label_truth(package))
            return failure(Protocol_error_code::field_out_of_range,
                member_path(place, u"label_display"_s),
                QStringLiteral("label summary does not preserve its bounded truth"));
        // Both references must resolve, but they may name the same resource, and several packages
        // may share one. The error carries the package's path, as either reference can be the one
        // missing. A resource that no package uses is not an error.
        if (!resource_ids.contains(package.light_resource_id)
            || !resource_ids.contains(package.dark_resource_id))
            return failure(Protocol_error_code::invalid_message, place,
                QStringLiteral("package references a resource the index does not carry"));
    }
    return {};
}

// The last link of the chain. Its set of launcher IDs stays local because no other record refers
// to a launcher.
Protocol_error check_launchers(Presentation_index_payload const& payload, QString const& path,
    QSet<QString> const& package_ids)
{
    QSet<QString> launcher_ids;
    for (qsizetype k = 0; k < payload.launchers.size(); ++k) {
        Presentation_launcher_mapping const& launcher = payload.launchers.at(k);
        QString const place = item_path(path, u"launchers"_s, k);
        if (!detail::is_bounded_identifier(launcher.launcher_id))
            return failure(Protocol_error_code::field_out_of_range,
                member_path(place, u"launcher_id"_s),
                QStringLiteral("launcher_id is not a bounded identifier"));
        if (launcher_ids.contains(launcher.launcher_id))
            return failure(Protocol_error_code::invalid_message,
                member_path(place, u"launcher_id"_s),
                QStringLiteral("launcher_id must not be repeated"));
        launcher_ids.insert(launcher.launcher_id);
        // Several launchers may map to one package; what is refused is a package ID that
        // check_packages did not collect.
        if (!package_ids.contains(launcher.package_id))
            return failure(Protocol_error_code::invalid_message,
                member_path(place, u"package_id"_s),
                QStringLiteral("launcher references a package the index does not carry"));
    }
    return {};
}

// The member must be an array of at most `bound` items.
Protocol_error read_collection(
    QJsonObject const& object, QString const& path, QString const& name, qsizetype bound)
{
    // An absent member reads as undefined, which is not an array, so it gets the type error too.
    // In decoding, the exact-member check has already run by this point.
    QJsonValue const value = object.value(name);
    if (!value.isArray())
        return failure(Protocol_error_code::invalid_field_type, member_path(path, name),
            QStringLiteral("field must be an array"));
    if (value.toArray().size() > bound)
        return failure(Protocol_error_code::collection_limit_exceeded, member_path(path, name),
            QStringLiteral("collection exceeds %1 records").arg(bound));
    return {};
}

// Checks shape and types only; the ID grammar, the label lengths and the references wait for
// validation. The record is assigned in one step after all checks, so a refused item leaves it
// untouched.
Protocol_error read_package(
    QJsonValue const& value, QString const& place, Presentation_package_record& package)
{
    if (!value.isObject())
        return failure(Protocol_error_code::invalid_field_type, place,
            QStringLiteral("package record must be an object"));
    QJsonObject const object = value.toObject();
    if (!detail::has_exactly_members(object,
            { "package_id"_L1, "label_display"_L1, "label_complete"_L1, "label_utf8_bytes"_L1,
                "light_resource_id"_L1, "dark_resource_id"_L1 }))
        return failure(Protocol_error_code::invalid_message, place,
            QStringLiteral("package record members are not exact"));
    // Zero passes here, but validation refuses it, since a non-empty display cannot fit in a label
    // of zero bytes. The upper bound keeps the count within the integers a double holds exactly.
    std::optional<std::int64_t> const label_bytes =
        detail::whole_number(object.value("label_utf8_bytes"_L1), largest_safe_integer);
    // The optional is tested as part of this condition, which is what makes dereferencing it in
    // the assignment below valid.
    bool const types_ok = object.value("package_id"_L1).isString()
        && object.value("label_display"_L1).isString() && object.value("label_complete"_L1).isBool()
        && label_bytes && object.value("light_resource_id"_L1).isString()
        && object.value("dark_resource_id"_L1).isString();
    if (!types_ok)
        return failure(Protocol_error_code::invalid_field_type, place,
            QStringLiteral("package record member types are invalid"));
    package = { object.value("package_id"_L1).toString(),
        object.value("label_display"_L1).toString(), object.value("label_complete"_L1).toBool(),
        *label_bytes, object.value("light_resource_id"_L1).toString(),
        object.value("dark_resource_id"_L1).toString() };
    return {};
}

// Works like read_package: object, exact members, types, then a single assignment. Whether the
// package exists is not known yet, as this sees one item at a time.
Protocol_error read_launcher(
    QJsonValue const& value, QString const& place, Presentation_launcher_mapping& launcher)
{
    if (!value.isObject())
        return failure(Protocol_error_code::invalid_field_type, place,
            QStringLiteral("launcher mapping must be an object"));
    QJsonObject const object = value.toObject();
    if (!detail::has_exactly_members(object, { "launcher_id"_L1, "package_id"_L1 }))
        return failure(Protocol_error_code::invalid_message, place,
            QStringLiteral("launcher mapping members are not exact"));
    if (!object.value("launcher_id"_L1).isString() || !object.value("package_id"_L1).isString())
        return failure(Protocol_error_code::invalid_field_type, place,
            QStringLiteral("launcher mapping member types are invalid"));
    launcher = { object.value("launcher_id"_L1).toString(),
        object.value("package_id"_L1).toString() };
    return {};
}

// Reads every item of one collection with `read_item`, in wire order.
template <typename Item, typename Reader>
Protocol_error read_items(QJsonArray const& items, QString const& path, QString const& name,
    Reader read_item, QList<Item>& out)
{
    // The reservation follows the size of the received array, so the caller must have bounded that
    // array first; read_index does so through read_collection.
    out.reserve(items.size());
    for (qsizetype i = 0; i < items.size(); ++i) {
        // A new item for each round, so nothing carries over from the one before. On a failure,
        // items already read stay in the list, and the decoder discards the whole payload.
        Item item;
        if (Protocol_error error = read_item(items.at(i), item_path(path, name, i), item);
            !error.ok())
            return error;
        out.append(std::move(item));
    }
    return {};
}

// Fills the three lists of the payload without comparing them with each other. The revision is not
// touched here; the decoder reads it separately.
Protocol_error read_index(
    QJsonObject const& object, QString const& path, Presentation_index_payload& payload)
{
    // All three arrays are checked for type and size before any item is read. An index with 65
    // packages is refused here without reading a single resource.
    for (auto const& [name, bound] : { std::pair { u"resources"_s, maximum_resources },
             std::pair { u"packages"_s, maximum_packages },
             std::pair { u"launchers"_s, maximum_launchers } }) {
        if (Protocol_error error = read_collection(object, path, name, bound); !error.ok())
            return error;
    }
    // Resources, packages and launchers are read in the order validation walks them. The converted
    // arrays are known to be arrays from the loop above; toArray() on another type would give an
    // empty one and hide the mistake.
    if (Protocol_error error = read_items(object.value("resources"_L1).toArray(), path,
            u"resources"_s, detail::read_resource_descriptor, payload.resources);
        !error.ok())
        return error;
    if (Protocol_error error = read_items(object.value("packages"_L1).toArray(), path,
            u"packages"_s, read_package, payload.packages);
        !error.ok())
        return error;
    return read_items(object.value("launchers"_L1).toArray(), path, u"launchers"_s, read_launcher,
        payload.launchers);
}

// The three writers keep list order and check nothing; the encoder calls them after validation has
// passed. The member names must match those the readers demand, because the readers refuse any
// missing or extra member.
QJsonArray write_resources(QList<Presentation_resource_descriptor> const& resources)
{
    QJsonArray array;
    for (Presentation_resource_descriptor const& resource : resources)
        array.append(detail::write_resource_descriptor(resource));
    return array;
}

QJsonArray write_packages(QList<Presentation_package_record> const& packages)
{
    QJsonArray array;
    for (Presentation_package_record const& package : packages) {
        // The byte count goes out as a JSON number, unlike the revision, which is a string;
        // read_package expects it in that form.
        array.append(QJsonObject {
            { "package_id"_L1, package.package_id },
            { "label_display"_L1, package.label_display },
            { "label_complete"_L1, package.label_complete },
            { "label_utf8_bytes"_L1, static_cast<qint64>(package.label_utf8_bytes) },
            { "light_resource_id"_L1, package.light_resource_id },
            { "dark_resource_id"_L1, package.dark_resource_id },
        });
    }
    return array;
}

// A launcher carries just its ID and that of its package, so its icons are found through the
// package and then the resource.
QJsonArray write_launchers(QList<Presentation_launcher_mapping> const& launchers)
{
    QJsonArray array;
    for (Presentation_launcher_mapping const& launcher : launchers) {
        array.append(QJsonObject {
            { "launcher_id"_L1, launcher.launcher_id },
            { "package_id"_L1, launcher.package_id },
        });
    }
    return array;
}

} // namespace

// Cheap checks come first: the revision and the three list sizes are tested before any record is
// walked. The record checks then run in a fixed order, because each needs the ID set built by the
// one before it. Callers can rely on each reference resolving within the payload once this returns
// without an error.
Protocol_error validate_presentation_index(Presentation_index_payload const& payload,
    Presentation_resource_limits const& limits, QString const& field_path)
{
    if (payload.projection_revision == 0)
        return failure(Protocol_error_code::field_out_of_range,
            member_path(field_path, u"projection_revision"_s),
            QStringLiteral("projection revision must be positive"));
    // Two bounds apply and the smaller decides. If the limits admit 40 resources, 41 are refused
    // although the fixed bound is 128; if they admit 500, the fixed bound still holds.
    if (payload.resources.size() > maximum_resources
        || payload.resources.size() > limits.admitted_resources)
        return failure(Protocol_error_code::collection_limit_exceeded,
            member_path(field_path, u"resources"_s),
            QStringLiteral("index carries more resources than admitted"));
    if (payload.packages.size() > maximum_packages)
        return failure(Protocol_error_code::collection_limit_exceeded,
            member_path(field_path, u"packages"_s),
            QStringLiteral("index carries more than %1 packages").arg(maximum_packages));
    if (payload.launchers.size() > maximum_launchers)
        return failure(Protocol_error_code::collection_limit_exceeded,
            member_path(field_path, u"launchers"_s),
            QStringLiteral("index carries more than %1 launchers").arg(maximum_launchers));
    // Starts empty and is filled by check_resources; the set for packages below works the same way
    // one step later.
    QSet<QString> resource_ids;
    if (Protocol_error error = check_resources(payload, limits, field_path, resource_ids);
        !error.ok())
        return error;
    QSet<QString> package_ids;
    if (Protocol_error error = check_packages(payload, field_path, resource_ids, package_ids);
        !error.ok())
        return error;
    return check_launchers(payload, field_path, package_ids);
}

// Returns an empty object on failure, so the caller must look at error before sending. Both the
// version and the whole payload are checked before any JSON is built.
QJsonObject encode_presentation_index_payload(
    Presentation_index_payload const& payload, int version, Protocol_error& error)
{
    QString const path = u"payload"_s;
    error = check_provider_presentation_version(version, member_path(path, u"capability"_s));
    if (error.ok())
        error = validate_presentation_index(payload, detail::presentation_encoder_limits, path);
    if (!error.ok())
        return {};
    // The revision is written as decimal text without leading zeros, the form
    // read_projection_revision demands; validation has already ruled out zero.
    return {
        { "capability"_L1, provider_presentation_capability_envelope(version) },
        { "projection_revision"_L1, QString::number(payload.projection_revision) },
        { "resources"_L1, write_resources(payload.resources) },
        { "packages"_L1, write_packages(payload.packages) },
        { "launchers"_L1, write_launchers(payload.launchers) },
    };
}

// Runs from the cheapest check to the most costly: limits, member names, capability, revision,
// collections, then validation. After the member names, each stage runs only while error is clear,
// so the first failure is kept.
std::optional<Presentation_index_payload> decode_presentation_index_payload(
    QJsonObject const& object, int negotiated_version, Presentation_resource_limits const& limits,
    Protocol_error& error, QString const& field_path)
{
    error = {};
    if (!limits.valid()) {
        error = failure(Protocol_error_code::collection_limit_exceeded, field_path,
            QStringLiteral("presentation resource limits are invalid"));
        return std::nullopt;
    }
    // Unknown members are refused as well as missing ones, so adding a member to the payload needs
    // a change on both sides.
    if (!detail::has_exactly_members(object,
            { "capability"_L1, "projection_revision"_L1, "resources"_L1, "packages"_L1,
                "launchers"_L1 })) {
        error = failure(Protocol_error_code::invalid_message, field_path,
            QStringLiteral("presentation index members are not exact"));
        return std::nullopt;
    }
    Presentation_index_payload payload;
    error = check_provider_presentation_capability(object.value("capability"_L1),
        negotiated_version, member_path(field_path, u"capability"_s));
    if (error.ok())
        error = detail::read_projection_revision(
            object, member_path(field_path, u"projection_revision"_s), payload.projection_revision);
    // A capability that does not match stops the chain before this, so collections of an
    // unsupported version are not interpreted.
    if (error.ok())
        error = read_index(object, field_path, payload);
    // Reading has settled types and the fixed sizes; this adds the caller's limits, repeated IDs,
    // label lengths and references between records. Without it, a launcher naming an absent
    // package would be returned as valid.
    if (error.ok())
        error = validate_presentation_index(payload, limits, field_path);
    if (!error.ok())
        return std::nullopt;
    return payload;
}

} // namespace corvantic::companion
