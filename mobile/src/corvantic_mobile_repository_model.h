#pragma once

// The phone's repository list: takes the desktop's whole list of repositories, keeps it sorted
// for the mirror's look-ups and hands the presentation model only the repositories that changed.

#include "mobile/src/corvantic_repository_presentation_model.h"
#include "mobile/src/mirrored_values.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace corvantic_mobile {

class Corvantic_mobile_repository_model : public Corvantic_repository_presentation_model {
    Q_OBJECT
    // For QML, the number of repositories whether shown or not (the base's count is of rows).
    Q_PROPERTY(int count READ count NOTIFY count_changed)
    Q_PROPERTY(bool loading READ loading NOTIFY state_changed)
    Q_PROPERTY(QString error READ error NOTIFY state_changed)

public:
    explicit Corvantic_mobile_repository_model(QObject* parent = nullptr);
    ~Corvantic_mobile_repository_model() override;

    void set_repositories(QList<Mirrored_repository> repositories, bool loading, QString error);
    // Sorted by name without regard to case, then by id.
    [[nodiscard]] QList<Mirrored_repository> const& repositories() const;
    [[nodiscard]] int count() const;
    [[nodiscard]] bool loading() const;
    [[nodiscard]] QString error() const;

Q_SIGNALS:
    void count_changed();
    void state_changed();

private:
    QList<Mirrored_repository> m_repositories;
    QHash<QString, Mirrored_repository> m_repositories_by_id;
    QString m_error;
    bool m_loading = false;
    quint64 m_revision_counter = 0;
    QStringList m_input_ids; // of the last list, in its given order
    QList<qsizetype> m_sorted_order; // positions of that list in sorted order
};

// The presentation record of one repository, carrying `revision`.
[[nodiscard]] corvantic::Repository_record repository_record(
    Mirrored_repository const& repository, quint64 revision);

} // namespace corvantic_mobile
