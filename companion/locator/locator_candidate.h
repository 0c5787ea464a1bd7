#pragma once

#include "companion/locator/locator_interface.h"

#include <QHostAddress>
#include <QUrl>

namespace corvantic::companion {

// A desktop endpoint that answered a query ("wss://source:port/companion"), and the local
// address of the interface its reply arrived on.
struct Locator_candidate {
    QUrl endpoint;
    QHostAddress local_address;

    friend bool operator==(Locator_candidate const& a, Locator_candidate const& b)
    {
        return a.endpoint == b.endpoint && same_locator_address(a.local_address, b.local_address);
    }
};

} // namespace corvantic::companion
