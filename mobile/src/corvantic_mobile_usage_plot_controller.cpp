/*
 * Keeps a copy of the last account list handed to it for the plot, without emitting a signal or
 * doing other work.
 */
#include "mobile/src/corvantic_mobile_usage_plot_controller.h"

namespace corvantic_mobile {

Corvantic_mobile_usage_plot_controller::Corvantic_mobile_usage_plot_controller(QObject* parent)
    : QObject(parent)
{
}

Corvantic_mobile_usage_plot_controller::~Corvantic_mobile_usage_plot_controller() = default;

void Corvantic_mobile_usage_plot_controller::set_accounts(QList<Mirrored_account> const& accounts)
{
    m_accounts = accounts;
}

} // namespace corvantic_mobile
