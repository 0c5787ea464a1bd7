/*
 * Shows a mirrored terminal and turns keys, input-method events, taps and touch selections into
 * requests to an input owner. Frames come from the model through refresh_frame, which adjusts a
 * copy, hands it to the base canvas and notes what was applied; refresh_presentation_status
 * compares that with what the renderer reports. Input goes the other way, and input-method events
 * that cannot be delivered yet may wait in a queue. Signals and owner calls can run code that
 * destroys the item or changes its bindings, so many methods hold a QPointer to themselves and
 * check it afterwards. Session, runtime and surface values decide whether a late answer still
 * applies.
 */
#include "mobile/src/corvantic_mobile_terminal_canvas_item.h"

#include "companion/protocol/protocol_basics.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"
#include "kzr_terminal/terminal_color_schemes.h"
#include "kzr_terminal/touch_selection_codec.h"
#include "mobile/src/corvantic_mobile_terminal_canvas_model.h"
#include "mobile/src/corvantic_mobile_terminal_input_owner.h"
#include "mobile/src/mobile_diagnostics.h"

#include <QClipboard>
#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

using namespace Qt::StringLiterals;

namespace corvantic_mobile {

namespace {

using Frame = kzr_terminal::Terminal_canvas_frame;
using Render_bridge = kzr_terminal::internal::KZR_TerminalCanvas_render_bridge;

QString const k_composition_notice = u"The terminal could not accept the keyboard composition."_s;

// An event that commits and replaces nothing only changes provisional text, so a newer one can
// take its place without losing input. retain_native_input merges queued events on this ground.
bool is_pure_preedit_update(Corvantic_mobile_terminal_canvas_item::Native_input_event const& event)
{
    return event.commit.isEmpty() && event.replacement_start == 0 && event.replacement_length == 0;
}

// The terminal key name of a named key; empty for keys that type text.
QString key_name(int key)
{
    switch (key) {
    case Qt::Key_Escape:
        return u"escape"_s;
    case Qt::Key_Tab:
        return u"tab"_s;
    // This name already carries its shift prefix, which is why keyPressEvent leaves Backtab out
    // when it adds one.
    case Qt::Key_Backtab:
        return u"shift+tab"_s;
    case Qt::Key_Backspace:
        return u"backspace"_s;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return u"enter"_s;
    case Qt::Key_Insert:
        return u"insert"_s;
    case Qt::Key_Delete:
        return u"delete"_s;
    case Qt::Key_Home:
        return u"home"_s;
    case Qt::Key_End:
        return u"end"_s;
    case Qt::Key_Left:
        return u"left"_s;
    case Qt::Key_Up:
        return u"up"_s;
    case Qt::Key_Right:
        return u"right"_s;
    case Qt::Key_Down:
        return u"down"_s;
    case Qt::Key_PageUp:
        return u"page_up"_s;
    case Qt::Key_PageDown:
        return u"page_down"_s;
    default:
        break;
    }
    // Relies on Qt numbering the function keys in sequence: F5 is 4 past F1 and gives "f5". Keys
    // from F13 on get no name and are treated as text.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return u"f%1"_s.arg(key - Qt::Key_F1 + 1);
    return {};
}

// Also turns away NaN and the infinities, which a plain comparison with zero would not do for
// positive infinity.
bool finite_positive(double value)
{
    return std::isfinite(value) && value > 0;
}

} // namespace

Corvantic_mobile_terminal_canvas_item::Corvantic_mobile_terminal_canvas_item(QQuickItem* parent)
    : KZR_TerminalCanvas(parent)
{
    setFlag(QQuickItem::ItemAcceptsInputMethod, m_system_input_method_enabled);
    connect(this, &KZR_TerminalCanvas::touch_selection_notice, this,
        &Corvantic_mobile_terminal_canvas_item::terminal_edit_notice);
    // Hiding the item ends the whole editing state: outstanding clicks, the selected text, the
    // gesture and the menu.
    connect(this, &QQuickItem::visibleChanged, this, [this] {
        if (!isVisible())
            finish_terminal_editing();
    });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
        [this](Qt::ApplicationState state) {
            // Leaving the foreground takes away less than hiding does: a selected text already
            // read from the desktop stays available for when the application returns.
            if (state == Qt::ApplicationActive)
                return;
            abandon_mouse_clicks();
            dismiss_touch_context_menu();
        });
    connect(this, &KZR_TerminalCanvas::touch_selection_requested, this,
        &Corvantic_mobile_terminal_canvas_item::submit_touch_selection);
    connect(this, &KZR_TerminalCanvas::touch_context_menu_requested, this,
        &Corvantic_mobile_terminal_canvas_item::prepare_touch_context_menu);
    connect(this, &KZR_TerminalCanvas::touch_context_menu_dismissed, this,
        &Corvantic_mobile_terminal_canvas_item::dismiss_touch_context_menu);
    connect(this, &KZR_TerminalCanvas::terminal_tapped, this,
        &Corvantic_mobile_terminal_canvas_item::handle_terminal_tap);
    connect(this, &KZR_TerminalCanvas::font_family_changed, this,
        &Corvantic_mobile_terminal_canvas_item::log_font_selection);
    connect(this, &KZR_TerminalCanvas::render_status_changed, this,
        &Corvantic_mobile_terminal_canvas_item::refresh_presentation_status);
    // The cell height is the implicit height divided by the frame's rows, so a change of either
    // one has to recompute it.
    connect(this, &QQuickItem::implicitHeightChanged, this,
        &Corvantic_mobile_terminal_canvas_item::refresh_presentation_geometry);
    connect(this, &KZR_TerminalCanvas::frame_changed, this,
        &Corvantic_mobile_terminal_canvas_item::refresh_presentation_geometry);
}

Corvantic_mobile_terminal_canvas_item::~Corvantic_mobile_terminal_canvas_item()
{
    dismiss_touch_context_menu();
    // The base's destructor still reports leaving the scene; this part is gone by then.
    disconnect(this, &QQuickItem::visibleChanged, this, nullptr);
    disconnect(this, &QQuickItem::implicitHeightChanged, this, nullptr);
}

// Model binding and frames

QObject* Corvantic_mobile_terminal_canvas_item::model() const
{
    return m_model.data();
}

// Accepts any QObject, but one of another type counts as no model. Passing such an object to an
// item without a model therefore changes nothing and emits nothing. The old model is left
// completely before the new one is stored, so that no identity or revision of the old frame can be
// matched with the new model.
void Corvantic_mobile_terminal_canvas_item::set_model(QObject* model)
{
    auto* const next = qobject_cast<Corvantic_mobile_terminal_canvas_model*>(model);
    if (next == m_model.data())
        return;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    // Composition and editing end while the old model is still bound: finish_terminal_editing
    // reads the frame on screen to find the selection it has to dismiss.
    cancel_native_composition();
    finish_terminal_editing();
    if (!self)
        return;
    disconnect(m_model_frame_connection);
    disconnect(m_model_destroyed_connection);
    // While this flag is set, refresh_presentation_status and viewport_scroll_target return at
    // once. Signals raised by clearing the frame thus cannot act on bookkeeping that is only half
    // reset.
    m_applying_frame = true;
    set_canvas_frame(nullptr);
    m_applied_scroll_target.reset();
    m_presented_revision = 0;
    m_applied_frame_generation = 0;
    m_presented_session_id.clear();
    m_presented_follow_generation = 0;
    m_presented_runtime_generation = 0;
    m_presented_surface_id = 0;
    m_model = next;
    m_applying_frame = false;
    if (next) {
        m_model_frame_connection =
            connect(next, &Corvantic_mobile_terminal_canvas_model::frame_changed, this,
                &Corvantic_mobile_terminal_canvas_item::refresh_frame);
        // A destroyed model reads as none at once: its frame leaves the screen.
        m_model_destroyed_connection = connect(
            next, &QObject::destroyed, this, &Corvantic_mobile_terminal_canvas_item::refresh_frame);
    }
    // Needed for a null model too: it brings the background, the scheme availability and the
    // presentation state to their values for an empty canvas.
    refresh_frame();
    if (!self)
        return;
    Q_EMIT model_changed();
}

void Corvantic_mobile_terminal_canvas_item::set_disconnected(bool disconnected)
{
    if (disconnected == m_disconnected)
        return;
    m_disconnected = disconnected;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    // These steps come before refresh_frame on purpose. It calls refresh_selected_text, which must
    // already find the copy marked as requested, or it could still try to send one.
    if (disconnected) {
        abandon_mouse_clicks();
        // A copy not sent yet is not sent after the link returns.
        if (m_selected_text && !m_selected_text->text)
            m_selected_text->copy_requested = true;
        dismiss_touch_context_menu();
    }
    refresh_frame();
    if (!self)
        return;
    Q_EMIT disconnected_changed();
}

void Corvantic_mobile_terminal_canvas_item::set_session_ended(bool ended)
{
    if (ended == m_session_ended)
        return;
    // The flag is not final: clearing it makes refresh_frame show the model's own frame again,
    // with its cursor and content extent as they were.
    m_session_ended = ended;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    refresh_frame();
    if (!self)
        return;
    Q_EMIT session_ended_changed();
}

void Corvantic_mobile_terminal_canvas_item::set_color_scheme(QString const& name)
{
    if (name == m_color_scheme)
        return;
    m_color_scheme = name;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    refresh_frame();
    if (!self)
        return;
    Q_EMIT color_scheme_changed();
}

// Rebuilds what the canvas shows from the model's current frame, on a new frame as well as on a
// change of connection, ended state or colour scheme. The selected text and menu are first checked
// against the new state, then a copy of the frame is adjusted, then the base canvas receives it
// and the identity of the applied frame is recorded. Signals go out between these steps, hence the
// repeated checks that the item still exists.
void Corvantic_mobile_terminal_canvas_item::refresh_frame()
{
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    if (!refresh_selected_text())
        return;
    // A menu belongs to one surface and, for a selection, to one selection source. If the new
    // frame no longer has them, its actions would apply to something the person did not choose.
    if (m_touch_menu_target
        && (!isVisible() || m_disconnected || !application_active()
            || !touch_menu_target_is_current()))
        dismiss_touch_context_menu();

    // Read only now, because the steps above can emit signals whose handlers change the model.
    Corvantic_mobile_terminal_canvas_model* model = m_model.data();
    std::shared_ptr<Frame const> frame = model ? model->frame() : nullptr;
    if (frame && (m_session_ended || (m_disconnected && frame->cursor.blink))) {
        // The frame is shared with the model and must not be altered, so the changes go to a copy.
        // A frame that needs none is passed on without copying.
        auto copy = std::make_shared<Frame>(*frame);
        copy->cursor.blink = false;
        // The content end is taken from the last cell in the list: a last cell in row 11 gives an
        // exclusive bottom of 12. Without cells the bottom is 1, which keeps one row.
        if (m_session_ended) {
            copy->cursor.visible = false;
            if (copy->presentation)
                copy->presentation->logical_cursor_visible = false;
            // An ended session writes no more: the content ends at its last written row.
            if (copy->content_extent && copy->content_extent->version == 2)
                copy->content_extent->content_bottom_row_exclusive =
                    copy->cells.empty() ? 1 : copy->cells.back().row + 1;
        }
        frame = std::move(copy);
    }

    // Judged on the frame before any recolouring. The result shares the signal of the scheme name,
    // so a listener to color_scheme_changed has to read both again.
    bool const available = frame && kzr_terminal::terminal_canvas_color_scheme_available(*frame);
    if (available != m_color_scheme_available) {
        m_color_scheme_available = available;
        Q_EMIT color_scheme_changed();
        if (!self)
            return;
    }
    // The scheme is tried on a separate copy. If it is not applied, that copy is dropped and the
    // frame keeps the colours it came with.
    if (available && !m_color_scheme.isEmpty()) {
        auto copy = std::make_shared<Frame>(*frame);
        if (kzr_terminal::apply_terminal_canvas_color_scheme(*copy, m_color_scheme))
            frame = std::move(copy);
    }

    // Taken after the scheme was applied, so that the surroundings match the recoloured terminal.
    // Without a frame it falls back to black.
    QColor const background =
        frame ? QColor::fromRgba(frame->default_background) : QColor(Qt::black);
    if (background != m_terminal_background) {
        m_terminal_background = background;
        Q_EMIT terminal_background_changed();
        if (!self)
            return;
    }

    m_applying_frame = true;
    // The base canvas may decline a frame. The scroll target, revision and generation then keep
    // describing the frame applied before, which is why they are updated only when it was taken.
    bool const taken = set_canvas_frame(frame);
    if (!self)
        return;
    if (taken) {
        // Fetched again because handing over the frame can raise signals that change the model.
        model = m_model.data();
        if (frame && model) {
            bool parsed = false;
            // The sizing epoch arrives as decimal text. Anything that does not parse, an empty
            // string included, becomes 0.
            quint64 epoch = model->sizing_epoch().toULongLong(&parsed, 10);
            if (!parsed)
                epoch = 0;
            // Records the identity that belongs to this very frame. viewport_scroll_target copies
            // it later and fills in the presentation rows, which depend on the render snapshot.
            m_applied_scroll_target = Terminal_viewport_scroll_target { model->session_id(),
                model->frame_connection_generation(), model->follow_generation(),
                model->runtime_generation(), model->surface_id(), epoch, model->logical_width(),
                model->logical_height(), 0 };
        } else {
            m_applied_scroll_target.reset();
        }
        m_applied_revision = model ? model->revision() : 0;
        m_applied_frame_generation = frame ? frame_generation() : 0;
    }
    // Must be cleared before the next call, which would otherwise return at once. That call also
    // makes up for status changes ignored while the frame was being applied.
    m_applying_frame = false;
    refresh_presentation_status();
}

// Decides whether the renderer is showing the followed surface. The identity is remembered once
// the drawn frame matches the applied one, and ready then means that this identity still equals
// the model's. A newer frame of the same surface therefore does not interrupt ready while it is
// being drawn, whereas a change of session, follow, runtime or surface drops it until a matching
// frame has been rendered.
void Corvantic_mobile_terminal_canvas_item::refresh_presentation_status()
{
    if (m_applying_frame)
        return;
    Corvantic_mobile_terminal_canvas_model* const model = m_model.data();
    std::shared_ptr<Frame const> const frame = model ? model->frame() : nullptr;
    std::uint64_t const applied_generation = m_applied_frame_generation.load();
    bool const renderer_ready = render_ready();
    std::uint64_t revision = m_presented_revision.load();

    // All three values have to agree: the generation of the canvas frame, the frame sequence and
    // the publication generation. If one differs, the renderer is still showing something else and
    // the presented revision stays as it was.
    if (renderer_ready && frame && applied_generation != 0
        && rendered_frame_generation() == applied_generation
        && rendered_frame_sequence() == frame->frame_sequence
        && rendered_publication_generation() == frame->publication_generation) {
        revision = m_applied_revision.load();
        m_presented_session_id = model->session_id();
        m_presented_follow_generation = model->follow_generation();
        m_presented_runtime_generation = model->runtime_generation();
        m_presented_surface_id = model->surface_id();
    }
    // Without a renderer or a frame the remembered identity is forgotten, so becoming ready again
    // takes a fresh match and not just the return of the same session.
    if (!renderer_ready || !frame) {
        m_presented_session_id.clear();
        m_presented_follow_generation = 0;
        m_presented_runtime_generation = 0;
        m_presented_surface_id = 0;
        revision = 0;
    }
    bool const ready = renderer_ready && frame && revision != 0
        && m_presented_session_id == model->session_id()
        && m_presented_follow_generation == model->follow_generation()
        && m_presented_runtime_generation == model->runtime_generation()
        && m_presented_surface_id == model->surface_id();
    // Compared before the members are overwritten. A new revision counts as a change even if the
    // view was ready before and still is.
    bool const changed =
        ready != m_presentation_ready.load() || revision != m_presented_revision.load();
    m_presentation_ready = ready;
    m_presented_revision = revision;

    // An error does not rule out ready: an earlier frame can still be presented, which the log
    // tells apart as "ready_error" against "failed".
    bool const error = !render_error().isEmpty();
    QString state;
    if (!frame)
        state = u"cleared"_s;
    else if (ready)
        state = error ? u"ready_error"_s : u"ready"_s;
    else
        state = error ? u"failed"_s : u"preparing"_s;
    QString const session_tag =
        corvantic::companion::diagnostic_identity_tag(model ? model->session_id() : QString());
    quint64 const follow = model ? model->follow_generation() : 0;
    quint64 const runtime = model ? model->runtime_generation() : 0;
    quint64 const surface = model ? model->surface_id() : 0;
    // Leaves out the revision and the frame counters, so a state is logged when it is entered and
    // not once per frame. Twenty new frames on a ready surface add no further line.
    QString const key =
        u"%1:%2:%3:%4:%5"_s.arg(state, session_tag).arg(follow).arg(runtime).arg(surface);
    if (key != m_last_presentation_key) {
        m_last_presentation_key = key;
        write_mobile_diagnostic(QtDebugMsg,
            u"CORVANTIC_MOBILE_TERMINAL_PRESENTATION milestone=render_state state=%1 session=%2 "
            u"follow_generation=%3 runtime_generation=%4 surface=%5 revision=%6 "
            u"presented_revision=%7 frame_generation=%8 rendered_frame_generation=%9 "
            u"frame_sequence=%10 rendered_frame_sequence=%11 publication_generation=%12 "
            u"rendered_publication_generation=%13 error_present=%14"_s.arg(state, session_tag)
                .arg(follow)
                .arg(runtime)
                .arg(surface)
                .arg(model ? model->revision() : 0)
                .arg(revision)
                .arg(applied_generation)
                .arg(rendered_frame_generation())
                .arg(frame ? frame->frame_sequence : 0)
                .arg(rendered_frame_sequence())
                .arg(frame ? frame->publication_generation : 0)
                .arg(rendered_publication_generation())
                .arg(error ? 1 : 0),
            mobile_diagnostic_category());
    }
    // Emitted last, when both members hold their new values, so that a handler reads a consistent
    // pair.
    if (changed)
        Q_EMIT presentation_changed();
}

// Derives the cell height and the alignment from the frame the base canvas holds, not from the
// model, because both describe what is on screen. An implicit height of 960 with 40 rows gives 24
// per cell; no frame or no rows gives 0.
void Corvantic_mobile_terminal_canvas_item::refresh_presentation_geometry()
{
    std::shared_ptr<Frame const> const frame = canvas_frame();
    double const height = frame && frame->rows > 0 ? implicitHeight() / frame->rows : 0;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    if (height != m_local_cell_height) {
        m_local_cell_height = height;
        Q_EMIT local_cell_height_changed();
        if (!self)
            return;
    }
    std::shared_ptr<kzr_terminal::internal::Terminal_render_snapshot const> const snapshot =
        Render_bridge::render_snapshot(*this);
    // Top aligned means that the view is at the content's tail and everything since the start of
    // the cleared page fits. With that start at row 100 and an exclusive end of 130 there are 30
    // rows: 40 visible rows are enough, 24 are not. The 64-bit casts keep the subtraction from
    // overflowing.
    bool const top_aligned = snapshot && snapshot->viewport.content_tail == 1
        && std::int64_t { snapshot->presentation_visible_rows }
            >= std::int64_t { snapshot->viewport.content_end_row_exclusive }
                - snapshot->presentation_clear_page_start_row;
    if (top_aligned != m_presentation_top_aligned) {
        m_presentation_top_aligned = top_aligned;
        Q_EMIT presentation_alignment_changed();
    }
}

// Names the frame that was applied, not the newest one in the model, so that a scroll refers to
// what the person sees. There is no target while a frame is being applied, since the recorded
// identity and the render snapshot could then belong to different frames.
std::optional<Terminal_viewport_scroll_target>
Corvantic_mobile_terminal_canvas_item::viewport_scroll_target() const
{
    if (m_applying_frame || !m_applied_scroll_target)
        return std::nullopt;
    std::shared_ptr<kzr_terminal::internal::Terminal_render_snapshot const> const snapshot =
        Render_bridge::render_snapshot(*this);
    if (!snapshot)
        return std::nullopt;
    Terminal_viewport_scroll_target target = *m_applied_scroll_target;
    // The row count is filled in only at the content's tail; elsewhere it is sent as 0.
    target.presentation_rows =
        snapshot->viewport.content_tail == 1 ? snapshot->presentation_visible_rows : 0;
    return target;
}

// Geometry

QString Corvantic_mobile_terminal_canvas_item::geometry_mismatch_reason(double viewport_width,
    double viewport_height, bool companion_owns_sizing, qulonglong revision, int desired_columns,
    int desired_rows) const
{
    static_cast<void>(revision);
    // If the companion does not own the sizing, nothing is expected to match, and the answer is
    // the same empty string as for a match. The checks below stop at the first failure, so their
    // order decides which reason is given when several apply.
    if (!companion_owns_sizing)
        return {};
    Corvantic_mobile_terminal_canvas_model const* const model = m_model.data();
    std::shared_ptr<Frame const> const frame = model ? model->frame() : nullptr;
    if (!frame)
        return u"frame_unavailable"_s;
    if (!finite_positive(viewport_width) || !finite_positive(viewport_height))
        return u"viewport_invalid"_s;
    // The accepted size is compared with the viewport rounded down: 411.4 matches an accepted
    // width of 411 but not 412. The height is treated the same way.
    if (std::floor(viewport_width) != double(model->logical_width()))
        return u"accepted_width"_s;
    if (std::floor(viewport_height) != double(model->logical_height()))
        return u"accepted_height"_s;
    if (desired_columns <= 0 || desired_rows <= 0)
        return u"desired_grid_invalid"_s;
    if (desired_columns != frame->columns)
        return u"desired_columns"_s;
    if (desired_rows != frame->rows)
        return u"desired_rows"_s;
    // The columns must fill the width with less than one cell to spare. At a width of 411 and
    // cells of 8.4, 48 columns take 403.2 and leave 7.8, which passes; 47 leave 16.2 and 49 need
    // 411.6, so both fail. The 0.01 absorbs rounding.
    double const grid_width = frame->cell_width * frame->columns;
    if (grid_width > frame->logical_width + 0.01
        || frame->logical_width - grid_width >= frame->cell_width + 0.01)
        return u"columns"_s;
    // The same rule for the height: the rows may not overrun it, nor leave room for another whole
    // row.
    double const grid_height = frame->cell_height * frame->rows;
    if (grid_height > frame->logical_height + 0.01
        || frame->logical_height - grid_height >= frame->cell_height + 0.01)
        return u"rows"_s;
    return {};
}

// Logs a mismatch once for each combination of surface, sizing epoch and reason instead of on
// every call. It only reports and changes nothing about the sizing.
void Corvantic_mobile_terminal_canvas_item::report_geometry_diagnostic(double viewport_width,
    double viewport_height, bool companion_owns_sizing, qulonglong revision, int desired_columns,
    int desired_rows)
{
    Corvantic_mobile_terminal_canvas_model const* const model = m_model.data();
    QString const reason = companion_owns_sizing && model
        ? geometry_mismatch_reason(viewport_width, viewport_height, companion_owns_sizing, revision,
              desired_columns, desired_rows)
        : QString();
    if (reason.isEmpty()) {
        // Forgetting the key once the geometry fits lets the same mismatch be logged again if it
        // comes back later.
        m_last_geometry_key.clear();
        return;
    }
    QString const key = u"%1:%2:%3:%4:%5:%6"_s.arg(model->session_id())
                            .arg(model->follow_generation())
                            .arg(model->runtime_generation())
                            .arg(model->surface_id())
                            .arg(model->sizing_epoch(), reason);
    if (key == m_last_geometry_key)
        return;
    m_last_geometry_key = key;
    std::shared_ptr<Frame const> const frame = model->frame();
    auto fixed = [](double value, int decimals) { return QString::number(value, 'f', decimals); };
    // Each arg call fills the lowest numbers still open, so the calls have to stay in the order of
    // the placeholders. A call with several strings fills that many at once.
    write_mobile_diagnostic(QtDebugMsg,
        u"CORVANTIC_MOBILE_TERMINAL_GEOMETRY milestone=viewport session=%1 follow_generation=%2 "
        u"runtime_generation=%3 surface=%4 revision=%5 accepted=%6x%7 viewport=%8x%9 "
        u"content=%10x%11 grid=%12x%13 cell=%14x%15 reserved_right=%16 result=%17 reason=%18 "
        u"desired_grid=%19x%20"_s
            .arg(corvantic::companion::diagnostic_identity_tag(model->session_id()))
            .arg(model->follow_generation())
            .arg(model->runtime_generation())
            .arg(model->surface_id())
            .arg(revision)
            .arg(model->logical_width())
            .arg(model->logical_height())
            .arg(fixed(viewport_width, 2), fixed(viewport_height, 2),
                fixed(frame ? frame->logical_width : 0, 2),
                fixed(frame ? frame->logical_height : 0, 2))
            .arg(frame ? frame->columns : 0)
            .arg(frame ? frame->rows : 0)
            .arg(fixed(frame ? frame->cell_width : 0, 4), fixed(frame ? frame->cell_height : 0, 4),
                fixed(model->reserved_right_width(), 2), u"mismatch"_s, reason)
            .arg(desired_columns)
            .arg(desired_rows),
        mobile_diagnostic_category());
}

// Asks QFontInfo what the requested family resolves to on this device, which shows in the log when
// the font system has substituted another. The font built here serves the log alone and is not
// handed to the canvas.
void Corvantic_mobile_terminal_canvas_item::log_font_selection()
{
    QFont font(font_family(), -1, -1, false);
    font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    font.setFixedPitch(true);
    QFontInfo const resolved(font);
    write_mobile_diagnostic(QtDebugMsg,
        u"CORVANTIC_MOBILE_TERMINAL_FONT milestone=selection requested=%1 resolved=%2 "
        u"fixed_pitch=%3 strategy=%4"_s.arg(font.families().join(u'|'), resolved.family())
            .arg(resolved.fixedPitch() ? 1 : 0)
            .arg(int(font.styleStrategy())),
        mobile_diagnostic_category());
}

// Input properties

void Corvantic_mobile_terminal_canvas_item::set_input_owner(QObject* owner)
{
    if (owner == m_input_owner.data())
        return;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    // Runs before the owner is replaced, so any request raised by dismissing the selection still
    // goes to the owner it belongs to.
    finish_terminal_editing();
    if (!self)
        return;
    disconnect(m_input_owner_connection);
    cancel_native_composition();
    abandon_mouse_clicks();
    m_input_owner = owner;
    if (owner) {
        // Selected text is bound to the owner it was read through. Once that owner is destroyed
        // the text no longer passes its validity check, so it is dropped and listeners are told.
        m_input_owner_connection = connect(owner, &QObject::destroyed, this,
            [this] { static_cast<void>(retire_selected_text()); });
    }
    Q_EMIT input_owner_changed();
}

void Corvantic_mobile_terminal_canvas_item::set_authorization_scope(QString const& scope)
{
    if (scope == m_authorization_scope)
        return;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    cancel_native_composition();
    abandon_mouse_clicks();
    m_authorization_scope = scope;
    // Text selected under one scope must not stay on offer under another. The result says whether
    // the item survived the signal, not whether there was any text.
    if (retire_selected_text())
        Q_EMIT authorization_scope_changed();
}

void Corvantic_mobile_terminal_canvas_item::set_input_enabled(bool enabled)
{
    if (enabled == m_input_enabled)
        return;
    m_input_enabled = enabled;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    // Withdraws what depends on input before anyone is told. Disarming control emits a signal, so
    // the item is checked again before its focus is touched.
    if (!enabled) {
        abandon_mouse_clicks();
        dismiss_touch_context_menu();
        clear_control_armed();
        if (!self)
            return;
        clear_disabled_input_focus();
    }
    // inputMethodQuery answers ImEnabled from this flag, so the platform has to be made to ask
    // again; it would otherwise go on using the old answer.
    QGuiApplication::inputMethod()->update(Qt::ImEnabled);
    if (self)
        Q_EMIT input_enabled_changed();
}

void Corvantic_mobile_terminal_canvas_item::set_retain_custom_input_focus(bool retain)
{
    if (retain == m_retain_custom_input_focus)
        return;
    m_retain_custom_input_focus = retain;
    // Ending the retention while input is disabled has to give up the focus that it was holding.
    clear_disabled_input_focus();
    Q_EMIT retain_custom_input_focus_changed();
}

void Corvantic_mobile_terminal_canvas_item::set_paste_enabled(bool enabled)
{
    if (enabled == m_paste_enabled)
        return;
    m_paste_enabled = enabled;
    if (!enabled)
        dismiss_touch_context_menu();
    Q_EMIT paste_enabled_changed();
}

void Corvantic_mobile_terminal_canvas_item::set_system_input_method_enabled(bool enabled)
{
    if (enabled == m_system_input_method_enabled)
        return;
    m_system_input_method_enabled = enabled;
    setFlag(QQuickItem::ItemAcceptsInputMethod, enabled);
    // The input method serves whichever item has the focus. Without this check, switching the
    // setting on an unfocused terminal would close the keyboard of another field.
    if (!enabled && hasActiveFocus()) {
        QGuiApplication::inputMethod()->reset();
        QGuiApplication::inputMethod()->hide();
    }
    QGuiApplication::inputMethod()->update(Qt::ImEnabled);
    Q_EMIT system_input_method_enabled_changed();
}

void Corvantic_mobile_terminal_canvas_item::set_keep_keyboard_hidden(bool hidden)
{
    if (hidden == m_keep_keyboard_hidden)
        return;
    m_keep_keyboard_hidden = hidden;
    // handle_terminal_tap sends clicks only while the keyboard is kept hidden and no host keyboard
    // is visible. A change of either setting therefore lets go of clicks made under the earlier
    // one.
    abandon_mouse_clicks();
    Q_EMIT keep_keyboard_hidden_changed();
}

void Corvantic_mobile_terminal_canvas_item::set_host_keyboard_visible(bool visible)
{
    if (visible == m_host_keyboard_visible)
        return;
    m_host_keyboard_visible = visible;
    abandon_mouse_clicks();
    Q_EMIT host_keyboard_visible_changed();
}

void Corvantic_mobile_terminal_canvas_item::set_native_editing_target(QString const& target)
{
    if (target == m_native_editing_target)
        return;
    // Queued events were typed for the old target. They are dropped before the new one is stored,
    // or a later retry would deliver them to the wrong place.
    cancel_native_composition();
    abandon_mouse_clicks();
    m_native_editing_target = target;
    cancel_touch_gesture();
    Q_EMIT native_editing_target_changed();
}

void Corvantic_mobile_terminal_canvas_item::set_control_armed(bool armed)
{
    if (armed == m_control_armed)
        return;
    // Arming lasts for one input: accepted keys, and commits that are accepted or queued, clear it
    // again.
    m_control_armed = armed;
    Q_EMIT control_armed_changed();
}

// Corrections that help with prose would alter commands, so automatic capitals and predictions are
// declined.
Qt::InputMethodHints Corvantic_mobile_terminal_canvas_item::input_method_hints()
{
    return Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText
        | Qt::ImhMultiLine;
}

void Corvantic_mobile_terminal_canvas_item::clear_control_armed()
{
    set_control_armed(false);
}

// The property takes any QObject, so this is null for an unset, destroyed or differently typed
// owner. Callers ask again after a call that can run foreign code instead of keeping the pointer.
Corvantic_mobile_terminal_input_owner* Corvantic_mobile_terminal_canvas_item::owner() const
{
    return qobject_cast<Corvantic_mobile_terminal_input_owner*>(m_input_owner.data());
}

bool Corvantic_mobile_terminal_canvas_item::application_active() const
{
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

bool Corvantic_mobile_terminal_canvas_item::accepts_key_input() const
{
    return m_input_enabled && isVisible() && hasActiveFocus() && application_active();
}

void Corvantic_mobile_terminal_canvas_item::clear_disabled_input_focus()
{
    if (m_input_enabled || !hasActiveFocus())
        return;
    // Focus outlives disabled input only when a custom input replaces the system's input method.
    // With the system method enabled, the focus would keep its keyboard open over a terminal that
    // takes nothing.
    if (m_retain_custom_input_focus && !m_system_input_method_enabled)
        return;
    setFocus(false);
    QGuiApplication::inputMethod()->reset();
    QGuiApplication::inputMethod()->hide();
}

// Input-method compositions

void Corvantic_mobile_terminal_canvas_item::reset_composition()
{
    // Marks everything begun earlier as outdated. retry_native_composition,
    // settle_keyboard_composition and keyPressEvent compare this number after calls that can lead
    // back here, and stop if it has moved.
    ++m_editing_generation;
    m_native_input_queue.clear();
    if (m_composition_active && m_system_input_method_enabled && hasActiveFocus()) {
        // The input method answers its reset with an event of its own, which is not input.
        m_resetting_input_method = true;
        QGuiApplication::inputMethod()->reset();
        m_resetting_input_method = false;
    }
    m_composition_active = false;
}

void Corvantic_mobile_terminal_canvas_item::cancel_native_composition()
{
    reset_composition();
}

// Queues an event that could not be delivered yet. Successive provisional texts collapse into the
// newest, so "h", "he" and "hel" leave one entry, while commits and replacements keep their own
// entries and their order.
void Corvantic_mobile_terminal_canvas_item::retain_native_input(Native_input_event event)
{
    bool const pure = is_pure_preedit_update(event);
    if (pure && !m_native_input_queue.empty()) {
        Native_input_event& newest = m_native_input_queue.back();
        // The front entry may be on its way to the owner, and retry_native_composition removes it
        // afterwards. An update merged into it would be removed with it and never sent.
        bool const being_delivered = m_native_input_queue.size() == 1 && m_sending_native_input;
        if (is_pure_preedit_update(newest) && !being_delivered) {
            newest = std::move(event);
            return;
        }
    }
    // Clearing provisional text matters only if some was queued before it. With an empty queue, or
    // behind an entry that already ends without any, the event says nothing new.
    if (pure && event.preedit.isEmpty()
        && (m_native_input_queue.empty() || m_native_input_queue.back().preedit.isEmpty()))
        return;
    m_native_input_queue.push_back(std::move(event));
}

// Delivers the queue in order and returns true once it is empty. A refused entry stays at the
// front for the next attempt, so nothing behind it can overtake it. A call made from inside a
// delivery returns false, which keeps the same entry from being sent twice.
bool Corvantic_mobile_terminal_canvas_item::retry_native_composition()
{
    if (m_native_input_queue.empty())
        return true;
    if (!owner() || !m_input_enabled || m_native_editing_target.isEmpty() || m_sending_native_input)
        return false;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    quint64 const generation = m_editing_generation;
    m_sending_native_input = true;
    for (;;) {
        Corvantic_mobile_terminal_input_owner* const target = owner();
        if (!target) {
            m_sending_native_input = false;
            return false;
        }
        // Copied, because the call below can lead to a reset that clears the queue.
        Native_input_event const event = m_native_input_queue.front();
        bool const accepted = target->send_terminal_input_method_event(event.preedit, event.commit,
            event.replacement_start, event.replacement_length, event.cursor_position,
            event.control);
        if (!self)
            return false;
        // A changed generation means the queue was reset during the call. Its front is then no
        // longer the event just sent and must not be removed.
        if (!accepted || generation != m_editing_generation) {
            m_sending_native_input = false;
            return false;
        }
        m_native_input_queue.pop_front();
        if (m_native_input_queue.empty()) {
            m_sending_native_input = false;
            return true;
        }
    }
}

// Handles provisional and committed text from the input method. With an empty queue the event goes
// straight to the owner, and the event's accepted flag passes the answer back. If older input is
// still waiting, the event joins the queue and a retry is made, so that text reaches the terminal
// in the order in which it was typed.
void Corvantic_mobile_terminal_canvas_item::inputMethodEvent(QInputMethodEvent* event)
{
    if (event == nullptr)
        return;
    // This is the input method's answer to the reset in reset_composition; treating it as typing
    // would send text that was just cancelled.
    if (m_resetting_input_method) {
        event->accept();
        return;
    }
    QString const preedit = event->preeditString();
    QString const commit = event->commitString();
    // Without a cursor attribute the cursor sits at the end of the provisional text. A given
    // position is clamped, so 7 in "abc" becomes 3.
    int cursor = int(preedit.size());
    for (QInputMethodEvent::Attribute const& attribute : event->attributes()) {
        if (attribute.type == QInputMethodEvent::Cursor) {
            cursor = std::clamp(attribute.start, 0, int(preedit.size()));
            break;
        }
    }
    // The armed state travels with the event, so a commit that has to wait still carries control
    // after the key has been disarmed.
    Native_input_event incoming { preedit, commit, event->replacementStart(),
        event->replacementLength(), cursor, m_control_armed };
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);

    if (!m_native_input_queue.empty()) {
        // Undelivered input goes first: this event waits behind it.
        retain_native_input(std::move(incoming));
        m_composition_active = !preedit.isEmpty();
        if (m_control_armed && !commit.isEmpty())
            clear_control_armed();
        if (!self)
            return;
        // This event comes from the commit in settle_keyboard_composition. It is queued but
        // reported as refused: settling then fails visibly, and the text goes out with a later
        // retry.
        if (m_committing_composition) {
            m_commit_accepted = false;
            event->ignore();
            return;
        }
        bool const delivered = retry_native_composition();
        if (!self)
            return;
        if (!delivered)
            m_commit_accepted = false;
        event->setAccepted(delivered);
        return;
    }

    m_composition_active = !preedit.isEmpty();
    Corvantic_mobile_terminal_input_owner* const target = owner();
    if (!target || !m_input_enabled) {
        m_commit_accepted = false;
        event->ignore();
        return;
    }
    // Remembered because the owner's handler can change any of them. A refused commit is kept only
    // if target, owner and scope are still the same, so that text typed for one session is not
    // replayed into another.
    QString const kept_target = m_native_editing_target;
    QPointer<QObject> const kept_owner = m_input_owner;
    QString const kept_scope = m_authorization_scope;
    bool const accepted = target->send_terminal_input_method_event(incoming.preedit,
        incoming.commit, incoming.replacement_start, incoming.replacement_length,
        incoming.cursor_position, incoming.control);
    if (!self)
        return;
    if (accepted) {
        if (m_control_armed && !commit.isEmpty())
            clear_control_armed();
        if (!self)
            return;
        // Typing closes an open menu. During a menu's preparation this event may be the very
        // commit which that preparation asked for, so the menu is left alone.
        if (!m_touch_menu_preparation_pending)
            dismiss_touch_context_menu();
        event->accept();
        return;
    }
    m_commit_accepted = false;
    event->ignore();
    // A commit refused while settling is kept, so that the next retry still delivers it.
    if (m_committing_composition
        && (!commit.isEmpty() || incoming.replacement_start != 0
            || incoming.replacement_length != 0)
        && !kept_target.isEmpty() && kept_target == m_native_editing_target
        && kept_owner == m_input_owner && kept_scope == m_authorization_scope) {
        retain_native_input(std::move(incoming));
        if (m_control_armed && !commit.isEmpty())
            clear_control_armed();
    }
}

// Brings typed text to the terminal before an action that must come after it, such as a paste.
// Queued events go first; then the input method is asked to commit what is still open, and
// inputMethodEvent reports a refusal through m_commit_accepted. Failure to deliver emits a notice,
// while a composition reset in the meantime returns false silently.
bool Corvantic_mobile_terminal_canvas_item::settle_keyboard_composition()
{
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    // While a menu is being prepared its gesture is left to the menu's own steps, which cancel it
    // if the menu is for paste.
    if (!m_touch_menu_preparation_pending)
        cancel_touch_gesture();
    quint64 const generation = m_editing_generation;
    bool const delivered = retry_native_composition();
    if (!self)
        return false;
    if (!delivered) {
        Q_EMIT terminal_edit_notice(k_composition_notice);
        return false;
    }
    if (generation != m_editing_generation)
        return false;
    if (!m_composition_active)
        return true;
    if (m_system_input_method_enabled && hasActiveFocus()) {
        if (!m_input_enabled || m_native_editing_target.isEmpty()) {
            Q_EMIT terminal_edit_notice(k_composition_notice);
            return false;
        }
        m_committing_composition = true;
        // Starts as true because inputMethodEvent only ever lowers it. A commit that produces no
        // event therefore counts as accepted.
        m_commit_accepted = true;
        // The input method answers at once with the commit as an input-method event.
        QGuiApplication::inputMethod()->commit();
        if (!self)
            return false;
        m_committing_composition = false;
        if (!m_commit_accepted) {
            Q_EMIT terminal_edit_notice(k_composition_notice);
            return false;
        }
        return generation == m_editing_generation;
    }
    // Reached when a composition is open but this item has no access to the input method, so
    // nothing can make it commit.
    Q_EMIT terminal_edit_notice(k_composition_notice);
    return false;
}

// True means that the keyboard was asked for, not that it is on screen.
bool Corvantic_mobile_terminal_canvas_item::request_native_keyboard()
{
    if (m_keep_keyboard_hidden || !m_system_input_method_enabled || !m_input_enabled || !isVisible()
        || !hasActiveFocus() || !application_active())
        return false;
    QGuiApplication::inputMethod()->show();
    return true;
}

// Keys

void Corvantic_mobile_terminal_canvas_item::keyPressEvent(QKeyEvent* event)
{
    if (event == nullptr)
        return;
    // Takes the same prepared path as a paste from the menu. The event is accepted even if the
    // paste then proves unavailable, as the person gets a notice and the key must not be handled
    // elsewhere.
    if (accepts_key_input() && m_paste_enabled && event->matches(QKeySequence::Paste)) {
        request_phone_clipboard_paste();
        event->accept();
        return;
    }
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    dismiss_touch_context_menu();
    if (!owner() || !accepts_key_input()) {
        event->ignore();
        return;
    }
    quint64 const generation = m_editing_generation;
    // Waiting text goes ahead of the key. Otherwise Enter could reach the terminal before the
    // words typed in front of it.
    bool const delivered = retry_native_composition();
    if (!self)
        return;
    // The retry can run foreign code, so the owner, the focus and the generation are all checked
    // again before the key is sent.
    Corvantic_mobile_terminal_input_owner* const target = owner();
    if (!delivered || generation != m_editing_generation || !accepts_key_input() || !target) {
        Q_EMIT terminal_edit_notice(k_composition_notice);
        event->ignore();
        return;
    }

    bool accepted = false;
    QString name = key_name(event->key());
    if (!name.isEmpty()) {
        // Shift with Left becomes "shift+left". The prefix also means that Shift with Backspace no
        // longer equals "backspace" and is sent as a named key.
        if (event->modifiers().testFlag(Qt::ShiftModifier) && event->key() != Qt::Key_Backtab)
            name.prepend(u"shift+"_s);
        accepted = name == u"backspace"_s ? target->backspace_terminal_input()
                                          : target->send_terminal_key(name);
    } else {
        QString const text = event->text();
        // A bare modifier key, for example, has no text. It is passed on and leaves an armed
        // control key armed.
        if (text.isEmpty()) {
            event->ignore();
            return;
        }
        // Control from the screen and from a physical keyboard take the same route, as a commit
        // with the control flag set and no provisional text.
        if (m_control_armed || event->modifiers().testFlag(Qt::ControlModifier))
            accepted = target->send_terminal_input_method_event(QString(), text, 0, 0, 0, true);
        else
            accepted = target->send_terminal_text(text);
    }
    if (!self)
        return;
    if (!accepted) {
        event->ignore();
        return;
    }
    // Accepted input of either kind uses up the armed control key; after a refusal it stays armed
    // for another try.
    clear_control_armed();
    if (self)
        event->accept();
}

// Describes an empty editor: position 0, no selection and no surrounding text. The input method
// thus learns nothing of the terminal's content and has no text that it could offer to replace.
QVariant Corvantic_mobile_terminal_canvas_item::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return m_input_enabled && m_system_input_method_enabled;
    case Qt::ImCursorRectangle:
        return QRectF(0, 0, 1, 1);
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition:
        return 0;
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
    case Qt::ImTextBeforeCursor:
    case Qt::ImTextAfterCursor:
        return QString();
    case Qt::ImHints:
        return int(input_method_hints());
    default:
        return {};
    }
}

// Touch selection, taps, the editing menu and the clipboard

bool Corvantic_mobile_terminal_canvas_item::touch_paste_available() const
{
    return m_input_enabled && m_paste_enabled;
}

QString Corvantic_mobile_terminal_canvas_item::phone_clipboard_text() const
{
    return QGuiApplication::clipboard()->text(QClipboard::Clipboard);
}

void Corvantic_mobile_terminal_canvas_item::set_phone_clipboard_text(QString const& text)
{
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

void Corvantic_mobile_terminal_canvas_item::abandon_mouse_clicks()
{
    // The completions of outstanding clicks are bound to the context and go with it.
    delete m_mouse_click_context;
    m_mouse_click_context = nullptr;
}

// Names the surface the model follows at this moment, so that an answer arriving later can be
// checked by touch_target_identity_is_current. It needs a model but no frame; without a source the
// target does not depend on a selection.
std::optional<Corvantic_mobile_terminal_canvas_item::Touch_menu_target>
Corvantic_mobile_terminal_canvas_item::model_target(
    std::optional<kzr_terminal::terminal_selection_source_t> source) const
{
    Corvantic_mobile_terminal_canvas_model const* const model = m_model.data();
    if (!model)
        return std::nullopt;
    return Touch_menu_target { model->session_id(), model->follow_generation(),
        model->runtime_generation(), model->surface_id(), std::move(source) };
}

// The surface must be the same in all four values, and there must be a frame. A target with a
// source also needs the frame to show a selection from that source, while a paste target has none
// and outlives changes of the selection.
bool Corvantic_mobile_terminal_canvas_item::touch_target_identity_is_current(
    Touch_menu_target const& target) const
{
    Corvantic_mobile_terminal_canvas_model const* const model = m_model.data();
    std::shared_ptr<Frame const> const frame = model ? model->frame() : nullptr;
    if (!frame || target.session_id != model->session_id()
        || target.follow_generation != model->follow_generation()
        || target.runtime_generation != model->runtime_generation()
        || target.surface_id != model->surface_id())
        return false;
    return !target.source || (frame->selection && frame->selection->source == *target.source);
}

bool Corvantic_mobile_terminal_canvas_item::touch_menu_target_is_current() const
{
    return m_touch_menu_target && isVisible() && !m_disconnected && application_active()
        && touch_target_identity_is_current(*m_touch_menu_target);
}

// Asks more than the menu check about who may have the text, namely the same living owner and the
// same scope, where an empty scope matches nothing. It asks less about the frame, which may even
// be absent.
bool Corvantic_mobile_terminal_canvas_item::selected_text_target_is_current(
    Selected_text_snapshot const& snapshot) const
{
    Corvantic_mobile_terminal_canvas_model const* const model = m_model.data();
    if (!model || !snapshot.input_owner || snapshot.input_owner != m_input_owner
        || snapshot.authorization_scope.isEmpty()
        || snapshot.authorization_scope != m_authorization_scope)
        return false;
    // The follow generation is not compared: a new follow of the same surface keeps its text.
    return snapshot.target.session_id == model->session_id()
        && snapshot.target.runtime_generation == model->runtime_generation()
        && snapshot.target.surface_id == model->surface_id();
}

bool Corvantic_mobile_terminal_canvas_item::selected_text_available() const
{
    return m_selected_text && m_selected_text->text
        && selected_text_target_is_current(*m_selected_text);
}

// Returns whether the item still exists, not whether something was dropped. The snapshot is taken
// out before the signal, so a handler already finds it gone, and the signal is sent only if text
// had been on offer.
bool Corvantic_mobile_terminal_canvas_item::retire_selected_text()
{
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    std::shared_ptr<Selected_text_snapshot> const dropped = std::move(m_selected_text);
    m_selected_text.reset();
    if (dropped && dropped->text)
        Q_EMIT selected_text_changed();
    return !self.isNull();
}

// Moves the snapshot made by submit_touch_selection one step on: it waits for the confirmed
// selection, then for a frame that shows it, and then asks once for the text. Both
// complete_touch_selection and refresh_frame call it, because the confirmation and the frame can
// arrive in either order. False means that the item was destroyed.
bool Corvantic_mobile_terminal_canvas_item::refresh_selected_text()
{
    std::shared_ptr<Selected_text_snapshot> const snapshot = m_selected_text;
    if (!snapshot)
        return true;
    if (!selected_text_target_is_current(*snapshot))
        return retire_selected_text();
    // The model exists here, since the check above fails without one.
    std::shared_ptr<Frame const> const frame = m_model->frame();
    std::optional<kzr_terminal::Terminal_canvas_selection> const* const overlay =
        frame ? &frame->selection : nullptr;
    bool const has_overlay = overlay && overlay->has_value();
    std::uint64_t const generation = snapshot->copy_request.selection_generation;
    // With a confirmed generation of 7, an overlay of generation 8 or one of generation 7 without
    // a selection retires the snapshot. Generation 6 is only a frame that lags behind, and the
    // code below waits for the next.
    if (has_overlay && snapshot->selection_confirmed
        && (generation < (*overlay)->selection_generation
            || (generation == (*overlay)->selection_generation && !(*overlay)->has_selection)))
        return retire_selected_text(); // the desktop moved on
    if (snapshot->text || snapshot->copy_requested || !snapshot->selection_confirmed)
        return true;
    if (m_disconnected) {
        // No copy goes out after the link returns: the selection may be gone by then.
        snapshot->copy_requested = true;
        return true;
    }
    if (!has_overlay || (*overlay)->selection_generation < generation)
        return true;
    // Set before the remaining checks, so a snapshot makes at most one attempt. If one of them
    // fails, it stays without text and is not tried again with a later frame.
    snapshot->copy_requested = true;
    if (!touch_target_identity_is_current(snapshot->target) || !(*overlay)->has_selection
        || (*overlay)->selection_generation != generation)
        return true;
    Corvantic_mobile_terminal_input_owner* const target = owner();
    if (!target)
        return true;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    target->submit_terminal_selection(snapshot->copy_request, this,
        [self, snapshot](kzr_terminal::Terminal_touch_selection_result const& result) {
            if (self)
                self->complete_copy(result, snapshot);
        });
    return !self.isNull();
}

// Accepts a copy only for the snapshot that asked for it: the pointer must still be the current
// one, and the request id, action and generation must match. A late answer to an older selection
// is dropped silently. Unlike selected_text_available, this also requires the follow generation
// and the selection source to be unchanged.
void Corvantic_mobile_terminal_canvas_item::complete_copy(
    kzr_terminal::Terminal_touch_selection_result const& result,
    std::shared_ptr<Selected_text_snapshot> const& snapshot)
{
    if (snapshot != m_selected_text || !selected_text_target_is_current(*snapshot) || m_disconnected
        || !touch_target_identity_is_current(snapshot->target))
        return;
    if (result.request_id != snapshot->copy_request.request_id
        || result.action != kzr_terminal::Terminal_touch_selection_action::copy
        || result.status != kzr_terminal::Terminal_touch_selection_status::ok
        || result.selection_generation != snapshot->copy_request.selection_generation)
        return;
    // Only text the codec keeps whole is offered: it turns oversized text into a refusal.
    std::optional<kzr_terminal::Terminal_touch_selection_result> const kept =
        kzr_terminal::touch_selection_codec::decode_result(
            kzr_terminal::touch_selection_codec::encode_result(result));
    if (!kept || !(*kept == result))
        return;
    snapshot->text = result.text;
    Q_EMIT selected_text_changed();
}

// Passes a selection request from the base canvas to the owner. A request that starts or clears a
// selection drops the earlier text first, and the end of a gesture prepares the snapshot from
// which the text is later fetched. The answer comes back through complete_touch_selection,
// including an answer made up here if nothing could be sent.
void Corvantic_mobile_terminal_canvas_item::submit_touch_selection(
    kzr_terminal::Terminal_touch_selection_request const& request)
{
    using Action = kzr_terminal::Terminal_touch_selection_action;
    if (request.action == Action::copy)
        return; // the item asks for copies itself
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    bool const starts = request.action == Action::select_word
        || request.action == Action::begin_handle || request.action == Action::clear;
    if (starts && !retire_selected_text())
        return;
    if (request.action == Action::end_gesture && m_model && !m_disconnected
        && !m_authorization_scope.isEmpty()) {
        // A repeated end of the same gesture keeps its snapshot, which may already be confirmed or
        // hold text.
        bool const same = m_selected_text
            && m_selected_text->copy_request.request_id == request.request_id
            && m_selected_text->copy_request.gesture_id == request.gesture_id;
        if (!same) {
            if (!retire_selected_text())
                return;
            auto snapshot = std::make_shared<Selected_text_snapshot>();
            snapshot->copy_request = request;
            // The gesture's request is reused for the copy under the same ids. Its selection
            // generation is provisional until complete_touch_selection replaces it with the
            // confirmed one.
            snapshot->copy_request.action = Action::copy;
            snapshot->target = *model_target(request.source);
            snapshot->input_owner = m_input_owner;
            snapshot->authorization_scope = m_authorization_scope;
            m_selected_text = std::move(snapshot);
        }
    }
    if (request.action == Action::select_word || request.action == Action::begin_handle) {
        Q_EMIT terminal_edit_notice(QString());
        if (!self)
            return;
    }
    // Captured now, since the model may follow another surface by the time the answer comes. Only
    // clearing needs it, to decide whether a failure is still worth reporting.
    std::optional<Touch_menu_target> const clear_target =
        request.action == Action::clear ? model_target(request.source) : std::nullopt;
    QPointer<QObject> const owner_then = m_input_owner;
    std::shared_ptr<Selected_text_snapshot> const snapshot_then = m_selected_text;
    std::uint64_t const request_generation = request.selection_generation;
    auto completion = [self, clear_target, owner_then, snapshot_then, request_generation](
                          kzr_terminal::Terminal_touch_selection_result const& result) {
        if (self)
            self->complete_touch_selection(
                result, clear_target, owner_then, snapshot_then, request_generation);
    };
    Corvantic_mobile_terminal_input_owner* const target = owner();
    bool const submitted = target && target->submit_terminal_selection(request, this, completion);
    if (!self || submitted)
        return;
    // The base canvas is waiting for an answer. The same completion is used, so a request that
    // could not be sent ends like one the desktop refused, and an unconfirmed snapshot of an ended
    // gesture is retired.
    kzr_terminal::Terminal_touch_selection_result unavailable;
    unavailable.request_id = request.request_id;
    unavailable.action = request.action;
    unavailable.status = kzr_terminal::Terminal_touch_selection_status::unavailable;
    unavailable.reason = u"Terminal text selection is unavailable."_s;
    completion(unavailable);
}

void Corvantic_mobile_terminal_canvas_item::complete_touch_selection(
    kzr_terminal::Terminal_touch_selection_result const& result,
    std::optional<Touch_menu_target> const& clear_target, QPointer<QObject> const& owner_then,
    std::shared_ptr<Selected_text_snapshot> const& snapshot_then, std::uint64_t request_generation)
{
    using Action = kzr_terminal::Terminal_touch_selection_action;
    using Status = kzr_terminal::Terminal_touch_selection_status;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    // A failed clear is reported only while it still concerns the person: same owner, same surface
    // and, below, the same selection generation on screen.
    if (result.action == Action::clear && result.status != Status::ok && clear_target && isVisible()
        && !m_disconnected && owner_then == m_input_owner
        && touch_target_identity_is_current(*clear_target)) {
        std::shared_ptr<Frame const> const frame = m_model->frame();
        if (frame->selection && frame->selection->selection_generation == request_generation) {
            Q_EMIT terminal_edit_notice(result.reason.isEmpty()
                    ? u"The terminal selection could not be cleared."_s
                    : result.reason);
            if (!self)
                return;
        }
    }
    // Runs for every result, before the snapshot checks, because the base canvas has to finish its
    // request even when the text is no longer wanted.
    complete_touch_selection_request(result);
    if (!self || !snapshot_then || snapshot_then != m_selected_text
        || snapshot_then->selection_confirmed
        || result.request_id != snapshot_then->copy_request.request_id
        || result.action != Action::end_gesture)
        return;
    if (result.status != Status::ok) {
        retire_selected_text();
        return;
    }
    // The copy has to name the generation that the desktop reports for the finished gesture. With
    // it set, the next call can ask for the text at once if the frame is already there.
    snapshot_then->selection_confirmed = true;
    snapshot_then->copy_request.selection_generation = result.selection_generation;
    refresh_selected_text();
}

// Writes to the clipboard only text that was fetched and still belongs to the current owner, scope
// and surface; otherwise the clipboard keeps what it had.
bool Corvantic_mobile_terminal_canvas_item::copy_selected_text()
{
    if (!selected_text_available())
        return false;
    set_phone_clipboard_text(*m_selected_text->text);
    return true;
}

void Corvantic_mobile_terminal_canvas_item::handle_terminal_tap(
    kzr_terminal::terminal_tap_t const& tap)
{
    // Policy 2 is ignored altogether. Other taps are announced with a flag that is true for policy
    // 0, and only policy 1 can go on to become a mouse click.
    if (tap.policy == 2)
        return;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    // Owner and scroll target are captured before the signals below, whose handlers can change
    // both. The click has to refer to the frame that was tapped.
    QPointer<QObject> const owner_then = m_input_owner;
    std::optional<Terminal_viewport_scroll_target> const scroll =
        m_applied_scroll_target ? viewport_scroll_target() : std::nullopt;
    Q_EMIT terminal_edit_notice(QString());
    if (!self)
        return;
    Q_EMIT terminal_tap_action(tap.policy == 0);
    if (!self)
        return;
    if (tap.policy != 1 || !m_input_enabled || !m_keep_keyboard_hidden || m_host_keyboard_visible)
        return;
    // Taking the focus can run further handlers, so the owner is fetched and compared only
    // afterwards.
    forceActiveFocus();
    Corvantic_mobile_terminal_input_owner* const target = owner();
    if (!tap.target || owner_then != m_input_owner || !target || !scroll)
        return;
    kzr_terminal::terminal_mouse_click_request_t request;
    // Numbers start at 1 and rise for the life of the item, so two clicks from it do not share an
    // id.
    request.request_id = ++m_mouse_click_sequence;
    request.source = tap.target->source;
    request.frame_sequence = tap.target->frame_sequence;
    request.publication_generation = tap.target->publication_generation;
    request.display_row = tap.target->display_row;
    request.row = tap.target->row;
    request.column = tap.target->column;
    // One context serves the clicks until abandon_mouse_clicks deletes it; it is created again on
    // demand.
    if (!m_mouse_click_context)
        m_mouse_click_context = new QObject(this);
    target->submit_terminal_mouse_click(*scroll, request, m_mouse_click_context,
        [](kzr_terminal::Terminal_mouse_click_result const&) { });
}

void Corvantic_mobile_terminal_canvas_item::cancel_terminal_tap()
{
    cancel_touch_gesture();
    abandon_mouse_clicks();
}

// Records what a menu or a paste will act on and marks its preparation as pending. An earlier
// preparation is dismissed first, even if the new one is then refused. After true,
// present_touch_context_menu or paste_phone_clipboard has to follow, since the pending mark also
// changes how input-method events treat the menu.
bool Corvantic_mobile_terminal_canvas_item::capture_touch_menu_target(
    kzr_terminal::Terminal_touch_menu menu)
{
    dismiss_touch_context_menu();
    Corvantic_mobile_terminal_canvas_model const* const model = m_model.data();
    std::shared_ptr<Frame const> const frame = model ? model->frame() : nullptr;
    if (!frame || m_disconnected || !isVisible())
        return false;
    bool const paste = menu == kzr_terminal::Terminal_touch_menu::paste;
    if (paste && (!m_input_enabled || !m_paste_enabled))
        return false;
    if (!paste && !frame->selection)
        return false;
    m_touch_menu_target =
        model_target(paste ? std::nullopt : std::optional(frame->selection->source));
    m_touch_menu_kind = menu;
    m_touch_menu_preparation_pending = true;
    return true;
}

// Raising the generation makes a late native_touch_menu_action for the old menu ineffective. The
// method may be called with no menu open, which many callers rely on.
void Corvantic_mobile_terminal_canvas_item::dismiss_touch_context_menu()
{
    // This platform has no native editing menu: nothing is shown to take down.
    ++m_touch_menu_generation;
    m_touch_menu_target.reset();
    m_touch_menu_preparation_pending = false;
}

void Corvantic_mobile_terminal_canvas_item::cancel_touch_context_menu(
    kzr_terminal::Terminal_touch_menu menu)
{
    if (menu == kzr_terminal::Terminal_touch_menu::paste)
        cancel_touch_gesture();
    dismiss_touch_context_menu();
}

// Only starts the preparation: the signal asks for composed text to be settled, and the result
// comes back through present_touch_context_menu. If there is nothing to act on, the request is
// cancelled without a notice.
void Corvantic_mobile_terminal_canvas_item::prepare_touch_context_menu(
    kzr_terminal::Terminal_touch_menu menu, QRectF const& anchor, qulonglong selection_generation)
{
    if (capture_touch_menu_target(menu)) {
        m_touch_menu_anchor = anchor;
        m_touch_menu_selection_generation = selection_generation;
        Q_EMIT touch_menu_preparation_requested();
        return;
    }
    cancel_touch_context_menu(menu);
}

// The pending mark stays set while the composition settles, so that the resulting input event does
// not dismiss the menu it is preparing. Success also requires that the target is still current,
// since settling can take the view to another state.
bool Corvantic_mobile_terminal_canvas_item::settle_terminal_composition(bool composition_accepted)
{
    if (!composition_accepted) {
        m_touch_menu_preparation_pending = false;
        return false;
    }
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    bool const settled = settle_keyboard_composition();
    if (!self)
        return false;
    m_touch_menu_preparation_pending = false;
    return settled && touch_menu_target_is_current();
}

void Corvantic_mobile_terminal_canvas_item::present_touch_context_menu(bool composition_accepted)
{
    if (!m_touch_menu_preparation_pending)
        return;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    // Copied before settling, because the handlers that run meanwhile can start another menu and
    // overwrite the member.
    kzr_terminal::Terminal_touch_menu const menu = m_touch_menu_kind;
    bool const settled = settle_terminal_composition(composition_accepted);
    if (!self)
        return;
    cancel_touch_context_menu(menu);
    // Without a native editing menu on this platform there is nothing to show it in.
    Q_EMIT terminal_edit_notice(
        settled ? u"The terminal editing menu is unavailable."_s : k_composition_notice);
}

void Corvantic_mobile_terminal_canvas_item::native_touch_menu_action(
    qulonglong generation, int action)
{
    using Menu = kzr_terminal::Terminal_touch_menu;
    // An action counts only for the menu it was raised from and while that menu's surface is still
    // on screen; anything else is ignored without a notice.
    if (generation != m_touch_menu_generation || !touch_menu_target_is_current())
        return;
    Menu const menu = m_touch_menu_kind;
    quint64 const selection_generation = m_touch_menu_selection_generation;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    // 0 closes the menu, a negative value reports that it could not be shown, 1 copies from a
    // selection menu and 2 pastes from a paste menu. Other combinations do nothing.
    if (action == 0) {
        dismiss_touch_context_menu();
        if (menu == Menu::paste)
            cancel_touch_gesture();
        else
            dismiss_touch_selection(selection_generation);
    } else if (action < 0) {
        cancel_touch_context_menu(menu);
        Q_EMIT terminal_edit_notice(u"The terminal editing menu is unavailable."_s);
    } else if (action == 1 && menu == Menu::selection) {
        dismiss_touch_context_menu();
        // The text must come from the selection generation the menu was opened for, so a selection
        // made in the meantime is not copied in its place.
        bool const copied = m_selected_text
            && m_selected_text->copy_request.selection_generation == selection_generation
            && copy_selected_text();
        if (!copied && self)
            Q_EMIT terminal_edit_notice(u"The selected terminal text is unavailable. Select it "
                                        u"again after the view settles."_s);
    } else if (action == 2 && menu == Menu::paste && m_input_enabled && m_paste_enabled) {
        // The menu's own target is given up first; request_phone_clipboard_paste then captures a
        // fresh one and starts the preparation over.
        cancel_touch_context_menu(menu);
        request_phone_clipboard_paste();
    }
}

// First half of a paste: it captures the target and signals. paste_phone_clipboard does the rest
// once the composition has been dealt with.
void Corvantic_mobile_terminal_canvas_item::request_phone_clipboard_paste()
{
    if (capture_touch_menu_target(kzr_terminal::Terminal_touch_menu::paste))
        Q_EMIT phone_clipboard_paste_requested();
    else
        Q_EMIT terminal_edit_notice(u"Terminal paste is unavailable."_s);
}

void Corvantic_mobile_terminal_canvas_item::paste_phone_clipboard(bool composition_accepted)
{
    if (!m_touch_menu_preparation_pending
        || m_touch_menu_kind != kzr_terminal::Terminal_touch_menu::paste)
        return;
    QPointer<Corvantic_mobile_terminal_canvas_item> const self(this);
    bool const settled = settle_terminal_composition(composition_accepted);
    if (!self)
        return;
    // Settling can run handlers that turn input or paste off, so both are checked again although
    // capture_touch_menu_target already did.
    if (!settled || !m_input_enabled || !m_paste_enabled) {
        dismiss_touch_context_menu();
        Q_EMIT terminal_edit_notice(k_composition_notice);
        return;
    }
    // The clipboard is read only after the composed text has gone out, so the paste lands behind
    // it. An empty clipboard ends the paste without a notice.
    QString const text = phone_clipboard_text();
    if (!text.isEmpty()) {
        Corvantic_mobile_terminal_input_owner* const target = owner();
        bool const accepted = target && target->send_terminal_paste(text);
        if (!self)
            return;
        if (accepted) {
            dismiss_touch_selection(0);
            Q_EMIT terminal_edit_notice(QString());
        } else {
            Q_EMIT terminal_edit_notice(u"The terminal could not accept this paste."_s);
        }
        if (!self)
            return;
    }
    dismiss_touch_context_menu();
}

// Ends everything tied to the text being edited; hiding the item and replacing its model or owner
// all come through here. The selected text goes first, and the rest is skipped if its signal
// destroyed the item.
void Corvantic_mobile_terminal_canvas_item::finish_terminal_editing()
{
    abandon_mouse_clicks();
    if (!retire_selected_text())
        return;
    // Uses the frame on the canvas, not the model's newest, because the selection to dismiss is
    // the one being shown.
    std::shared_ptr<Frame const> const frame = canvas_frame();
    if (frame && frame->selection && frame->selection->has_selection)
        dismiss_touch_selection(frame->selection->selection_generation);
    cancel_touch_gesture();
    dismiss_touch_context_menu();
}

} // namespace corvantic_mobile
