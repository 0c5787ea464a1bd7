#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace corvantic::companion {

struct Presentation_resource_limits {
    std::uint64_t resource_byte_bound = 0; // most bytes of one resource
    std::uint64_t cache_byte_bound = 0; // most bytes of all resources of one index
    std::int64_t admitted_resources = 0; // most resources of one index

    // 1 <= resource bound <= cache bound, and at least one resource admitted.
    [[nodiscard]] bool valid() const noexcept;
};

struct Provider_presentation_policy {
    bool enabled = false;
    std::uint64_t resource_byte_bound = 0;
    std::uint64_t cache_byte_bound = 0;
    std::int64_t admitted_resources = 0;
};

inline constexpr Provider_presentation_policy k_provider_presentation_production_policy { true,
    32'768, 8'388'608, 128 };

// One icon: a 64 by 64 PNG named by an ID and pinned by its size and SHA-256.
struct Presentation_resource_descriptor {
    QString resource_id;
    QString media_type;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t byte_count = 0;
    QString sha256;

    friend bool operator==(
        Presentation_resource_descriptor const&, Presentation_resource_descriptor const&) = default;
};

// A coding-agent package with its label and its light and dark icons.
struct Presentation_package_record {
    QString package_id;
    QString label_display;
    bool label_complete = true;
    std::int64_t label_utf8_bytes = 0;
    QString light_resource_id;
    QString dark_resource_id;

    friend bool operator==(
        Presentation_package_record const&, Presentation_package_record const&) = default;
};

struct Presentation_launcher_mapping {
    QString launcher_id;
    QString package_id;

    friend bool operator==(
        Presentation_launcher_mapping const&, Presentation_launcher_mapping const&) = default;
};

// The "provider_presentation.index" event; lists keep the wire order.
struct Presentation_index_payload {
    std::uint64_t projection_revision = 0;
    QList<Presentation_resource_descriptor> resources;
    QList<Presentation_package_record> packages;
    QList<Presentation_launcher_mapping> launchers;

    friend bool operator==(
        Presentation_index_payload const&, Presentation_index_payload const&) = default;
};

// The answer to "provider_presentation.fetch": one resource and its PNG bytes.
struct Presentation_fetch_result {
    std::uint64_t projection_revision = 0;
    Presentation_resource_descriptor resource;
    QByteArray bytes;

    friend bool operator==(
        Presentation_fetch_result const&, Presentation_fetch_result const&) = default;
};

// Desktop side: sets the record's label summary from the full label, cut to 1,024 UTF-8 bytes.
void summarize_presentation_label(QString const& full_label, Presentation_package_record& record);

} // namespace corvantic::companion
