#include "mobile/src/corvantic_mobile_terminal_canvas_model.h"

namespace corvantic_mobile {

Corvantic_mobile_terminal_canvas_model::Corvantic_mobile_terminal_canvas_model(QObject* parent)
    : QObject(parent)
{
}

Corvantic_mobile_terminal_canvas_model::~Corvantic_mobile_terminal_canvas_model() = default;

void Corvantic_mobile_terminal_canvas_model::reset(QString const& session_id)
{
    m_session_id = session_id;
}

void Corvantic_mobile_terminal_canvas_model::set_canvas(Mirrored_terminal_canvas const& canvas)
{
    (void)canvas;
}

void Corvantic_mobile_terminal_canvas_model::set_connection_generation(quint64 generation)
{
    m_connection_generation = generation;
}

int Corvantic_mobile_terminal_canvas_model::rows() const
{
    return m_frame ? m_frame->rows : 0;
}
int Corvantic_mobile_terminal_canvas_model::columns() const
{
    return m_frame ? m_frame->columns : 0;
}
double Corvantic_mobile_terminal_canvas_model::font_size() const
{
    return 0;
}
double Corvantic_mobile_terminal_canvas_model::cell_width() const
{
    return 0;
}
double Corvantic_mobile_terminal_canvas_model::cell_height() const
{
    return 0;
}
double Corvantic_mobile_terminal_canvas_model::content_width() const
{
    return 0;
}
double Corvantic_mobile_terminal_canvas_model::content_height() const
{
    return 0;
}
bool Corvantic_mobile_terminal_canvas_model::viewport_geometry_available() const
{
    return false;
}
double Corvantic_mobile_terminal_canvas_model::reserved_right_width() const
{
    return 0;
}
int Corvantic_mobile_terminal_canvas_model::viewport_offset_from_tail() const
{
    return -1;
}
bool Corvantic_mobile_terminal_canvas_model::presentation_available() const
{
    return false;
}
QString Corvantic_mobile_terminal_canvas_model::sizing_authority() const
{
    return QStringLiteral("desktop");
}
QString Corvantic_mobile_terminal_canvas_model::sizing_epoch() const
{
    return {};
}
QString Corvantic_mobile_terminal_canvas_model::unavailable_message() const
{
    return {};
}
QString Corvantic_mobile_terminal_canvas_model::images_unavailable_message() const
{
    return {};
}

bool Corvantic_mobile_terminal_canvas_model::is_refresh(Mirrored_terminal_canvas const&) const
{
    return false;
}

} // namespace corvantic_mobile
