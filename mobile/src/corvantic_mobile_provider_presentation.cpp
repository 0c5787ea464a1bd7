/*
 * Keeps two generations of the desktop's provider images, a committed one that is shown and a
 * pending one that is being filled. An index comes in first and takes over whatever committed
 * images it can reuse; pending_fetches then names the rest, and each fetched image is checked
 * against the pending index before it is staged. The arrival that completes the set swaps the
 * pending generation in as a whole. Input that fails a check leaves both generations as they were.
 */
#include "mobile/src/corvantic_mobile_provider_presentation.h"

#include "companion/protocol/presentation/presentation_fetch.h"
#include "companion/protocol/presentation/presentation_index.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QSet>

#include <algorithm>
#include <utility>

namespace corvantic_mobile {

using namespace Qt::StringLiterals;
using corvantic::companion::Presentation_fetch_result;
using corvantic::companion::Presentation_index_payload;
using corvantic::companion::Presentation_resource_limits;
using corvantic::companion::Protocol_error;
using corvantic::companion::Protocol_error_code;

namespace {

// Width and height an image must have; the size in the header and the size of the decoded image
// are both held to 64 by 64.
constexpr int k_icon_pixels = 64;

// The separator keeps joined ids apart: package "a" with resource "bc" and package "ab" with
// resource "c" would otherwise both give "abc".
QString resource_key(QString const& package_id, QString const& resource_id)
{
    return package_id + QChar(u'\0') + resource_id;
}

// Writes through the pointer unchecked; the two accept methods replace a null pointer with a local
// error before anything can reach this.
void fail(Protocol_error* error, Protocol_error_code code, QString field, QString message)
{
    *error = Protocol_error { code, std::move(field), std::move(message) };
}

} // namespace

Corvantic_mobile_provider_presentation::Corvantic_mobile_provider_presentation(
    Presentation_resource_limits limits)
    : m_limits(limits)
{
}

int Corvantic_mobile_provider_presentation::accept_index(
    QJsonObject const& payload, int capability_version, Protocol_error* error)
{
    Protocol_error ignored;
    if (!error)
        error = &ignored;
    std::optional<Presentation_index_payload> index =
        corvantic::companion::decode_presentation_index_payload(
            payload, capability_version, m_limits, *error, u"event.payload"_s);
    if (!index)
        return 0;
    // An equal revision counts as old too. With revision 5 committed and 7 pending, 6 and 7 are
    // ignored and 8 replaces the pending index.
    if (index->projection_revision <= m_committed.projection_revision
        || (m_pending && index->projection_revision <= m_pending->index.projection_revision)) {
        *error = {};
        return 1;
    }
    // Ownership is worked out in a local map before m_pending is touched, so an index rejected
    // here leaves an earlier pending one still filling.
    QHash<QString, QString> ownership;
    if (!stage_resource_ownership(*index, &ownership, error))
        return 0;
    QHash<QString, Cached_resource> staged;
    for (auto const& descriptor : std::as_const(index->resources)) {
        // The lookup uses the owner named by the new index, so an image that moved to another
        // package misses and is fetched again. Images staged for a pending index that is now being
        // replaced are not searched.
        auto const held = m_committed_resources.constFind(
            resource_key(ownership.value(descriptor.resource_id), descriptor.resource_id));
        if (held != m_committed_resources.cend() && held->descriptor == descriptor)
            staged.insert(descriptor.resource_id, *held);
    }
    m_pending = Pending_index { std::move(*index), std::move(ownership), std::move(staged) };
    *error = {};
    // Happens when each listed image was already held, and also for an index that lists no images,
    // where both counts are zero.
    if (!pending_is_complete())
        return 2;
    commit_pending();
    return 3;
}

int Corvantic_mobile_provider_presentation::accept_resource(
    QJsonObject const& result, int capability_version, Protocol_error* error)
{
    Protocol_error ignored;
    if (!error)
        error = &ignored;
    std::optional<Presentation_fetch_result> fetched =
        corvantic::companion::decode_presentation_fetch_result(
            result, capability_version, m_limits, *error, u"response.result"_s);
    if (!fetched)
        return 0;
    // An answer to a request made for an earlier index can arrive after a newer index has replaced
    // it. That is ordinary timing, so it is reported as ignored and not as an error.
    if (!m_pending || fetched->projection_revision != m_pending->index.projection_revision) {
        *error = {};
        return 1;
    }
    auto const& resources = m_pending->index.resources;
    auto const listed = std::find_if(resources.cbegin(), resources.cend(),
        [&](auto const& d) { return d.resource_id == fetched->resource.resource_id; });
    // The whole descriptor must agree, not just the id, because a later index compares descriptors
    // to decide whether this image can be reused.
    if (listed == resources.cend() || !(*listed == fetched->resource)) {
        fail(error, Protocol_error_code::invalid_message, u"response.result.resource"_s,
            u"resource does not match the pending index"_s);
        return 0;
    }
    if (!validate_decoded_png(*fetched, error))
        return 0;
    QString const source =
        u"data:image/png;base64,%1"_s.arg(QString::fromLatin1(fetched->bytes.toBase64()));
    // Inserting by resource id means a repeated answer overwrites its own entry and cannot count
    // twice towards completeness.
    m_pending->staged.insert(
        fetched->resource.resource_id, Cached_resource { fetched->resource, source });
    *error = {};
    if (!pending_is_complete())
        return 2;
    commit_pending();
    return 3;
}

// Requests already on their way are not tracked here, so a second call lists the same images again
// until they are staged; the caller has to avoid asking twice.
QList<Provider_presentation_fetch_request>
Corvantic_mobile_provider_presentation::pending_fetches() const
{
    QList<Provider_presentation_fetch_request> requests;
    if (!m_pending)
        return requests;
    for (auto const& descriptor : m_pending->index.resources) {
        if (!m_pending->staged.contains(descriptor.resource_id))
            requests.append(
                { m_pending->ownership.value(descriptor.resource_id), descriptor.resource_id });
    }
    return requests;
}

QList<Mirrored_provider_presentation> Corvantic_mobile_provider_presentation::presentations() const
{
    QHash<QString, QList<QString>> launchers_of;
    for (auto const& mapping : m_committed.launchers)
        launchers_of[mapping.package_id].append(mapping.launcher_id);
    QList<Mirrored_provider_presentation> records;
    for (auto const& package : m_committed.packages) {
        auto const light = m_committed_resources.constFind(
            resource_key(package.package_id, package.light_resource_id));
        auto const dark = m_committed_resources.constFind(
            resource_key(package.package_id, package.dark_resource_id));
        if (light == m_committed_resources.cend() || dark == m_committed_resources.cend())
            continue;
        // One record is filled per package and reused for its launchers; only the launcher id
        // changes between the appended copies.
        Mirrored_provider_presentation record { QString(), package.package_id,
            package.label_display, light->source, dark->source };
        auto const mapped = launchers_of.constFind(package.package_id);
        if (mapped == launchers_of.cend()) {
            records.append(record);
            continue;
        }
        for (QString const& launcher_id : *mapped) {
            record.launcher_id = launcher_id;
            records.append(record);
        }
    }
    return records;
}

// Comparing counts is enough because staged keys come only from resources the index lists.
bool Corvantic_mobile_provider_presentation::pending_is_complete() const
{
    return m_pending && m_pending->staged.size() == m_pending->index.resources.size();
}

void Corvantic_mobile_provider_presentation::discard_pending()
{
    m_pending.reset();
}

// Also forgets the committed revision, so an index older than the last one shown can be accepted
// afterwards. discard_pending leaves the committed set in place.
void Corvantic_mobile_provider_presentation::reset()
{
    m_pending.reset();
    m_committed = {};
    m_committed_resources.clear();
}

bool Corvantic_mobile_provider_presentation::stage_resource_ownership(
    Presentation_index_payload const& index, QHash<QString, QString>* ownership,
    Protocol_error* error) const
{
    QSet<QString> listed;
    for (auto const& descriptor : index.resources)
        listed.insert(descriptor.resource_id);
    for (auto const& package : index.packages) {
        // Light and dark may name the same image within one package; the second pass then finds
        // its own package as owner and writes the same entry again.
        for (QString const* id : { &package.light_resource_id, &package.dark_resource_id }) {
            auto const owner = ownership->constFind(*id);
            if (owner != ownership->cend() && *owner != package.package_id) {
                fail(error, Protocol_error_code::invalid_message, u"event.payload.packages"_s,
                    u"a presentation resource cannot cross package ownership"_s);
                return false;
            }
            ownership->insert(*id, package.package_id);
        }
    }
    if (ownership->size() != listed.size()) {
        fail(error, Protocol_error_code::invalid_message, u"event.payload.resources"_s,
            u"every presentation resource must have exactly one package owner"_s);
        return false;
    }
    return true;
}

// The decoder has pinned the bytes to the descriptor (size, signature, digest); only here does
// an image reader see them, and it reads the header's size before it decodes a pixel.
bool Corvantic_mobile_provider_presentation::validate_decoded_png(
    Presentation_fetch_result const& result, Protocol_error* error) const
{
    QString const place = u"response.result.bytes_base64"_s;
    QBuffer buffer;
    buffer.setData(result.bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QSize const icon_size(k_icon_pixels, k_icon_pixels);
    if (reader.format().toLower() != "png" || reader.size() != icon_size) {
        fail(error, Protocol_error_code::field_out_of_range, place,
            u"presentation PNG dimensions do not match the declared canonical size"_s);
        return false;
    }
    QImage const image = reader.read();
    // A correct header can still be followed by damaged pixel data, so the decoded image is
    // checked as well.
    if (image.isNull() || image.size() != icon_size) {
        fail(error, Protocol_error_code::invalid_message, place,
            u"presentation PNG could not be decoded"_s);
        return false;
    }
    *error = {};
    return true;
}

// Needs a pending index; both callers have just checked that it is complete. The map is built
// anew, so images the new index no longer lists drop out.
void Corvantic_mobile_provider_presentation::commit_pending()
{
    QHash<QString, Cached_resource> committed;
    for (auto staged = m_pending->staged.cbegin(); staged != m_pending->staged.cend(); ++staged)
        committed.insert(
            resource_key(m_pending->ownership.value(staged.key()), staged.key()), staged.value());
    m_committed = std::move(m_pending->index);
    m_committed_resources = std::move(committed);
    m_pending.reset();
}

} // namespace corvantic_mobile
