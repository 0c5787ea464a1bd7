/*
 * Holds the line count history it is given and replaces it when the new one differs.
 */
#include "mobile/src/corvantic_mobile_loc_plot_controller.h"

#include <algorithm>

namespace corvantic_mobile {

Corvantic_mobile_loc_plot_controller::Corvantic_mobile_loc_plot_controller(QObject* parent)
    : QObject(parent)
{
}

Corvantic_mobile_loc_plot_controller::~Corvantic_mobile_loc_plot_controller() = default;

void Corvantic_mobile_loc_plot_controller::set_history(QList<Mirrored_loc_point> const& history)
{
    // Lists of different length compare unequal, so a history that merely gained a point still
    // replaces the held one.
    bool const equal = std::ranges::equal(
        history, m_history, [](Mirrored_loc_point const& a, Mirrored_loc_point const& b) {
            return a.commit_timestamp_ms == b.commit_timestamp_ms && a.total_lines == b.total_lines;
        });
    if (equal)
        return;
    m_history = history;
}

} // namespace corvantic_mobile
