/*
 * Turns a pairing milestone into one tagged line of text and passes it on as a diagnostic.
 */
#include "companion/diagnostics/pairing_milestone.h"

#include "companion/diagnostics/companion_diagnostics.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace corvantic::companion {

void log_pairing_milestone(QStringView side, QStringView stage, QStringView cause,
    QString const& correlation, QMap<QString, QVariant> const& fields)
{
    using namespace Qt::Literals::StringLiterals;
    // The caller's fields go in first because insert() overwrites: a "side" among them gives way
    // to the argument.
    QJsonObject record = QJsonObject::fromVariantMap(fields);
    record.insert(u"cause"_s, cause.toString());
    record.insert(u"correlation"_s, correlation);
    record.insert(u"side"_s, side.toString());
    record.insert(u"stage"_s, stage.toString());
    record.insert(u"ts_ms"_s, QDateTime::currentMSecsSinceEpoch());
    // Compact JSON has no line breaks and escapes those inside strings, keeping the record on one
    // line.
    QString const line = u"CORVANTIC_PAIRING "_s
        + QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
    emit_companion_diagnostic(Companion_diagnostic_severity::debug_info, line);
}

} // namespace corvantic::companion
