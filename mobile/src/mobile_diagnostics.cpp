/*
 * Writes log records for the phone application through Qt's logging categories. Once the sink is
 * installed, a record of the shared core has its severity turned into a Qt message type and then
 * takes the same writer as any other record. That writer picks the logger call by type, and a
 * fatal type ends the process.
 */
#include "mobile/src/mobile_diagnostics.h"

#include <QDebug>
#include <QMessageLogger>

#include <cstdlib>

namespace corvantic_mobile {

namespace {

void write_companion_diagnostic(
    corvantic::companion::Companion_diagnostic_severity severity, QStringView text)
{
    write_mobile_diagnostic(companion_diagnostic_message_type(severity), text.toString(),
        companion_diagnostic_category());
}

} // namespace

QLoggingCategory const& mobile_diagnostic_category()
{
    // Built on the first call, once even when threads race for it, so a caller running during
    // static initialisation still gets a finished category.
    static QLoggingCategory const category("corvantic.mobile", QtInfoMsg);
    return category;
}

QLoggingCategory const& companion_diagnostic_category()
{
    static QLoggingCategory const category("corvantic.companion", QtInfoMsg);
    return category;
}

void write_mobile_diagnostic(QtMsgType type, QString const& text, QLoggingCategory const& category)
{
    // No file, line or function: the record is the text alone, under the category's name.
    QMessageLogger const logger(nullptr, 0, nullptr);
    switch (type) {
    case QtDebugMsg:
        // noquote keeps QDebug from putting quotes round the string and escaping characters in it.
        // The record goes out when the temporary stream dies at the end of the statement.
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
    // The text is an argument, not the format, so a percent sign in it is not read as a
    // conversion.
    logger.fatal(category, "%s", text.toUtf8().constData());
}

void fatal_mobile_diagnostic(QString const& text)
{
    QMessageLogger const logger(nullptr, 0, nullptr, mobile_diagnostic_category().categoryName());
    logger.fatal("%s", text.toUtf8().constData());
    std::abort(); // not reached: a fatal message ends the process
}

QtMsgType companion_diagnostic_message_type(
    corvantic::companion::Companion_diagnostic_severity severity) noexcept
{
    using corvantic::companion::Companion_diagnostic_severity;
    switch (severity) {
    case Companion_diagnostic_severity::debug_info:
        return QtDebugMsg;
    case Companion_diagnostic_severity::info:
        return QtInfoMsg;
    case Companion_diagnostic_severity::warning:
        return QtWarningMsg;
    case Companion_diagnostic_severity::error:
    case Companion_diagnostic_severity::fatal:
        return QtCriticalMsg;
    }
    // Reached only by a value outside the enumerators.
    return QtInfoMsg;
}

void install_companion_diagnostic_sink()
{
    corvantic::companion::set_companion_diagnostic_sink(&write_companion_diagnostic);
}

} // namespace corvantic_mobile
