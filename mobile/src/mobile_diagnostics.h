#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

// The phone application's diagnostic records: whole single lines in the category
// "corvantic.mobile", info and above on by default.
namespace corvantic_mobile {

[[nodiscard]] QLoggingCategory const& mobile_diagnostic_category();

// Writes `text` unchanged as one record of `type` in `category`, when the category is enabled for
// that level. A fatal type ends the process.
void write_mobile_diagnostic(QtMsgType type, QString const& text, QLoggingCategory const& category);

} // namespace corvantic_mobile
