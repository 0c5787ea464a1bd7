#include "mobile/src/corvantic_mobile_provider_presentation.h"

namespace corvantic_mobile {

Corvantic_mobile_provider_presentation::Corvantic_mobile_provider_presentation(
    corvantic::companion::Presentation_resource_limits limits)
    : m_limits(limits)
{
}

QList<Provider_presentation_fetch_request>
Corvantic_mobile_provider_presentation::pending_fetches() const
{
    return {};
}

QList<Mirrored_provider_presentation> Corvantic_mobile_provider_presentation::presentations() const
{
    return {};
}

void Corvantic_mobile_provider_presentation::discard_pending()
{
}

void Corvantic_mobile_provider_presentation::reset()
{
}

} // namespace corvantic_mobile
