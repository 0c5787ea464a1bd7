#include "mobile/src/mobile_diagnostics.h"

#include <QDebug>
#include <QMessageLogger>

namespace corvantic_mobile {

QLoggingCategory const& mobile_diagnostic_category()
{
    static QLoggingCategory const category("corvantic.mobile", QtInfoMsg);
    return category;
}

void write_mobile_diagnostic(QtMsgType type, QString const& text, QLoggingCategory const& category)
{
    // No file, line or function: the record is the text alone, under the category's name.
    QMessageLogger const logger(nullptr, 0, nullptr);
    switch (type) {
    case QtDebugMsg:
        logger.debug(category).noquote() << text;
        return;
    case QtInfoMsg:
        logger.info(category).noquote() << text;
        return;
    case QtWarningMsg:
        logger.warning(category).noquote() << text;
        return;
    case QtCriticalMsg:
        logger.critical(category).noquote() << text;
        return;
    case QtFatalMsg:
        break;
    }
    logger.fatal(category, "%s", text.toUtf8().constData());
}

} // namespace corvantic_mobile
