#pragma once

// The usage page's plot of daily tokens per account. For now it only keeps the accounts the mirror
// hands it; the page's plot widget is fed from them later.
#include "mobile/src/mirrored_values.h"

#include <QList>
#include <QObject>

namespace corvantic_mobile {

class Corvantic_mobile_usage_plot_controller : public QObject {
    Q_OBJECT

public:
    explicit Corvantic_mobile_usage_plot_controller(QObject* parent = nullptr);
    ~Corvantic_mobile_usage_plot_controller() override;

    // Replaces the accounts to plot; an empty list plots nothing.
    void set_accounts(QList<Mirrored_account> const& accounts);
    [[nodiscard]] QList<Mirrored_account> const& accounts() const { return m_accounts; }

private:
    QList<Mirrored_account> m_accounts;
};

} // namespace corvantic_mobile
