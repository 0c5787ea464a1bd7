// A companion that keeps recording, sending and cancelling removals over the removal file in the
// folder it is given, for a test to kill at random moments. It prints "ready" once the saved
// removals are loaded and "sent <intent id>" each time a removal leaves for the desktop.
#include "mobile/src/corvantic_mobile_mirror.h"
#include "mobile/src/tests/support/fake_state_source.h"

#include <QGuiApplication>
#include <QRandomGenerator>
#include <QTimer>
#include <QUuid>

#include <cstdio>

using namespace Qt::StringLiterals;
using namespace corvantic_mobile;

namespace {

// A new identity on each call keeps sessions distinct even between runs over the same folder. The
// braces are left out to match the form of the identities scripted below.
QString fresh_identity()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Writes one whole line for the test, which splits the output at line ends.
void say(QByteArray const& line)
{
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is buffered, and a killed process loses its buffer. Without the flush, a
    // removal could have left without the test knowing of it.
    std::fflush(stdout);
}

// A listed session that may be removed. One string serves as both target key and session id, which
// the mirror otherwise treats as separate fields.
QVariantMap target(QString const& key)
{
    return {
        { u"target_key"_s, key },
        { u"session_id"_s, key },
        { u"session_group"_s, u"resumable"_s },
        { u"target_kind"_s, u"remembered"_s },
        { u"title"_s, u"Session"_s },
        { u"remove_enabled"_s, true },
    };
}

} // namespace

// Exits with 2 for a wrong argument count and with 1 if the saved removals cannot be used;
// otherwise it runs until it is killed.
int main(int argc, char** argv)
{
    // Has to be set before the application object is constructed, as that is when Qt picks its
    // platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    if (argc != 2)
        return 2;
    QString const root = QString::fromLocal8Bit(argv[1]);

    testing::Fake_state_source source;
    // These three answers are the same in every run, so a removal saved by a killed run still
    // belongs to this desktop, scope and epoch and can leave in a later one.
    source.script_result(u"selected_desktop_id"_s, u"6f1b2c3d-4e5f-4a6b-8c7d-000000000900"_s);
    source.script_result(u"authorization_scope"_s, QString(64, u'a'));
    source.script_result(u"session_actions_epoch"_s, u"6f1b2c3d-4e5f-4a6b-8c7d-000000000300"_s);
    Corvantic_mobile_mirror mirror(source, nullptr, root);

    QVariantList targets;
    auto const publish = [&] { Q_EMIT source.session_action_targets_changed(targets); };
    source.run_session_actions([&](QString const&, QStringList const& keys,
                                   QString const& request_id) {
        QString const key = keys.value(0);
        // The handler is given no intent id, so it is looked up in the mirror's own record of the
        // removal.
        QVariantMap const record =
            mirror.session_action_states().value(key).toMap().value(u"record"_s).toMap();
        say("sent " + record.value(u"intent_id"_s).toString().toUtf8());
        // The desktop answers a little later and then lists the session no more.
        QTimer::singleShot(1, &mirror, [&, key, request_id] {
            QVariantMap const outcome { { u"target_key"_s, key }, { u"status"_s, u"completed"_s } };
            Q_EMIT source.session_action_result_changed(request_id,
                { { u"phase"_s, u"completed"_s }, { u"outcomes"_s, QVariantList { outcome } } });
            // The list shrinks only after the result has been announced, as the mirror keeps a
            // completed removal until its session is no longer listed.
            targets.removeIf(
                [&](QVariant const& t) { return t.toMap().value(u"target_key"_s) == key; });
            publish();
        });
    });

    QTimer work;
    QObject::connect(&work, &QTimer::timeout, &mirror, [&] {
        if (!mirror.removal_requests_available())
            return;
        // The saved removals of earlier runs are listed again, so that they can leave.
        for (QString const& key : mirror.session_action_states().keys()) {
            // A removal loaded from the file has no entry in this run's list yet; the check keeps
            // one from being added twice.
            bool listed = false;
            for (QVariant const& t : std::as_const(targets))
                listed = listed || t.toMap().value(u"target_key"_s) == key;
            if (!listed)
                targets.append(target(key));
        }
        QString const key = fresh_identity();
        targets.append(target(key));
        // The new session must be listed before its removal is requested in the next statement.
        publish();
        static_cast<void>(mirror.submit_session_action(u"remove"_s, { key }));
        QStringList const pending = mirror.session_action_states().keys();
        // About one tick in four cancels a removal, at whatever stage it is. The empty check comes
        // first because bounded needs a positive limit.
        if (!pending.isEmpty() && QRandomGenerator::global()->bounded(4) == 0) {
            QString const chosen = pending.at(QRandomGenerator::global()->bounded(pending.size()));
            static_cast<void>(mirror.submit_session_action(u"revoke_removal"_s, { chosen }));
        }
        // Reports the link as ready and not busy, so that the next queued removal can go.
        Q_EMIT source.session_actions_state_changed(true, false, QString());
    });

    QTimer loaded;
    QObject::connect(&loaded, &QTimer::timeout, &mirror, [&] {
        if (mirror.removal_requests_disabled_reason().startsWith(u"Loading"_s))
            return;
        // Stopped first, so that the steps below run once and not on each further tick.
        loaded.stop();
        if (!mirror.removal_requests_available()) {
            // Arrives where the test expects "ready", so the reason appears in its failure
            // message.
            say("unavailable " + mirror.removal_requests_disabled_reason().toUtf8());
            application.exit(1);
            return;
        }
        Q_EMIT source.connection_changed(Connection_state::online, u"Studio"_s, Connection_link {});
        say("ready");
        // Recording starts only after "ready" has been printed.
        work.start(2);
    });
    loaded.start(1);
    return application.exec();
}
