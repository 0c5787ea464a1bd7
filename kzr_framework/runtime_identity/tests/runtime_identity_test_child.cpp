// The second process of the runtime identity tests. Its first argument names what it sets up
// before the application object exists:
//   identity PREFIX SUBDIR   applies the identity, logs one entry, prints "log=PATH";
//   headless PREFIX SUBDIR   starts headless, logs early, then a Qt warning, and prints "log=PATH"
//                            and "replayed=N" (early entries delivered once a GUI starts);
//   cache PATH QML_FILE      sets the disk-cache path, prints "set=0|1" and "env=...", then
//                            compiles QML_FILE and prints "created=0|1".
#include "kzr_framework/runtime_identity/runtime_identity.h"
#include "kzr_logger/kzr_logger.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

void print_line(char const* key, QByteArray const& value)
{
    std::printf("%s=%s\n", key, value.constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    char const* const action = argv[1];
    if (std::strcmp(action, "identity") == 0) {
        kzr_apply_runtime_identity(QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]));
        QCoreApplication application(argc, argv);
        KZR_logger::instance()->log(Log_entry::info, "identified", 0);
        print_line("log", KZR_logger::instance()->get_log_file_path().toUtf8());
        return 0;
    }
    if (std::strcmp(action, "headless") == 0) {
        kzr_headless_init(argv[2], QString::fromUtf8(argv[3]));
        QCoreApplication application(argc, argv);
        KZR_logger* const logger = KZR_logger::instance();
        logger->log(Log_entry::info, "early", 0);
        qWarning("through the handler");
        int replayed = 0;
        QObject::connect(logger, &KZR_logger::log_entries,
            [&](QList<Log_entry> const& entries) { replayed += int(entries.size()); });
        logger->set_gui_initialized(true);
        QCoreApplication::processEvents();
        print_line("log", logger->get_log_file_path().toUtf8());
        print_line("replayed", QByteArray::number(replayed));
        return 0;
    }
    if (std::strcmp(action, "cache") == 0) {
        bool const set = kzr_set_qml_disk_cache_path(QString::fromUtf8(argv[2]));
        print_line("set", set ? "1" : "0");
        print_line("env", qgetenv("QML_DISK_CACHE_PATH"));
        QCoreApplication application(argc, argv);
        auto engine = std::make_unique<QQmlEngine>();
        QQmlComponent component(engine.get(), QUrl::fromLocalFile(QString::fromUtf8(argv[3])));
        std::unique_ptr<QObject> const object(component.create());
        print_line("created", object ? "1" : "0");
        return 0;
    }
    return 2;
}
