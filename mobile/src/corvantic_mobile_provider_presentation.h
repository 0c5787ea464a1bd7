#pragma once

// The companion's cache of the desktop's provider images. An index is staged while its images
// are fetched and committed only once every image is present, so the interface never shows a
// half-updated set; images whose descriptor and owning package are unchanged are kept, not
// fetched again.
#include "companion/protocol/presentation/presentation_records.h"
#include "companion/protocol/protocol_basics.h"
#include "mobile/src/mirrored_values.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace corvantic_mobile {

// One image to ask the desktop for; the request names only the resource id.
struct Provider_presentation_fetch_request {
    QString package_id; // the owner, empty when none
    QString resource_id;

    friend bool operator==(Provider_presentation_fetch_request const&,
        Provider_presentation_fetch_request const&) = default;
};

class Corvantic_mobile_provider_presentation {
public:
    struct Cached_resource {
        corvantic::companion::Presentation_resource_descriptor descriptor;
        QString source; // "data:image/png;base64,..."
    };

    struct Pending_index {
        corvantic::companion::Presentation_index_payload index;
        QHash<QString, QString> ownership; // resource id -> owning package id
        QHash<QString, Cached_resource> staged; // resource id -> the resource once present
    };

    explicit Corvantic_mobile_provider_presentation(
        corvantic::companion::Presentation_resource_limits limits);

    // 0 rejected (`error` says why), 1 not newer (ignored), 2 staged and waiting for images,
    // 3 committed at once. `error` is cleared for 1 to 3.
    int accept_index(QJsonObject const& payload, int capability_version,
        corvantic::companion::Protocol_error* error);
    // 0 rejected, 1 not for the pending index, 2 staged, 3 staged and the index committed.
    int accept_resource(QJsonObject const& result, int capability_version,
        corvantic::companion::Protocol_error* error);

    // The images the pending index still lacks, in index order.
    [[nodiscard]] QList<Provider_presentation_fetch_request> pending_fetches() const;
    // One record per launcher of each committed package that has both images (one with an
    // empty launcher id for a package no launcher maps to).
    [[nodiscard]] QList<Mirrored_provider_presentation> presentations() const;
    [[nodiscard]] std::uint64_t revision() const { return m_committed.projection_revision; }
    [[nodiscard]] bool has_pending_index() const { return m_pending.has_value(); }
    [[nodiscard]] bool pending_is_complete() const;

    void discard_pending();
    void reset();

private:
    bool stage_resource_ownership(corvantic::companion::Presentation_index_payload const& index,
        QHash<QString, QString>* ownership, corvantic::companion::Protocol_error* error) const;
    bool validate_decoded_png(corvantic::companion::Presentation_fetch_result const& result,
        corvantic::companion::Protocol_error* error) const;
    void commit_pending();

    corvantic::companion::Presentation_resource_limits m_limits;
    std::optional<Pending_index> m_pending;
    corvantic::companion::Presentation_index_payload m_committed;
    // Keyed by owning package id, U+0000 and resource id: an image moves with its owner.
    QHash<QString, Cached_resource> m_committed_resources;
};

} // namespace corvantic_mobile
