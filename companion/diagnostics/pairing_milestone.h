#pragma once

#include <QMap>
#include <QString>
#include <QStringView>
#include <QVariant>

namespace corvantic::companion {

// Logs one pairing milestone at debug severity: "CORVANTIC_PAIRING " and a compact JSON object in
// key order, holding `fields` and then "cause", "correlation", "side", "stage" and "ts_ms" (the
// current time in ms since the Unix epoch), which replace fields of the same name.
void log_pairing_milestone(QStringView side, QStringView stage, QStringView cause,
    QString const& correlation, QMap<QString, QVariant> const& fields);

} // namespace corvantic::companion
