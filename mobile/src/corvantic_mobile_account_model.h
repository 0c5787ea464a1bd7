#pragma once

// The provider accounts of the usage page: one row per account the desktop reports and one per
// launcher that reports a quota without naming an account; which accounts the person took out
// of the plot; and the summary above the plot (metered rows, the plotted accounts' combined
// usage).
#include "mobile/src/mirrored_values.h"

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>

namespace corvantic_mobile {

class Corvantic_mobile_account_model : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY count_changed)
    Q_PROPERTY(int metered_count READ metered_count NOTIFY summary_changed)
    Q_PROPERTY(bool combined_usage_estimated READ combined_usage_estimated NOTIFY summary_changed)
    Q_PROPERTY(QString combined_usage_estimate_reason READ combined_usage_estimate_reason NOTIFY
            summary_changed)
    Q_PROPERTY(
        QString combined_usage_tokens_text READ combined_usage_tokens_text NOTIFY summary_changed)
    Q_PROPERTY(bool combined_usage_available READ combined_usage_available NOTIFY summary_changed)
    Q_PROPERTY(QString combined_usage_date_explanation READ combined_usage_date_explanation NOTIFY
            summary_changed)

public:
    struct Roles {
        enum : int {
            usage_row_id = Qt::UserRole + 1,
            account_id,
            representative_launcher_id,
            name,
            provider_name,
            icon_key,
            presentation_light_source,
            presentation_dark_source,
            account_accent,
            quota_state,
            quota_error,
            quota_reported,
            quota_windows,
            quota_cost,
            usage_state,
            usage_reconciling,
            usage_coverage_complete,
            usage_error,
            period_tokens_text,
            plottable,
            plotted,
            history_label,
            saved_lifetime_state,
            saved_lifetime_tokens_text,
            saved_lifetime_cache_date,
        };
    };

    explicit Corvantic_mobile_account_model(QObject* parent = nullptr);
    ~Corvantic_mobile_account_model() override;

    [[nodiscard]] int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    [[nodiscard]] QVariant data(QModelIndex const& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // Each replaces the rows and drops the combined-usage evidence.
    void set_accounts(QList<Mirrored_account> accounts);
    void set_accounts_and_quota_providers(
        QList<Mirrored_account> accounts, QList<Mirrored_launcher> const& launchers);
    // Empties the rows but keeps the unplotted ids.
    void set_accounts_unreported();
    void replace_accounts(QList<Mirrored_account> accounts);

    [[nodiscard]] QList<Mirrored_account> const& accounts() const { return m_accounts; }
    [[nodiscard]] QList<Mirrored_account> plotted_accounts() const;
    [[nodiscard]] int count() const { return static_cast<int>(m_accounts.size()); }
    [[nodiscard]] int metered_count() const;

    // The desktop's evidence for a set of plotted accounts; `tokens` is decimal digits. It counts
    // only while the plotted accounts are exactly those it names.
    void set_combined_usage_evidence(QList<QString> account_ids, bool estimated,
        QString estimate_reason, QString tokens, QString date_explanation);
    void clear_combined_usage_evidence();
    void set_combined_usage_unavailable(QList<QString> account_ids);

    [[nodiscard]] bool combined_usage_estimated() const;
    [[nodiscard]] QString combined_usage_estimate_reason() const;
    [[nodiscard]] QString combined_usage_tokens_text() const;
    [[nodiscard]] bool combined_usage_available() const;
    [[nodiscard]] QString combined_usage_date_explanation() const;

    Q_INVOKABLE void set_plotted(QString const& account_id, bool plotted);

Q_SIGNALS:
    void count_changed();
    void summary_changed();
    void plotted_changed();

private:
    [[nodiscard]] bool is_plotted(Mirrored_account const& account) const;
    [[nodiscard]] bool evidence_matches() const;

    QList<Mirrored_account> m_accounts;
    QSet<QString> m_unplotted_account_ids;
    QList<QString> m_evidence_account_ids; // sorted
    std::int32_t m_evidence_state = 0; // 0 none, 1 present, 2 combined usage unavailable
    bool m_evidence_estimated = false;
    QString m_evidence_estimate_reason;
    QString m_evidence_tokens;
    QString m_evidence_date_explanation;
};

} // namespace corvantic_mobile
