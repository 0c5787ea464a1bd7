#include "mobile/src/corvantic_mobile_transport_source.h"

namespace corvantic_mobile {

// Provider presentation indexes are taken with the provider presentation fetches; until then an
// index event changes nothing.
bool Corvantic_mobile_transport_source::apply_provider_presentation_event(
    corvantic::companion::Event_message const&)
{
    return true;
}

} // namespace corvantic_mobile
