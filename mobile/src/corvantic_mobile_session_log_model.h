#pragma once

// The followed session's conversation log as the session view lists it, oldest entry first.
#include "mobile/src/mirrored_values.h"

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

namespace corvantic_mobile {

class Corvantic_mobile_session_log_model : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY count_changed)
    Q_PROPERTY(QString session_id READ session_id NOTIFY session_id_changed)

public:
    // The numbers Qt otherwise gives its display to what's-this roles.
    struct Roles {
        enum : int {
            kind = 0,
            kind_name = 1,
            author = 2,
            text = 3,
            tool_name = 4,
            streaming = 5,
        };
    };

    explicit Corvantic_mobile_session_log_model(QObject* parent = nullptr);
    ~Corvantic_mobile_session_log_model() override;

    [[nodiscard]] int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    [[nodiscard]] QVariant data(QModelIndex const& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // Rebinds the log to the session and takes the entries as they are.
    void reset_history(QString const& session_id, QList<Mirrored_session_log_entry> entries);
    // Only entries of the held session are appended.
    void append_entry(Mirrored_session_log_entry const& entry);
    // Rewrites the last entry of the held session with the entry's id.
    void update_entry(Mirrored_session_log_entry const& entry);
    // The last row with the entry id, or -1.
    [[nodiscard]] int row_for_entry(QString const& entry_id) const;

    [[nodiscard]] int count() const { return static_cast<int>(m_entries.size()); }
    [[nodiscard]] QString session_id() const { return m_session_id; }

Q_SIGNALS:
    void count_changed();
    void session_id_changed();

private:
    QString m_session_id;
    QList<Mirrored_session_log_entry> m_entries;
};

} // namespace corvantic_mobile
