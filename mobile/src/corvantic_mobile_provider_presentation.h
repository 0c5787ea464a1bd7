#pragma once

#include "companion/protocol/presentation/presentation_records.h"
#include "mobile/src/mirrored_values.h"

#include <QList>
#include <QString>

#include <cstdint>

namespace corvantic_mobile {

struct Provider_presentation_fetch_request {
    QString package_id; // the owner, empty when none
    QString resource_id;

    friend bool operator==(Provider_presentation_fetch_request const&,
        Provider_presentation_fetch_request const&) = default;
};

// The provider labels and icons the transport holds for the mirror, within the limits of the
// presentation policy. It starts empty; nothing is stored in it yet.
class Corvantic_mobile_provider_presentation {
public:
    explicit Corvantic_mobile_provider_presentation(
        corvantic::companion::Presentation_resource_limits limits);

    [[nodiscard]] QList<Provider_presentation_fetch_request> pending_fetches() const;
    [[nodiscard]] QList<Mirrored_provider_presentation> presentations() const;
    [[nodiscard]] std::uint64_t revision() const { return 0; }
    [[nodiscard]] bool has_pending_index() const { return false; }

    void discard_pending();
    void reset();

private:
    corvantic::companion::Presentation_resource_limits m_limits;
};

} // namespace corvantic_mobile
