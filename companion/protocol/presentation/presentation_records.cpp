/*
 * Decides whether a set of resource limits is usable and fills a package record's label fields
 * from a bounded preview of the full label.
 */
#include "companion/protocol/presentation/presentation_records.h"

#include "companion/protocol/usage/bounded_utf8_text_preview.h"

namespace corvantic::companion {

namespace {

constexpr std::int64_t label_display_bytes = 1'024;

} // namespace

bool Presentation_resource_limits::valid() const noexcept
{
    // A zero cache bound fails as well, because it is below the smallest resource bound accepted.
    return resource_byte_bound >= 1 && resource_byte_bound <= cache_byte_bound
        && admitted_resources > 0;
}

void summarize_presentation_label(QString const& full_label, Presentation_package_record& record)
{
    Bounded_utf8_text_preview const preview =
        bounded_utf8_text_preview(full_label, label_display_bytes);
    record.label_display = preview.text;
    record.label_complete = preview.complete;
    record.label_utf8_bytes = preview.utf8_bytes;
}

} // namespace corvantic::companion
