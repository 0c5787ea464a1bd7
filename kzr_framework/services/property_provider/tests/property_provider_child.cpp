// A program that keeps its interface state with a property provider, for the tests that end it:
//   quit FOLDER    sets values, quits its event loop and leaves without destroying the provider,
//                  so only the flush at quitting can save them;
//   bare FOLDER    sets a value with no application object and leaves at once;
//   saves FOLDER   saves ever larger states, printing "saved N" after each, until it is killed.
#include "kzr_framework/services/property_provider/kzr_property_provider.h"

#include <QByteArrayView>
#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

using namespace Qt::StringLiterals;

int main(int argc, char** argv)
{
    if (argc == 3 && QByteArrayView(argv[1]) == "bare") {
        // No application object: every change is saved at once, before the call returns.
        KZR_property_provider provider;
        provider.set_persistence_path(QString::fromLocal8Bit(argv[2]));
        provider.conf_set_int(u"bare"_s, 1);
        std::printf("set\n");
        std::fflush(stdout);
        std::_Exit(provider.persistence_state() == KZR_property_provider::active ? 0 : 3);
    }
    QCoreApplication application(argc, argv);
    QStringList const arguments = application.arguments();
    if (arguments.size() != 3)
        return 2;
    QString const mode = arguments[1];
    auto* const provider = new KZR_property_provider;
    provider->set_persistence_path(arguments[2]);
    if (provider->persistence_state() != KZR_property_provider::active)
        return 3;

    if (mode == u"quit"_s) {
        provider->conf_set_string(u"mode"_s, mode);
        provider->conf_set_int(u"count"_s, 42);
        QTimer::singleShot(0, &application, &QCoreApplication::quit);
        int const status = QCoreApplication::exec();
        // Leave without destructors: whatever the file holds came from the quit.
        std::fflush(stdout);
        std::_Exit(status);
    }
    if (mode == u"saves"_s) {
        // Bounded, should nobody kill it.
        for (int i = 0; i < 20000; ++i) {
            provider->conf_set_int(u"sequence"_s, i);
            provider->conf_set_string(
                u"blob"_s, QString(1000 + (i % 64) * 997, QChar(u'a' + i % 26)));
            provider->flush_pending_save();
            std::printf("saved %d\n", i);
            std::fflush(stdout);
        }
        delete provider;
        return 0;
    }
    return 2;
}
