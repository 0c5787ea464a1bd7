/*
 * Keeps the latest terminal canvas mirrored for one session and turns its frame into the form the
 * renderer draws. reset chooses the session and clears the state; set_canvas then takes canvases
 * of that session only, and either replaces the whole state and emits frame_changed or returns
 * with nothing altered. A new connection generation lifts the ordering check for the next canvas
 * and withdraws the held viewport geometry, while the frame itself stays. The getters derive their
 * answers from the held state and fall back to 0, -1, false or an empty string.
 */
#include "mobile/src/corvantic_mobile_terminal_canvas_model.h"

#include "companion/canvas/terminal_canvas_frame.h"
#include "companion/canvas/terminal_canvas_frame_mapping.h"

#include <QElapsedTimer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvantic_mobile {

namespace {

// These codes arrive in canvas.unavailable_reason, so their numbers must stay equal to those the
// sender uses.
constexpr std::int32_t reason_none = 0;
constexpr std::int32_t reason_grid_cell_budget_exceeded = 1;
constexpr std::int32_t reason_resource_limit = 2;
constexpr std::int32_t reason_frame_failed = 3;
constexpr qint64 grid_cell_budget = 32768;

// Checks that a canvas without a frame gives a known reason with matching figures; set_canvas
// consults it only in that case.
bool unavailable_detail_is_valid(Mirrored_terminal_canvas const& canvas)
{
    switch (canvas.unavailable_reason) {
    case reason_none:
    case reason_resource_limit:
    case reason_frame_failed:
        return canvas.unavailable_rows == 0 && canvas.unavailable_columns == 0
            && canvas.unavailable_cell_limit == 0;
    // Dividing avoids the overflow that rows times columns could cause, and the tests for at least
    // 1 come first so that nothing divides by zero. With 200 columns, 32768 / 200 gives 163: 164
    // rows (32800 cells) pass as over the budget, 163 rows (32600 cells) do not.
    case reason_grid_cell_budget_exceeded:
        // Only a grid that really is over the budget.
        return canvas.unavailable_rows >= 1 && canvas.unavailable_columns >= 1
            && canvas.unavailable_cell_limit == grid_cell_budget
            && static_cast<quint64>(grid_cell_budget)
                / static_cast<quint64>(canvas.unavailable_columns)
            < static_cast<quint64>(canvas.unavailable_rows);
    default:
        return false;
    }
}

// Zero generations, revisions and epochs are refused because the model itself uses 0 for nothing
// held. A surface id of 0 is allowed only without a frame.
bool identity_and_form_are_valid(Mirrored_terminal_canvas const& canvas)
{
    return canvas.follow_generation != 0 && canvas.runtime_generation != 0 && canvas.revision != 0
        && canvas.sizing_epoch != 0 && (canvas.frame == nullptr || canvas.surface_id != 0)
        && canvas.logical_width >= 13 && canvas.logical_width <= 4096 && canvas.logical_height >= 1
        && canvas.logical_height <= 4096 && !canvas.font_family.trimmed().isEmpty()
        && canvas.font_weight >= 1 && canvas.font_weight <= 1000;
}

} // namespace

Corvantic_mobile_terminal_canvas_model::Corvantic_mobile_terminal_canvas_model(QObject* parent)
    : QObject(parent)
{
}

Corvantic_mobile_terminal_canvas_model::~Corvantic_mobile_terminal_canvas_model() = default;

void Corvantic_mobile_terminal_canvas_model::reset(QString const& session_id)
{
    // Compared before anything is overwritten, so repeating a reset on an empty model emits
    // nothing. Sizing authority and the unavailable figures need no test: they are stored only
    // together with a nonzero revision, which is tested.
    bool const changed = session_id != m_session_id || m_frame != nullptr
        || m_follow_generation != 0 || m_runtime_generation != 0 || m_surface_id != 0
        || m_revision != 0 || m_sizing_epoch != 0 || m_viewport_geometry.has_value()
        || m_restart_available || m_logical_width != 0 || m_logical_height != 0
        || m_unavailable_reason != reason_none;
    m_session_id = session_id;
    // The present connection generation and the apply statistics are deliberately not among the
    // cleared fields; they outlast a change of session.
    m_frame_connection_generation = 0;
    m_follow_generation = 0;
    m_runtime_generation = 0;
    m_surface_id = 0;
    m_revision = 0;
    m_sizing_authority = 0;
    m_sizing_epoch = 0;
    m_logical_width = 0;
    m_logical_height = 0;
    m_restart_available = false;
    m_viewport_geometry_connection_generation = 0;
    m_viewport_geometry.reset();
    m_frame.reset();
    m_source_frame.reset();
    m_unavailable_reason = reason_none;
    m_unavailable_rows = 0;
    m_unavailable_columns = 0;
    m_unavailable_cell_limit = 0;
    // Emitted after the last field is cleared, since handlers may call the getters at once.
    if (changed)
        Q_EMIT frame_changed();
}

void Corvantic_mobile_terminal_canvas_model::set_canvas(Mirrored_terminal_canvas const& canvas)
{
    if (canvas.frame == nullptr && !unavailable_detail_is_valid(canvas))
        return;
    // An empty session id never passes, so a model that has not been given a session accepts
    // nothing.
    if (canvas.session_id.isEmpty() || canvas.session_id != m_session_id
        || !identity_and_form_are_valid(canvas))
        return;
    // Order counts only against a canvas of the present connection; after a reconnect the
    // desktop may start again from lower numbers.
    if (m_revision != 0 && m_frame_connection_generation == m_connection_generation) {
        if (canvas.runtime_generation < m_runtime_generation)
            return;
        // Surface ids and revisions are compared only within one runtime generation. If runtime 2,
        // surface 5, revision 40 is held, then runtime 3, surface 1, revision 1 is accepted, while
        // runtime 2, surface 4 is dropped whatever its revision.
        if (canvas.runtime_generation == m_runtime_generation) {
            if (canvas.surface_id < m_surface_id)
                return;
            // An equal revision gets through only as a refresh; a lower one fails there too,
            // because is_refresh demands equality.
            if (canvas.surface_id == m_surface_id && canvas.revision <= m_revision
                && !is_refresh(canvas))
                return;
        }
    }

    QElapsedTimer timer;
    timer.start();
    std::shared_ptr<kzr_terminal::Terminal_canvas_frame const> mapped;
    // Mapping runs before any member is written, so a frame that cannot be mapped leaves the
    // previous one in place.
    if (canvas.frame) {
        auto surface = corvantic::map_terminal_canvas_frame_to_surface(*canvas.frame,
            canvas.font_family, canvas.font_style, canvas.font_weight, canvas.font_italic);
        if (!surface)
            return;
        mapped = std::make_shared<kzr_terminal::Terminal_canvas_frame const>(std::move(*surface));
    }

    m_frame_connection_generation = m_connection_generation;
    // Ties the geometry to the connection it came over; viewport_geometry_available compares this
    // with the present generation.
    m_viewport_geometry_connection_generation = m_connection_generation;
    m_follow_generation = canvas.follow_generation;
    m_runtime_generation = canvas.runtime_generation;
    m_surface_id = canvas.surface_id;
    m_revision = canvas.revision;
    m_sizing_authority = canvas.sizing_authority;
    m_sizing_epoch = canvas.sizing_epoch;
    m_logical_width = canvas.logical_width;
    m_logical_height = canvas.logical_height;
    m_restart_available = canvas.restart_available;
    // Cleared first, because the new frame may carry no geometry and the old one must not linger
    // beside it.
    m_viewport_geometry.reset();
    if (canvas.frame && canvas.frame->viewport_geometry) {
        m_viewport_geometry = Viewport_geometry { canvas.frame->viewport_geometry->version,
            canvas.frame->viewport_geometry->reserved_right_width };
    }
    // The unmapped frame is kept for is_refresh to compare against. Without a frame both pointers
    // become null and the unavailable fields give the reason.
    m_source_frame = canvas.frame;
    m_frame = std::move(mapped);
    m_unavailable_reason = canvas.unavailable_reason;
    m_unavailable_rows = canvas.unavailable_rows;
    m_unavailable_columns = canvas.unavailable_columns;
    m_unavailable_cell_limit = canvas.unavailable_cell_limit;

    // Covers mapping and storing but not the handlers of frame_changed. Whole microseconds are
    // counted, so 1500 ns adds 1.
    auto const duration_us = static_cast<quint64>(std::max<qint64>(0, timer.nsecsElapsed() / 1000));
    m_apply_max_duration_us = std::max(m_apply_max_duration_us, duration_us);
    ++m_apply_count;
    m_apply_duration_us += duration_us;
    Q_EMIT frame_changed();
}

void Corvantic_mobile_terminal_canvas_model::set_connection_generation(quint64 generation)
{
    if (generation == m_connection_generation)
        return;
    m_connection_generation = generation;
    // Only the viewport geometry's availability depends on the generation.
    if (m_frame && m_viewport_geometry)
        Q_EMIT frame_changed();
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
    return m_frame ? m_frame->font_size : 0;
}

double Corvantic_mobile_terminal_canvas_model::cell_width() const
{
    return m_frame ? m_frame->cell_width : 0;
}

double Corvantic_mobile_terminal_canvas_model::cell_height() const
{
    return m_frame ? m_frame->cell_height : 0;
}

double Corvantic_mobile_terminal_canvas_model::content_width() const
{
    return m_frame ? m_frame->logical_width : 0;
}

double Corvantic_mobile_terminal_canvas_model::content_height() const
{
    return m_frame ? m_frame->logical_height : 0;
}

// Geometry from an earlier connection or of another version counts as absent, and
// reserved_right_width then reports 0.
bool Corvantic_mobile_terminal_canvas_model::viewport_geometry_available() const
{
    return m_frame && m_viewport_geometry
        && m_viewport_geometry_connection_generation == m_connection_generation
        && m_viewport_geometry->version == 1;
}

double Corvantic_mobile_terminal_canvas_model::reserved_right_width() const
{
    return viewport_geometry_available() ? m_viewport_geometry->reserved_right_width : 0;
}

// Returns -1 when there is no usable extent or the alternate screen is showing, which stays
// distinct from a real offset of 0. A usable presentation record takes precedence over the
// extent's own offset.
int Corvantic_mobile_terminal_canvas_model::viewport_offset_from_tail() const
{
    if (!m_frame || !m_frame->content_extent || m_frame->content_extent->version != 2
        || m_frame->content_extent->alternate_screen)
        return -1;
    if (presentation_available())
        return m_frame->presentation->offset_from_tail;
    return m_frame->content_extent->offset_from_tail;
}

bool Corvantic_mobile_terminal_canvas_model::presentation_available() const
{
    return m_frame && m_frame->presentation && m_frame->presentation->record_version == 2;
}

QString Corvantic_mobile_terminal_canvas_model::sizing_authority() const
{
    switch (m_sizing_authority) {
    case 0:
        return u"desktop"_s;
    case 1:
        return u"this_companion"_s;
    case 2:
        return u"other_companion"_s;
    default:
        return {};
    }
}

// Given as text because a JavaScript number is exact only up to 2^53. Accepted canvases have a
// nonzero epoch, so empty means that none is held.
QString Corvantic_mobile_terminal_canvas_model::sizing_epoch() const
{
    return m_sizing_epoch == 0 ? QString() : QString::number(m_sizing_epoch);
}

QString Corvantic_mobile_terminal_canvas_model::unavailable_message() const
{
    switch (m_unavailable_reason) {
    case reason_grid_cell_budget_exceeded:
        // The three-argument arg fills all places in one pass. For 200 rows and 200 columns it
        // reads "Terminal grid 200 × 200 exceeds the companion canvas budget of 32768 cells."
        return u"Terminal grid %1 \u00d7 %2 exceeds the companion canvas budget of %3 cells."_s.arg(
            QString::number(m_unavailable_rows), QString::number(m_unavailable_columns),
            QString::number(m_unavailable_cell_limit));
    case reason_resource_limit:
        return u"Terminal frame exceeds the display limit."_s;
    case reason_frame_failed:
        return u"Terminal view unavailable."_s;
    default:
        return {};
    }
}

QString Corvantic_mobile_terminal_canvas_model::images_unavailable_message() const
{
    if (!m_frame || !m_frame->images || m_frame->images->version != 1)
        return {};
    switch (m_frame->images->status) {
    case 1:
        return u"Terminal images could not be transferred. Terminal text remains available."_s;
    case 2:
        return u"Terminal images exceed the companion image transfer limit (64 MiB maximum)."_s;
    default:
        return {};
    }
}

// Recognises a canvas sent again under the same revision to bring images or row coverage, which
// set_canvas would otherwise drop as a duplicate.
bool Corvantic_mobile_terminal_canvas_model::is_refresh(
    Mirrored_terminal_canvas const& canvas) const
{
    if (!m_frame || !m_source_frame || !canvas.frame
        || (!canvas.frame->images && !canvas.frame->row_coverage))
        return false;
    // The font is compared with the mapped frame, as the model keeps no font fields of its own.
    if (canvas.runtime_generation != m_runtime_generation
        || canvas.follow_generation != m_follow_generation || canvas.surface_id != m_surface_id
        || canvas.revision != m_revision || canvas.sizing_authority != m_sizing_authority
        || canvas.sizing_epoch != m_sizing_epoch || canvas.logical_width != m_logical_width
        || canvas.logical_height != m_logical_height || canvas.font_family != m_frame->font_family
        || canvas.font_style != m_frame->font_style || canvas.font_weight != m_frame->font_weight
        || canvas.font_italic != m_frame->font_italic
        || canvas.restart_available != m_restart_available)
        return false;
    // Only the images or the row coverage may differ; the lists share their data, so the
    // copy is cheap.
    auto held = *m_source_frame;
    held.images = canvas.frame->images;
    held.row_coverage = canvas.frame->row_coverage;
    // With the two exempt parts copied over, any remaining difference, such as one changed cell,
    // makes the comparison fail. An identical resend that carries images or coverage still counts
    // as a refresh.
    return held == *canvas.frame;
}

} // namespace corvantic_mobile
