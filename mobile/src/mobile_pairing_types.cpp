/*
 * Turns a pairing state into fixed lower-case text through a single switch that keeps no state of
 * its own.
 */
#include "mobile/src/mobile_pairing_types.h"

namespace corvantic_mobile {

using namespace Qt::Literals::StringLiterals;

QString mobile_pairing_state_name(Mobile_pairing_state state)
{
    // Without a default label, compilers that warn about unhandled enumerators can point out a
    // state added without a name here.
    switch (state) {
    case Mobile_pairing_state::idle:
        return u"idle"_s;
    case Mobile_pairing_state::requesting_permission:
        return u"requesting_permission"_s;
    case Mobile_pairing_state::waiting_for_camera:
        return u"waiting_for_camera"_s;
    case Mobile_pairing_state::scanning:
        return u"scanning"_s;
    case Mobile_pairing_state::pairing:
        return u"pairing"_s;
    case Mobile_pairing_state::connecting:
        return u"connecting"_s;
    case Mobile_pairing_state::failed:
        return u"failed"_s;
    }
    return u"unknown"_s;
}

} // namespace corvantic_mobile
