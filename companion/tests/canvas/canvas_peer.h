#pragma once

// Runs canvas_peer.py, the desktop's half of the image records written in Python from their
// byte layout alone, and hands back what it printed.

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <optional>

namespace corvantic::companion::canvas_samples {

struct Peer_output {
    QJsonObject object;
    QString skip_reason; // set when the peer cannot run here
};

inline Peer_output run_canvas_peer()
{
    QString const python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        return { {}, QStringLiteral("python3 is not installed") };
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(python, { QStringLiteral(CORVANTIC_CANVAS_PEER_SCRIPT) });
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return { {}, {} };
    if (process.exitCode() == 77)
        return { {}, QStringLiteral("python3-xxhash is not installed") };
    if (process.exitCode() != 0)
        return { {}, {} };
    return { QJsonDocument::fromJson(process.readAllStandardOutput()).object(), {} };
}

} // namespace corvantic::companion::canvas_samples
