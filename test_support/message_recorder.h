/*
 * Creating a recorder empties a process-wide list and installs a handler that appends to it;
 * destroying the recorder puts the previous handler back.
 */
#pragma once

// Collects what reaches Qt's message handler while a recorder lives, for tests that check the
// warnings a component writes.
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QtGlobal>

namespace corvantic::testing {

struct Logged_message {
    QtMsgType type;
    QString category;
    QString text;
};

class Message_recorder {
public:
    Message_recorder()
    {
        QMutexLocker const lock(&s_mutex);
        s_messages.clear();
        // The previous handler is kept only for restoring: record() does not forward to it, so
        // recorded messages go no further.
        m_previous = qInstallMessageHandler(&Message_recorder::record);
    }
    Message_recorder(Message_recorder const&) = delete;
    Message_recorder& operator=(Message_recorder const&) = delete;
    ~Message_recorder() { qInstallMessageHandler(m_previous); }

    [[nodiscard]] QList<Logged_message> messages() const
    {
        // Other threads may log meanwhile, so the list is copied under the lock.
        QMutexLocker const lock(&s_mutex);
        return s_messages;
    }

private:
    static void record(QtMsgType type, QMessageLogContext const& context, QString const& text)
    {
        QMutexLocker const lock(&s_mutex);
        s_messages.append({ type, QString::fromUtf8(context.category), text });
    }

    // Static because Qt's handler is a plain function pointer without an object; a second recorder
    // therefore clears the first one's messages.
    static inline QMutex s_mutex;
    static inline QList<Logged_message> s_messages;
    QtMessageHandler m_previous = nullptr;
};

} // namespace corvantic::testing
