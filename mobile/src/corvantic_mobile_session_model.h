#pragma once

// The desktop's sessions as the sessions page, the repository page and the session view list
// them: four groups (live, resumable, non-resumable, ended), those needing a look first, rows
// that keep their identity while the desktop republishes, and output liveness that steps on
// time from one timer.
#include "mobile/src/corvantic_mobile_session_search.h"
#include "mobile/src/mirrored_values.h"

#include <QAbstractListModel>
#include <QColor>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

namespace corvantic_mobile {

class Corvantic_mobile_session_model : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY count_changed)
    Q_PROPERTY(QObject* overview_model READ overview_model CONSTANT)
    Q_PROPERTY(int attention_count READ attention_count NOTIFY summary_changed)
    Q_PROPERTY(int working_count READ working_count NOTIFY summary_changed)
    Q_PROPERTY(int unobserved_count READ unobserved_count NOTIFY summary_changed)

public:
    // The role numbers, in a scope of their own so that they shadow no argument.
    struct Roles {
        enum : int {
            session_id = Qt::UserRole + 1,
            session_title,
            repository_name,
            launcher_id,
            launcher_name,
            account_accent,
            launcher_icon_key,
            launcher_presentation_available,
            launcher_presentation_light_source,
            launcher_presentation_dark_source,
            terminal_state_label,
            agent_state_label,
            phase_evidence,
            phase_age_ms,
            outcome_label,
            diagnostic,
            activity_age_ms,
            liveness,
            needs_attention,
            task_count_known,
            task_count,
            read_only,
            session_group,
            action_target_key,
            output_liveness,
            search_text,
            search_available,
            repository_badge_color,
            session_status_snapshot,
            session_title_sources,
            card_key,
        };
    };

    explicit Corvantic_mobile_session_model(QObject* parent = nullptr);
    ~Corvantic_mobile_session_model() override;

    [[nodiscard]] int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    [[nodiscard]] QVariant data(QModelIndex const& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    [[nodiscard]] int count() const { return static_cast<int>(m_sessions.size()); }
    [[nodiscard]] QObject* overview_model();
    [[nodiscard]] int attention_count() const;
    [[nodiscard]] int working_count() const;
    [[nodiscard]] int unobserved_count() const;

    // Replaces the rows; unchanged card keys update them in place instead of resetting.
    void set_sessions(QList<Mirrored_session> sessions);
    // Re-evaluates every row's liveness step and arms the timer for the nearest change.
    void refresh_liveness();
    // Milliseconds until the liveness timer fires; -1 while it is stopped.
    [[nodiscard]] qint64 liveness_timer_remaining_ms() const;

    // True when the output liveness or the degraded flag of some row changed.
    bool set_presentations(QVariantList const& presentations);
    void set_repository_presentations(QVariantList const& repositories);
    void set_launchers(QList<Mirrored_launcher> launchers);
    void set_provider_presentations(QList<Mirrored_provider_presentation> const& presentations);
    [[nodiscard]] Mirrored_launcher const* launcher_for(QString const& launcher_id) const;

    // Facts of the first row with the session id, or defaults when there is none.
    Q_INVOKABLE QString session_title_for(QString const& session_id) const;
    Q_INVOKABLE QString session_type_for(QString const& session_id) const;
    [[nodiscard]] QString session_repository_id_for(QString const& session_id) const;
    [[nodiscard]] QColor session_account_accent_for(QString const& session_id) const;
    [[nodiscard]] QString session_launcher_icon_key_for(QString const& session_id) const;
    [[nodiscard]] QString session_lifecycle_for(QString const& session_id) const;
    [[nodiscard]] bool session_failed_for(QString const& session_id) const;
    [[nodiscard]] QString session_diagnostic_for(QString const& session_id) const;
    // Every role of each row of the repository, in display order.
    [[nodiscard]] QVariantList repository_sessions(QString const& repository_id) const;

Q_SIGNALS:
    void count_changed();
    void summary_changed();

private:
    [[nodiscard]] QVariant role_value(qsizetype row, int role) const;
    [[nodiscard]] qsizetype row_of(QString const& session_id) const;
    [[nodiscard]] qint64 aged(qint64 stored_ms) const;
    [[nodiscard]] QVariantMap presentation_of(Mirrored_session const& session) const;
    [[nodiscard]] QString observed_output_liveness(Mirrored_session const& session) const;
    [[nodiscard]] QString icon_key_of(Mirrored_session const& session) const;
    [[nodiscard]] bool presentation_available(Mirrored_session const& session) const;
    [[nodiscard]] QString image_source(Mirrored_session const& session, bool dark) const;
    [[nodiscard]] QColor accent_of(Mirrored_session const& session) const;
    [[nodiscard]] QString search_text_of(Mirrored_session const& session) const;
    [[nodiscard]] QVariantMap status_record(Mirrored_session const& session) const;
    void on_application_state_changed(Qt::ApplicationState state);

    Corvantic_mobile_session_search m_search_proxy;
    QVariantMap m_presentations;
    QHash<QString, QColor> m_repository_badge_colors;
    QList<Mirrored_session> m_sessions;
    QList<QString> m_card_keys;
    QHash<QString, Mirrored_launcher> m_launchers;
    QHash<QString, Mirrored_provider_presentation> m_provider_presentations;
    QList<int> m_liveness;
    QElapsedTimer m_clock;
    qint64 m_sessions_set_at_ms = 0;
    QTimer m_liveness_timer;
};

} // namespace corvantic_mobile
