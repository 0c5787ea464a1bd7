#pragma once

#include <QObject>
#include <QString>

#include <cstdint>

// The enumerations of the pairing screen that Qt's meta-object system carries: the controller's
// state (read by QML as a number) and the transport's answer to a pairing it was handed.
namespace corvantic_mobile::pairing_types {
Q_NAMESPACE

enum class Mobile_pairing_state : std::int32_t {
    idle = 0,
    requesting_permission = 1, // the system camera permission prompt is up
    waiting_for_camera = 2, // the scanner is open; no camera has been reported yet
    scanning = 3,
    pairing = 4, // a code was accepted; the attempt talks to the desktop
    connecting = 5, // handed to the transport, which connects to the desktop
    failed = 6,
};
Q_ENUM_NS(Mobile_pairing_state)

enum class Pending_credential_reconciliation_result : std::int32_t {
    confirmed = 0,
    rejected = 1,
    retrying = 2, // the transport keeps trying in the background
    connection_failed = 3, // the pending credential is kept
    deferred = 4, // not carried out now
    retry_required = 5, // not reached after repeated attempts
    abandoned = 6, // the pending pairing was abandoned on this phone
};
Q_ENUM_NS(Pending_credential_reconciliation_result)

} // namespace corvantic_mobile::pairing_types

namespace corvantic_mobile {

using pairing_types::Mobile_pairing_state;
using pairing_types::Pending_credential_reconciliation_result;

// The state's name in the pairing log; "unknown" outside the enumeration.
[[nodiscard]] QString mobile_pairing_state_name(Mobile_pairing_state state);

} // namespace corvantic_mobile
