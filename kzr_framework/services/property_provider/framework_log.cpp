/*
 * Passes each message to Qt's logging as a record of one shared category, critical or debug by its
 * level, so Qt's filter rules apply.
 */
#include "kzr_framework/services/property_provider/framework_log.h"

#include <QDebug>
#include <QMessageLogger>

namespace kzr::detail {

QLoggingCategory const& framework_log_category()
{
    static QLoggingCategory const category("kzr.framework");
    return category;
}

void write_framework_log(Framework_log_level level, QString const& text)
{
    QMessageLogger const logger(nullptr, 0, nullptr);
    switch (level) {
    case Framework_log_level::error:
        // noquote keeps QDebug from putting quotation marks around the text.
        logger.critical(framework_log_category()).noquote() << text;
        return;
    case Framework_log_level::debug_warning:
        logger.debug(framework_log_category()).noquote() << text;
        return;
    }
}

} // namespace kzr::detail
