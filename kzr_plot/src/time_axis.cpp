/*
 * Keeps a visible time window and the available range around it as signed 64-bit nanosecond
 * bounds, and turns drags, zooms and direct settings into new windows. The model computes a
 * candidate window, clamps it where a gesture must stay inside the available range, stores it and
 * returns a changed, unchanged or rejected code. The QObject around it converts QML milliseconds,
 * forwards calls to the model and emits t_limits_changed, and a few of its setters write the
 * model's bounds themselves. Sums saturate at the 64-bit limits, so a shrunken span is the sign
 * that a limit was hit. The same object also lets plots share one vbar width and one indicator
 * with a single owner.
 */
#include "kzr/plot/time_axis.h"

#include "kzr/plot/detail/saturating.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kzr::plot {

using detail::add_saturating;
using detail::sub_saturating;
using detail::time_max;
using detail::time_min;
using detail::unsigned_span;

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

bool usable(time_range_t range)
{
    return range.t_min < range.t_max;
}

// round(value) as an unsigned count: 0 for anything not above 0 (NaN included), capped at the
// largest 64-bit value.
std::uint64_t rounded_count(long double value)
{
    // Written as a negated comparison so that NaN, which fails every ordering test, also lands
    // here.
    if (!(value > 0.0L))
        return 0;
    long double const r = std::roundl(value);
    if (r <= 0.0L)
        return 0;
    // Must come before the cast, because converting a floating value beyond the 64-bit range is
    // undefined behaviour.
    if (r >= 18446744073709551615.0L)
        return u64_max;
    return std::uint64_t(r);
}

// Scales a pixel distance to nanoseconds: 50 px of a 200 px width with a span of 1000 gives 250.
// The sign is dropped, so the caller picks the direction. A ratio that is zero or not finite gives
// 0, which leaves the window where it was.
std::uint64_t pan_amount(double ref_width, double diff, std::uint64_t span)
{
    long double const r = static_cast<long double>(diff) / static_cast<long double>(ref_width);
    if (r == 0.0L || !std::isfinite(r))
        return 0;
    return rounded_count(std::fabs(r) * static_cast<long double>(span));
}

// An offset into a span for a fraction: 0 unless positive and finite, the whole span from 1.
std::uint64_t fraction_offset(long double fraction, std::uint64_t span)
{
    if (!(fraction > 0.0L) || !std::isfinite(fraction))
        return 0;
    if (fraction >= 1.0L)
        return span;
    return rounded_count(fraction * static_cast<long double>(span));
}

// [lo, hi] from saturated ends; a window that lost its span is pinned against the end it hit.
time_range_t pinned(std::int64_t lo, std::int64_t hi, std::uint64_t span)
{
    // Only the full 64-bit range has this span, so there is just one possible answer.
    if (span == u64_max)
        return { time_min, time_max };
    // An unchanged span means that neither end saturated.
    if (unsigned_span(lo, hi) == span)
        return { lo, hi };
    if (hi == time_max)
        return { sub_saturating(time_max, span), time_max };
    return { time_min, add_saturating(time_min, span) };
}

} // namespace

// Shifts both ends while keeping the span. Near a limit the window stops against it instead of
// shrinking: with M as time_max, {M-10, M-4} moved forward by 7 saturates to {M-3, M}, whose span
// is 3 instead of 6, so {M-6, M} is returned. An empty or reversed range gives nullopt.
std::optional<time_range_t> translate_time_range_by_duration_ns(
    time_range_t range, std::uint64_t duration, Time_translation_direction direction)
{
    if (!usable(range))
        return std::nullopt;
    if (duration == 0)
        return range;
    std::uint64_t const span = unsigned_span(range.t_min, range.t_max);
    if (direction == Time_translation_direction::FORWARD) {
        time_range_t const moved { add_saturating(range.t_min, duration),
            add_saturating(range.t_max, duration) };
        if (unsigned_span(moved.t_min, moved.t_max) == span)
            return moved;
        return time_range_t { sub_saturating(time_max, span), time_max };
    }
    time_range_t const moved { sub_saturating(range.t_min, duration),
        sub_saturating(range.t_max, duration) };
    if (unsigned_span(moved.t_min, moved.t_max) == span)
        return moved;
    return time_range_t { time_min, add_saturating(time_min, span) };
}

namespace detail {

// The common last step of the window changes in this model. It does not check the order of the
// bounds, so callers must pass t_min below t_max. Setting both flags here is harmless because
// callers get this far only with an initialized view.
std::uint16_t Time_axis_model::store_window(time_range_t window)
{
    if (view_initialized() && window == this->window())
        return axis_unchanged;
    t_min = window.t_min;
    t_max = window.t_max;
    t_min_set = true;
    t_max_set = true;
    return axis_changed;
}

// Until the view is initialized, the bound is recorded alone and only has to stay below an end
// that is already set. After that the window must stay ordered, so a start at or past the end
// shifts the end too: on [10, 20], a value of 25 gives [25, 35]. The available range is not
// consulted.
std::uint16_t Time_axis_model::set_t_min(std::int64_t value)
{
    if (!view_initialized()) {
        if (t_min_set && value == t_min)
            return axis_unchanged;
        if (t_max_set && value >= t_max)
            return axis_rejected;
        t_min = value;
        t_min_set = true;
        return axis_changed;
    }
    time_range_t next { value, t_max };
    if (value >= t_max) {
        // Moving the start past the end carries the whole window along.
        std::uint64_t const span = unsigned_span(t_min, t_max);
        next.t_max = add_saturating(value, span);
        // The new end saturated, so the span cannot be kept; the old window stays.
        if (unsigned_span(next.t_min, next.t_max) != span)
            return axis_rejected;
    }
    return store_window(next);
}

// Mirror of set_t_min(): on [10, 20], a value of 5 gives [-5, 5], and the call is rejected if the
// start would saturate.
std::uint16_t Time_axis_model::set_t_max(std::int64_t value)
{
    if (!view_initialized()) {
        if (t_max_set && value == t_max)
            return axis_unchanged;
        if (t_min_set && value <= t_min)
            return axis_rejected;
        t_max = value;
        t_max_set = true;
        return axis_changed;
    }
    time_range_t next { t_min, value };
    if (value <= t_min) {
        std::uint64_t const span = unsigned_span(t_min, t_max);
        next.t_min = sub_saturating(value, span);
        if (unsigned_span(next.t_min, next.t_max) != span)
            return axis_rejected;
    }
    return store_window(next);
}

// Sets both available bounds and refits the view to them. With no view bound set, the view becomes
// the whole range; with both set, it is clamped, falling back to the whole range if clamping
// yields nothing. A view with just one bound set is left as it is.
std::uint16_t Time_axis_model::set_available_t_range(std::int64_t a, std::int64_t b)
{
    if (a >= b)
        return axis_rejected;
    // Work on a copy, so that one comparison at the end can tell whether the view or the available
    // bounds changed.
    Time_axis_model next = *this;
    if (!t_min_set && !t_max_set) {
        next.t_min = a;
        next.t_max = b;
        next.t_min_set = next.t_max_set = true;
    } else if (t_min_set && t_max_set) {
        time_range_t const fitted =
            clamp_time_range_to_available_ns(window(), { a, b }).value_or(time_range_t { a, b });
        next.t_min = fitted.t_min;
        next.t_max = fitted.t_max;
    }
    next.t_available_min = a;
    next.t_available_max = b;
    next.t_available_min_set = next.t_available_max_set = true;
    if (available_initialized() && next == *this)
        return axis_unchanged;
    *this = next;
    return axis_changed;
}

// Drags the plot itself, so the window moves against the pointer and the content follows it. With
// a width of 800, a diff of 200 and a window span of 4000, the window goes back by 1000. The
// negated width test also rejects NaN.
std::uint16_t Time_axis_model::adjust_t_from_mouse_diff(double ref_width, double diff)
{
    if (!(ref_width > 0.0) || !view_initialized() || !usable(window()))
        return axis_rejected;
    std::uint64_t const amount = pan_amount(ref_width, diff, unsigned_span(t_min, t_max));
    // A NaN diff may take either branch, since pan_amount() returns 0 for it.
    auto const direction = (diff < 0.0 || std::isnan(diff)) ? Time_translation_direction::FORWARD
                                                            : Time_translation_direction::BACKWARD;
    auto moved = translate_time_range_by_duration_ns(window(), amount, direction);
    if (!moved || !usable(*moved))
        return axis_rejected;
    if (available_initialized()) {
        moved = clamp_time_range_to_available_ns(*moved, available());
        if (!moved)
            return axis_rejected;
    }
    return store_window(*moved);
}

// Drags the window inside the preview, so it moves with the pointer, opposite to
// adjust_t_from_mouse_diff(). The width stands for the available span, not the window's: 5 px of
// 100 over an available span of 10000 moves the window by 500.
std::uint16_t Time_axis_model::adjust_t_from_mouse_diff_on_preview(double ref_width, double diff)
{
    if (!(ref_width > 0.0) || !view_initialized() || !usable(window()) || !available_initialized()
        || !usable(available()))
        return axis_rejected;
    std::uint64_t const amount =
        pan_amount(ref_width, diff, unsigned_span(t_available_min, t_available_max));
    auto const direction =
        diff >= 0.0 ? Time_translation_direction::FORWARD : Time_translation_direction::BACKWARD;
    auto moved = translate_time_range_by_duration_ns(window(), amount, direction);
    if (!moved || !usable(*moved))
        return axis_rejected;
    moved = clamp_time_range_to_available_ns(*moved, available());
    if (!moved)
        return axis_rejected;
    return store_window(*moved);
}

// Centres the window on the pointed time and keeps its span. Positions left of the preview count
// as its start and those from the right edge on as its end; the clamp then pulls an overhanging
// window back.
std::uint16_t Time_axis_model::adjust_t_from_mouse_pos_on_preview(double ref_width, double x_pos)
{
    if (!(ref_width > 0.0) || !view_initialized() || !usable(window()) || !available_initialized()
        || !usable(available()))
        return axis_rejected;
    long double const fraction =
        static_cast<long double>(x_pos) / static_cast<long double>(ref_width);
    std::int64_t const centre = add_saturating(t_available_min,
        fraction_offset(fraction, unsigned_span(t_available_min, t_available_max)));
    // The second half takes the odd nanosecond, so the parts add up to the span: 7 splits into 3
    // and 4.
    std::uint64_t const span = unsigned_span(t_min, t_max);
    time_range_t const centred =
        pinned(sub_saturating(centre, span / 2), add_saturating(centre, span - span / 2), span);
    auto const fitted = clamp_time_range_to_available_ns(centred, available());
    if (!fitted)
        return axis_rejected;
    return store_window(*fitted);
}

// Zooms around a pivot given as a fraction of the window; a scale below 1 narrows it. On [0, 1000]
// with pivot 0.25 and scale 0.5, p is 250, left is 125 and right is 375, giving [125, 625]. The
// pivot time is still a quarter of the way in, because both sides scale by the same factor.
std::uint16_t Time_axis_model::adjust_t_from_pivot_and_scale(double pivot, double scale)
{
    if (!(scale > 0.0) || !std::isfinite(scale) || !view_initialized() || !usable(window()))
        return axis_rejected;
    std::uint64_t const span = unsigned_span(t_min, t_max);
    std::int64_t const p =
        add_saturating(t_min, fraction_offset(static_cast<long double>(pivot), span));
    long double const s = scale;
    std::uint64_t const left = rounded_count(s * static_cast<long double>(unsigned_span(t_min, p)));
    std::uint64_t const right =
        rounded_count(s * static_cast<long double>(unsigned_span(p, t_max)));
    time_range_t next;
    // Tests for overflow without performing the sum; a width beyond 64 bits becomes the full time
    // range.
    if (left > u64_max - right) {
        next = { time_min, time_max };
    } else {
        std::uint64_t const width = left + right;
        // Both sides rounded to nothing, as when a span of 1 is scaled by 0.1, and an empty window
        // must not be stored.
        if (width == 0)
            return axis_rejected;
        next = pinned(sub_saturating(p, left), add_saturating(p, right), width);
    }
    if (available_initialized()) {
        auto const fitted = clamp_time_range_to_available_ns(next, available());
        if (!fitted)
            return axis_rejected;
        next = *fitted;
    }
    return store_window(next);
}

} // namespace detail

Plot_time_axis::Plot_time_axis(QObject* parent)
    : QObject(parent)
    , m_model(std::make_unique<detail::Time_axis_model>())
{
}

Plot_time_axis::~Plot_time_axis() = default;

// The bounds are the last whole milliseconds whose product still fits: 9223372036854 ms can be
// multiplied, while one more would overflow and so saturates.
std::int64_t Plot_time_axis::ns_from_qml_ms(qint64 ms)
{
    if (ms < -9223372036854ll)
        return time_min;
    if (ms >= 9223372036855ll)
        return time_max;
    return std::int64_t(ms) * 1'000'000;
}

// Rounds down, also below zero. Integer division truncates toward zero, so -1,500,000 ns first
// gives -1 and the negative remainder lowers it to -2.
qint64 Plot_time_axis::qml_ms_from_ns(std::int64_t ns)
{
    std::int64_t ms = ns / 1'000'000;
    if (ns % 1'000'000 < 0)
        --ms;
    return ms;
}

// Turns the model's result code into the signal; the model itself emits nothing.
void Plot_time_axis::apply(std::uint16_t result)
{
    if (detail::axis_result_changed(result))
        Q_EMIT t_limits_changed();
}

// Returns 0 while the view is uninitialized, which looks the same as a real bound at time 0. The
// three getters below follow the same rule.
qint64 Plot_time_axis::t_min_qml_ms() const
{
    return m_model->view_initialized() ? qml_ms_from_ns(m_model->t_min) : 0;
}

qint64 Plot_time_axis::t_max_qml_ms() const
{
    return m_model->view_initialized() ? qml_ms_from_ns(m_model->t_max) : 0;
}

qint64 Plot_time_axis::t_available_min_qml_ms() const
{
    return m_model->available_initialized() ? qml_ms_from_ns(m_model->t_available_min) : 0;
}

qint64 Plot_time_axis::t_available_max_qml_ms() const
{
    return m_model->available_initialized() ? qml_ms_from_ns(m_model->t_available_max) : 0;
}

void Plot_time_axis::set_t_range_qml_ms(qint64 t_min_ms, qint64 t_max_ms)
{
    set_t_range(ns_from_qml_ms(t_min_ms), ns_from_qml_ms(t_max_ms));
}

void Plot_time_axis::set_available_t_range_qml_ms(
    qint64 t_available_min_ms, qint64 t_available_max_ms)
{
    set_available_t_range(ns_from_qml_ms(t_available_min_ms), ns_from_qml_ms(t_available_max_ms));
}

void Plot_time_axis::adjust_t_from_mouse_diff(double ref_width, double diff)
{
    apply(m_model->adjust_t_from_mouse_diff(ref_width, diff));
}

void Plot_time_axis::adjust_t_from_mouse_diff_on_preview(double ref_width, double diff)
{
    apply(m_model->adjust_t_from_mouse_diff_on_preview(ref_width, diff));
}

void Plot_time_axis::adjust_t_from_mouse_pos_on_preview(double ref_width, double x_pos)
{
    apply(m_model->adjust_t_from_mouse_pos_on_preview(ref_width, x_pos));
}

void Plot_time_axis::adjust_t_from_pivot_and_scale(double pivot, double scale)
{
    apply(m_model->adjust_t_from_pivot_and_scale(pivot, scale));
}

void Plot_time_axis::set_t_min(std::int64_t value)
{
    apply(m_model->set_t_min(value));
}

void Plot_time_axis::set_t_max(std::int64_t value)
{
    apply(m_model->set_t_max(value));
}

// With the other bound known, the pair goes through set_available_t_range(), which rejects a
// reversed pair and refits the view. A lone bound is just stored, and the view stays untouched
// until its partner arrives.
void Plot_time_axis::set_t_available_min(std::int64_t value)
{
    detail::Time_axis_model& model = *m_model;
    if (model.t_available_max_set) {
        set_available_t_range(value, model.t_available_max);
        return;
    }
    if (model.t_available_min_set && model.t_available_min == value)
        return;
    model.t_available_min = value;
    model.t_available_min_set = true;
    Q_EMIT t_limits_changed();
}

void Plot_time_axis::set_t_available_max(std::int64_t value)
{
    detail::Time_axis_model& model = *m_model;
    if (model.t_available_min_set) {
        set_available_t_range(model.t_available_min, value);
        return;
    }
    if (model.t_available_max_set && model.t_available_max == value)
        return;
    model.t_available_max = value;
    model.t_available_max_set = true;
    Q_EMIT t_limits_changed();
}

// Takes the range as given, without clamping it to the available range; adjust_t_to_target() is
// the variant that clamps. Empty or reversed ranges are ignored silently.
void Plot_time_axis::set_t_range(std::int64_t t_min, std::int64_t t_max)
{
    if (t_min >= t_max)
        return;
    detail::Time_axis_model& model = *m_model;
    if (model.view_initialized() && model.t_min == t_min && model.t_max == t_max)
        return;
    model.t_min = t_min;
    model.t_max = t_max;
    model.t_min_set = model.t_max_set = true;
    Q_EMIT t_limits_changed();
}

void Plot_time_axis::set_available_t_range(
    std::int64_t t_available_min, std::int64_t t_available_max)
{
    apply(m_model->set_available_t_range(t_available_min, t_available_max));
}

// True from the first bound on, whereas the millisecond getters wait for the view to be
// initialized.
bool Plot_time_axis::any_view_bound_initialized() const
{
    return m_model->t_min_set || m_model->t_max_set;
}

bool Plot_time_axis::any_available_bound_initialized() const
{
    return m_model->t_available_min_set || m_model->t_available_max_set;
}

void Plot_time_axis::adjust_t_to_target(std::int64_t t_min, std::int64_t t_max)
{
    if (t_min >= t_max)
        return;
    time_range_t target { t_min, t_max };
    if (m_model->available_initialized()) {
        auto const fitted = clamp_time_range_to_available_ns(target, m_model->available());
        if (!fitted)
            return;
        target = *fitted;
    }
    detail::Time_axis_model& model = *m_model;
    if (model.view_initialized() && model.window() == target)
        return;
    model.t_min = target.t_min;
    model.t_max = target.t_max;
    model.t_min_set = model.t_max_set = true;
    Q_EMIT t_limits_changed();
}

void Plot_time_axis::set_sync_vbar_width(bool on)
{
    if (on == m_sync_vbar_width)
        return;
    m_sync_vbar_width = on;
    // Switching off forgets the reported widths, and reports are ignored while off, so after
    // switching on again the plots have to report anew.
    if (!on) {
        m_vbar_widths.clear();
        if (m_shared_vbar_width_px != 0.0) {
            m_shared_vbar_width_px = 0.0;
            Q_EMIT shared_vbar_width_changed(0.0);
        }
    }
    Q_EMIT sync_vbar_width_changed();
}

void Plot_time_axis::recompute_shared_vbar_width()
{
    double widest = 0.0;
    for (double width : std::as_const(m_vbar_widths))
        widest = std::max(widest, width);
    // The tolerance keeps rounding noise from emitting signals. An empty map gives a width of 0.
    if (std::fabs(widest - m_shared_vbar_width_px) > 1e-12) {
        m_shared_vbar_width_px = widest;
        Q_EMIT shared_vbar_width_changed(widest);
    }
}

// Stores one width per plot, a later report replacing the earlier one. Unusable widths are
// ignored, which leaves the plot's previous entry in force; clear_shared_vbar_width() removes it.
void Plot_time_axis::update_shared_vbar_width(QObject const* plot, double width_px)
{
    if (!plot || !m_sync_vbar_width || !std::isfinite(width_px) || !(width_px > 0.0))
        return;
    m_vbar_widths.insert(plot, width_px);
    recompute_shared_vbar_width();
}

void Plot_time_axis::clear_shared_vbar_width(QObject const* plot)
{
    m_vbar_widths.remove(plot);
    recompute_shared_vbar_width();
}

void Plot_time_axis::set_indicator_state(QObject* owner, bool active, qint64 t_ms)
{
    update_indicator(owner, active, t_ms, std::nullopt);
}

void Plot_time_axis::set_indicator_state(QObject* owner, bool active, qint64 t_ms, double x_norm)
{
    update_indicator(owner, active, t_ms, x_norm);
}

bool Plot_time_axis::indicator_owned_by(QObject* owner) const
{
    // The null test matters because the stored owner is null after a release, and a null argument
    // would otherwise match it.
    return owner && owner == m_indicator_owner;
}

// An active call takes the indicator over from whichever plot held it; an inactive call releases
// it, but only for the current owner. The signal is emitted at most once per call, after all
// fields are consistent.
void Plot_time_axis::update_indicator(
    QObject* owner, bool active, qint64 t_ms, std::optional<double> x_norm)
{
    if (!owner)
        return;
    bool changed = false;
    if (active) {
        bool const owner_changed = owner != m_indicator_owner;
        if (owner_changed || !m_indicator_active)
            changed = true;
        m_indicator_owner = owner;
        m_indicator_active = true;
        std::int64_t const t = ns_from_qml_ms(t_ms);
        if (t != m_indicator_t) {
            m_indicator_t = t;
            changed = true;
        }
        // A missing or non-finite position keeps the stored one as long as the owner stays the
        // same.
        if (x_norm && std::isfinite(*x_norm)) {
            double const clamped = std::clamp(*x_norm, 0.0, 1.0);
            if (!m_indicator_x_norm_valid || std::fabs(clamped - m_indicator_x_norm) > 1e-12) {
                m_indicator_x_norm = clamped;
                m_indicator_x_norm_valid = true;
                changed = true;
            }
        } else if (owner_changed && m_indicator_x_norm_valid) {
            // Another plot's position means nothing here.
            m_indicator_x_norm_valid = false;
            changed = true;
        }
    } else {
        // A late release from a plot that has already lost the indicator must not switch off the
        // new owner's.
        if (owner != m_indicator_owner || (!m_indicator_active && !m_indicator_x_norm_valid))
            return;
        m_indicator_owner = nullptr;
        m_indicator_active = false;
        m_indicator_x_norm_valid = false;
        changed = true;
    }
    if (changed)
        Q_EMIT indicator_state_changed();
}

} // namespace kzr::plot
