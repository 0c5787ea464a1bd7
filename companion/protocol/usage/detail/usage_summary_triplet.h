#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QString>
#include <QStringView>

#include <cstdint>

// A text that may be long travels as P"_display" (cut to 1,024 UTF-8 bytes), P"_complete" and
// P"_utf8_bytes" (the length of the whole text).
namespace corvantic::companion::detail {

inline constexpr std::int64_t summary_display_bytes = 1'024;

// Failures carry `field_path`, the path of the record holding the triplet.
[[nodiscard]] Protocol_error check_summary_triplet(
    QJsonObject const& record, QStringView prefix, QString const& field_path);

// Writes the three members that summarise `text`.
void write_summary_triplet(QJsonObject& record, QStringView prefix, QString const& text);

} // namespace corvantic::companion::detail
