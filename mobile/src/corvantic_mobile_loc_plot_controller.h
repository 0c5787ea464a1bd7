#pragma once

// The repository page's plot of the selected repository's line counts. For now it only keeps the
// history the mirror hands it; the page's plot widget is fed from it later.
#include "mobile/src/mirrored_values.h"

#include <QList>
#include <QObject>

namespace corvantic_mobile {

class Corvantic_mobile_loc_plot_controller : public QObject {
    Q_OBJECT

public:
    explicit Corvantic_mobile_loc_plot_controller(QObject* parent = nullptr);
    ~Corvantic_mobile_loc_plot_controller() override;

    // Replaces the history; a history equal to the one held changes nothing, so the mirror may
    // hand the same one again without a rebuild.
    void set_history(QList<Mirrored_loc_point> const& history);
    [[nodiscard]] QList<Mirrored_loc_point> const& history() const { return m_history; }

private:
    QList<Mirrored_loc_point> m_history;
};

} // namespace corvantic_mobile
