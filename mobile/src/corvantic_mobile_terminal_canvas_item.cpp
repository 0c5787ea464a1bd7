#include "mobile/src/corvantic_mobile_terminal_canvas_item.h"

#include <utility>

namespace corvantic_mobile {

Corvantic_mobile_terminal_canvas_item::Corvantic_mobile_terminal_canvas_item(QQuickItem* parent)
    : QQuickItem(parent)
{
}

Corvantic_mobile_terminal_canvas_item::~Corvantic_mobile_terminal_canvas_item() = default;

QObject* Corvantic_mobile_terminal_canvas_item::model() const
{
    return m_model;
}

void Corvantic_mobile_terminal_canvas_item::set_model(QObject* model)
{
    m_model = model;
}

std::optional<Terminal_viewport_scroll_target>
Corvantic_mobile_terminal_canvas_item::viewport_scroll_target() const
{
    return m_viewport_scroll_target;
}

void Corvantic_mobile_terminal_canvas_item::set_viewport_scroll_target(
    std::optional<Terminal_viewport_scroll_target> target)
{
    m_viewport_scroll_target = std::move(target);
}

} // namespace corvantic_mobile
