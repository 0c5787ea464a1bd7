#pragma once

#include <QJsonObject>
#include <QStringView>

namespace corvantic::companion {

// How urgently a session asks for a look: 3 the highest, 1 the lowest. The record is read
// leniently; an absent or unreadable member counts as absent. `raise_inactive` lifts every
// ended session to the top, `lower_active` drops every active one to the bottom, and `mode`
// "quiet" lets an active session that reports nothing at all rank in the middle.
[[nodiscard]] int session_attention_priority(
    QJsonObject const& record, bool raise_inactive, QStringView mode, bool lower_active);

} // namespace corvantic::companion
