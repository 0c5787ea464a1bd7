/*
 * Holds the state of a Qt Quick plot item and answers questions about what it shows.
 * Configuration, view and series each have their own lock; a change is stored under it, and
 * signals follow after its release, as a handler may call a getter that takes the same
 * non-recursive lock. With a shared time axis attached, time changes go to the axis and return
 * through its signal. The renderer copies the state during synchronisation. Fits, cursor samples
 * and stack status also use the last rendered results, but stack results only while their series
 * revision and time window match.
 */
#include "kzr/plot/plot_widget.h"

#include "kzr/plot/detail/saturating.h"
#include "kzr/plot/stacked_series.h"

#include <QBasicTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickWindow>
#include <QScreen>
#include <QTimerEvent>
#include <QVariantAnimation>
#include <QtQml/qqml.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <limits>
#include <mutex>
#include <rhi/qrhi.h>
#include <shared_mutex>

namespace kzr::plot {

namespace {

using detail::stacked_sample_t;
using msdf_text::lcd::lcd_request_t;
using msdf_text::lcd::Resolved_lcd_subpixel_order;

constexpr std::int64_t initial_time_span_ns = 10'000'000'000;
constexpr std::uint64_t min_zoomable_span_ns = 100'000'000;

// Equal within twelve decimal digits; against an exact zero, within 10^-12.
bool fuzzy_equal(double a, double b)
{
    if (a == 0.0 || b == 0.0)
        return std::abs(a - b) <= 1e-12;
    return std::abs(a - b) * 1e12 <= std::min(std::abs(a), std::abs(b));
}

bool positive_finite(double v)
{
    return std::isfinite(v) && v > 0.0;
}

// The narrowest value range the plot shows around (lo, hi), so that float steps stay visible.
float min_value_span(float lo, float hi)
{
    // FLT_EPSILON times the larger magnitude is about one float step there, and 64 of them are
    // kept: around 1000 that is roughly 0.0076. The smallest denormal stands in when both bounds
    // are 0, so the span does not come out as 0.
    float const relative = FLT_EPSILON * std::max(std::abs(lo), std::abs(hi));
    return 64.0f * std::max(relative, std::numeric_limits<float>::denorm_min());
}

std::int64_t ns_from_ms_saturating(qint64 ms)
{
    // 9,223,372,036,854 ms is the largest whole count whose product with 1,000,000 still fits in
    // 64 bits. One more would overflow and is capped; negative values have the same limit with the
    // sign turned.
    if (ms >= 9'223'372'036'855)
        return std::numeric_limits<std::int64_t>::max();
    if (ms < -9'223'372'036'854)
        return std::numeric_limits<std::int64_t>::min();
    return ms * 1'000'000;
}

QString stack_reason_text(std::int32_t reason)
{
    static constexpr std::array<char const*, 8> names { "NONE", "MIXED_INTERPOLATION",
        "NO_DRAWABLE_DATA", "INCOMPATIBLE_DATA", "NONMONOTONIC_TIMESTAMPS", "NO_COMMON_DOMAIN",
        "CUMULATIVE_OVERFLOW", "OUTPUT_LIMIT" };
    // Codes outside the table read as NONE, so a new code needs its text at the matching index.
    if (reason < 0 || reason >= static_cast<std::int32_t>(names.size()))
        return QString::fromLatin1(names[0]);
    return QString::fromLatin1(names[static_cast<std::size_t>(reason)]);
}

QString stack_state_text(std::int32_t state)
{
    switch (state) {
    case 1:
        return QStringLiteral("ACTIVE");
    case 2:
        return QStringLiteral("SUPPRESSED");
    default:
        return QStringLiteral("PENDING");
    }
}

// b - a exactly, in a type with a 64-bit mantissa.
long double exact_difference(std::int64_t a, std::int64_t b)
{
    if (b >= a)
        return static_cast<long double>(detail::unsigned_span(a, b));
    return -static_cast<long double>(detail::unsigned_span(b, a));
}

// Splits the value so that whole milliseconds are multiplied as integers and only the fraction
// goes through floating point: -1.5 becomes -1,000,000 and -500,000, together -1,500,000. Values
// beyond the 64-bit range are capped at its ends. The caller must keep NaN out, since neither
// comparison catches it and it has no integer value.
std::int64_t ns_from_fractional_ms(double x_ms)
{
    if (x_ms >= 9'223'372'036'854.775)
        return detail::time_max;
    if (x_ms <= -9'223'372'036'854.775)
        return detail::time_min;
    double const whole = std::trunc(x_ms);
    auto const whole_ns = static_cast<std::int64_t>(whole) * 1'000'000;
    auto const fraction_ns = static_cast<std::int64_t>(std::llround((x_ms - whole) * 1'000'000.0));
    return fraction_ns >= 0 ? detail::add_saturating(whole_ns, std::uint64_t(fraction_ns))
                            : detail::sub_saturating(whole_ns, std::uint64_t(-fraction_ns));
}

// The value at e between two neighbours, stepped when the series holds its previous value.
double interpolate(std::int64_t tl, double vl, std::int64_t tr, double vr, bool same,
    std::int64_t e, std::int32_t hold_previous)
{
    if (hold_previous == 1)
        return (same || e < tr) ? vl : vr;
    if (same || tl == tr)
        return vl;
    // With vl 10 at 0 and vr 20 at 100, e 25 gives f 0.25 and the value 12.5. Equal timestamps
    // were handled above, so the divisor is not 0, and the clamp keeps the result between the two
    // neighbours.
    long double const f =
        std::clamp(exact_difference(tl, e) / exact_difference(tl, tr), 0.0L, 1.0L);
    return static_cast<double>(static_cast<long double>(vl) + f * (vr - vl));
}

// Neighbours of e: the last sample at or before it and the first after it, both the first or
// both the last sample outside the samples' span.
template <class Timestamp>
std::pair<std::size_t, std::size_t> neighbours(
    std::size_t count, std::int64_t e, Timestamp const& timestamp_at)
{
    // Binary search for the first timestamp after e, so timestamps must not decrease, and count
    // must be at least 1 for the returned indices to exist. For 10, 20, 30: e 20 gives {1, 2}, e 5
    // gives {0, 0} and e 30 gives {2, 2}.
    std::size_t lo = 0;
    std::size_t hi = count;
    while (lo < hi) {
        std::size_t const mid = lo + (hi - lo) / 2;
        if (timestamp_at(mid) > e)
            hi = mid;
        else
            lo = mid + 1;
    }
    if (lo == 0)
        return { 0, 0 };
    if (lo == count)
        return { count - 1, count - 1 };
    return { lo - 1, lo };
}

// A rendered layer counts only while its source still reports the sequence it was built from. A
// missing source or a sequence of 0 is treated as outdated.
bool layer_current(detail::Rendered_stack_source const& layer)
{
    return layer.data_source != nullptr && layer.data_sequence != 0 && layer.output.usable()
        && layer.data_source->current_sequence(layer.level) == layer.data_sequence;
}

// The snapshot hands out untyped pointers, so the cast holds only for the output of rendered stack
// layers, whose elements are stacked_sample_t.
stacked_sample_t const& stacked_at(Data_snapshot const& output, std::size_t i)
{
    return *static_cast<stacked_sample_t const*>(output.at(i));
}

QColor qml_color(glm::vec4 const& color)
{
    // Channels run from 0 to 1 and are cut down to whole steps, so 0.5 becomes 127. The test is
    // written as a negation so that NaN fails it too; one bad channel makes the whole colour
    // invalid.
    int channels[4] = {};
    for (int i = 0; i < 4; ++i) {
        float const v = color[i] * 255.0f;
        if (!(v >= 0.0f && v <= 255.0f))
            return {};
        channels[i] = static_cast<int>(v);
    }
    return QColor(channels[0], channels[1], channels[2], channels[3]);
}

// Running bounds of what a fit found.
struct Fit_bounds {
    // The limits below start reversed, so the first added sample replaces them without a special
    // case. They mean nothing until found is set, which is why merge skips an empty other instead
    // of setting found for it.
    bool found = false;
    std::int64_t earliest = detail::time_max;
    std::int64_t latest = detail::time_min;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();

    void add(std::int64_t t, double lo, double hi)
    {
        found = true;
        earliest = std::min(earliest, t);
        latest = std::max(latest, t);
        lowest = std::min(lowest, lo);
        highest = std::max(highest, hi);
    }
    void merge(Fit_bounds const& other)
    {
        if (!other.found)
            return;
        found = true;
        earliest = std::min(earliest, other.earliest);
        latest = std::max(latest, other.latest);
        lowest = std::min(lowest, other.lowest);
        highest = std::max(highest, other.highest);
    }
};

// Takes the widget's state in every frame's synchronisation; the drawing passes build on it.
class Plot_state_renderer final : public QQuickRhiItemRenderer {
public:
    void initialize(QRhiCommandBuffer* /*cb*/) override { }
    // Under Qt's threaded render loop this runs while the GUI thread is blocked, which lets
    // read_render_state read members that have no lock.
    void synchronize(QQuickRhiItem* item) override
    {
        m_state = static_cast<Plot_widget*>(item)->read_render_state();
    }
    void render(QRhiCommandBuffer* cb) override
    {
        cb->beginPass(renderTarget(), QColor(Qt::transparent), { 1.0f, 0 });
        cb->endPass();
    }

private:
    plot_widget_render_state_t m_state;
};

} // namespace

struct Plot_widget::Private {
    Plot_config config;
    // Raised while config_lock is held exclusively, so a reader that holds the lock shared gets a
    // configuration and a revision that belong together.
    std::atomic<std::uint64_t> config_revision { 0 };
    mutable std::shared_mutex config_lock;

    // Guarded by view_lock. The setters write each value bound and its manual copy together.
    data_config_t data_cfg { -1.0f, 1.0f, 0.0f, 5.0f, 0, initial_time_span_ns, 0,
        initial_time_span_ns };
    mutable std::shared_mutex view_lock;

    // Entries are const clones, replaced as a whole and not edited in place, so a copied map stays
    // usable after series_lock is released. An entry may be null; readers skip it.
    Series_map series;
    mutable std::shared_mutex series_lock;
    std::atomic<std::uint64_t> series_revision { 0 };

    // While true, current_v_range prefers the range last drawn. Value drags, zooms and fits turn
    // it off.
    std::atomic<bool> v_auto { true };
    std::atomic<std::int32_t> visible_info { 3 };
    QString info_text;

    // Item units. The hover members have no lock and are handed to the renderer through
    // read_render_state.
    double hover_x = 0.0;
    double hover_y = 0.0;
    bool hover_active = false;
    std::optional<int> hovered_series_id;
    // Raised when an earlier hover result may no longer match the drawing, for instance after new
    // series, limits, configuration or size.
    std::uint64_t area_hover_generation = 0;

    float rendered_v_min = 0.0f;
    float rendered_v_max = 1.0f;
    // False until a usable range has been reported, and again after reset_view_state; readers must
    // not use the two numbers above before it is set.
    bool rendered_v_valid = false;
    std::int64_t rendered_t_min = 0;
    std::int64_t rendered_t_max = 1;
    bool rendered_t_valid = false;

    // The last stack feedback and the state it was drawn for.
    std::map<int, std::vector<detail::Rendered_stack_source>> stack_sources;
    std::map<std::pair<int, Series_view_kind>, detail::Rendered_stack_status> stack_statuses;
    time_range_t stack_main_window;
    time_range_t stack_preview_window;
    // The series revision the feedback was drawn for. Together with the two windows above it
    // decides whether the maps may be used at all.
    std::uint64_t stack_series_revision = 0;

    // Device pixels; vbar_width_qml divides by scaling_factor to get item units.
    std::atomic<double> vbar_width_px { 0.0 };
    QBasicTimer vbar_timer;
    QElapsedTimer vbar_elapsed;
    double vbar_start_px = 0.0;
    double vbar_target_px = 0.0;

    // This height, its target and the limits below are in item units; compute_preview_height_px
    // multiplies the limits by the scaling factor.
    double preview_height = 0.0;
    double preview_height_target = 0.0;
    QVariantAnimation preview_animation;
    // False until the first calculated height has been taken over. That one is shown at once,
    // later ones are animated.
    bool preview_initialised = false;
    bool collapse_hidden_preview = false;
    float relative_preview_height = 0.3f;
    double preview_height_min = 30.0;
    double preview_height_max = 150.0;
    bool show_if_below_min = false;
    int preview_height_steps = 2;

    double font_px = 0.0;
    double label_band_px = 0.0;
    double scaling_factor = 1.0;

    // Turns null by itself when the axis is destroyed, so code tests live_axis before it uses the
    // pointer.
    QPointer<Plot_time_axis> time_axis;
    std::array<QMetaObject::Connection, 4> time_axis_connections;
    QMetaObject::Connection window_changed_connection;
    QMetaObject::Connection screen_changed_connection;
    std::vector<QMetaObject::Connection> screen_connections;

    Resolved_lcd_subpixel_order lcd_order = Resolved_lcd_subpixel_order::NONE;

    [[nodiscard]] Plot_time_axis* live_axis() const { return time_axis.data(); }
    [[nodiscard]] bool axis_shares_vbar() const
    {
        return live_axis() != nullptr && time_axis->sync_vbar_width();
    }
};

Plot_widget::Plot_widget(QQuickItem* parent)
    : QQuickRhiItem(parent)
    , d(std::make_unique<Private>())
{
    d->preview_animation.setDuration(250);
    connect(&d->preview_animation, &QVariantAnimation::valueChanged, this,
        [this](QVariant const& value) { apply_preview_height(value.toDouble()); });
    // With collapsing on, preview_height depends on the visibility, so a change of visibility is a
    // change of height as well.
    connect(this, &Plot_widget::preview_visibility_changed, this, [this] {
        if (d->collapse_hidden_preview)
            Q_EMIT preview_height_changed();
    });
    // Each of these changes can move the drawing under a resting cursor, so the series found there
    // earlier may no longer be the right one.
    for (auto signal : { &Plot_widget::t_limits_changed, &Plot_widget::v_limits_changed,
             &Plot_widget::v_auto_changed, &Plot_widget::preview_height_changed,
             &Plot_widget::vbar_width_changed, &Plot_widget::scaling_factor_changed })
        connect(this, signal, this, &Plot_widget::invalidate_area_hover);
    update_dpi_scaling_factor();
    observe_screen();
    refresh_lcd_order();
    setMirrorVertically(false);
    setSmooth(false);
    setAlphaBlending(true);
    setSampleCount(8);
    setFlag(ItemHasContents, true);
    d->window_changed_connection =
        connect(this, &QQuickItem::windowChanged, this, &Plot_widget::handle_window_changed);
}

// Cuts the ties here because d is gone by the time the base classes are destroyed, and a late
// signal would reach handlers that use it. From a shared axis the widget also withdraws its value
// bar width and, if it owns it, the indicator, so that neither outlives it.
Plot_widget::~Plot_widget()
{
    for (auto& connection : d->screen_connections)
        disconnect(connection);
    d->screen_connections.clear();
    disconnect(d->window_changed_connection);
    d->vbar_timer.stop();
    d->preview_animation.stop();
    disconnect(d->screen_changed_connection);
    if (Plot_time_axis* axis = d->live_axis()) {
        if (axis->sync_vbar_width())
            axis->clear_shared_vbar_width(this);
        if (axis->indicator_owned_by(this))
            axis->set_indicator_state(this, false, 0);
        disconnect(axis, nullptr, this, nullptr);
        d->time_axis_connections = {};
    }
}

// Series.

void Plot_widget::add_series(int id, std::shared_ptr<series_data_t> series)
{
    apply_series_updates({ { id, std::move(series) } });
}

// Stores a batch under one lock and with one revision step, so readers see either none or all of
// it. A null series is kept as a null entry under its id rather than removing the id, and if an id
// occurs twice the later pair wins.
void Plot_widget::apply_series_updates(
    std::vector<std::pair<int, std::shared_ptr<series_data_t>>> const& updates)
{
    if (updates.empty())
        return;
    // Cloned outside the lock: the caller may go on changing its objects.
    std::vector<std::pair<int, std::shared_ptr<series_data_t const>>> cloned;
    cloned.reserve(updates.size());
    for (auto const& [id, series] : updates)
        cloned.emplace_back(id, series ? series->clone() : nullptr);
    {
        std::unique_lock lock(d->series_lock);
        for (auto& [id, series] : cloned)
            d->series[id] = std::move(series);
        ++d->series_revision;
    }
    invalidate_area_hover();
    update();
}

void Plot_widget::remove_series(int id)
{
    {
        std::unique_lock lock(d->series_lock);
        d->series.erase(id);
        // Raising the revision also retires the stack feedback, which was drawn for the old set of
        // series.
        ++d->series_revision;
    }
    invalidate_area_hover();
    update();
}

void Plot_widget::clear()
{
    {
        std::unique_lock lock(d->series_lock);
        d->series.clear();
        ++d->series_revision;
    }
    invalidate_area_hover();
    update();
}

Series_map Plot_widget::get_series_snapshot() const
{
    std::shared_lock lock(d->series_lock);
    // Copies the shared pointers, not the series, so the caller can work without the lock while
    // the entries stay alive.
    return d->series;
}

std::uint64_t Plot_widget::series_revision() const
{
    return d->series_revision.load();
}

// Configuration.

void Plot_widget::set_config(Plot_config const& new_config)
{
    // The new configuration replaces the old one as a whole, and only properties that differ are
    // announced. Old values are read and the new ones stored under one lock, so no other change
    // slips in between. Pixel sizes and preview height are then derived again from the new values.
    invalidate_area_hover();
    lcd_request_t old_lcd;
    bool old_dark = false;
    double old_grid = 0.0;
    double old_preview_visibility = 0.0;
    double old_line_width = 0.0;
    double old_fixed_preview = 0.0;
    Plot_config current;
    {
        std::unique_lock lock(d->config_lock);
        old_lcd = d->config.lcd_request;
        old_dark = d->config.dark_mode;
        old_grid = d->config.grid_visibility;
        old_preview_visibility = d->config.preview_visibility;
        old_line_width = d->config.line_width_px;
        old_fixed_preview = d->config.fixed_preview_height;
        d->config = new_config;
        ++d->config_revision;
        current = d->config;
    }
    if (old_lcd.automatic != current.lcd_request.automatic)
        refresh_lcd_order();
    if (old_lcd.automatic != current.lcd_request.automatic
        || old_lcd.order != current.lcd_request.order)
        Q_EMIT lcd_subpixel_order_changed();
    if (old_dark != current.dark_mode)
        Q_EMIT dark_mode_changed();
    if (old_grid != current.grid_visibility)
        Q_EMIT grid_visibility_changed();
    if (old_preview_visibility != current.preview_visibility)
        Q_EMIT preview_visibility_changed();
    if (old_line_width != current.line_width_px)
        Q_EMIT line_width_px_changed();
    d->font_px = current.base_font_px * d->scaling_factor;
    d->label_band_px = current.base_label_band_px * d->scaling_factor;
    // A fixed height wins over the calculated one. The animation is stopped first, since its next
    // step would write over the fixed height.
    if (current.fixed_preview_height > 0.0) {
        d->preview_animation.stop();
        if (std::abs(current.fixed_preview_height - d->preview_height) > 0.001) {
            d->preview_height = current.fixed_preview_height;
            Q_EMIT preview_height_changed();
            update();
        }
    } else {
        // Leaving a fixed height forces the recalculation. The calculated target may be the same
        // as before, and the early return for an unchanged target would then leave the strip at
        // its fixed height.
        recalculate_preview_height(old_fixed_preview > 0.0);
    }
    update();
}

Plot_config Plot_widget::config() const
{
    std::shared_lock lock(d->config_lock);
    return d->config;
}

std::uint64_t Plot_widget::config_revision() const
{
    return d->config_revision.load();
}

namespace {

// Compare, then store with one revision step; true when the field changed.
template <class T>
bool store_config_field(std::shared_mutex& lock, T& field, T value, std::atomic<std::uint64_t>& rev)
{
    // The field and its revision change under the same lock. An equal value returns before the
    // revision moves, so the setters that use this can skip both signal and repaint; they emit
    // only after the lock has been released on return.
    std::unique_lock guard(lock);
    if (field == value)
        return false;
    field = value;
    ++rev;
    return true;
}

} // namespace

void Plot_widget::set_dark_mode(bool on)
{
    if (!store_config_field(d->config_lock, d->config.dark_mode, on, d->config_revision))
        return;
    Q_EMIT dark_mode_changed();
    update();
}

void Plot_widget::set_grid_visibility(double visibility)
{
    // NaN would compare unequal on every call and count as a change each time.
    if (std::isnan(visibility))
        return;
    // Clamped before the comparison, so setting 1.5 while 1.0 is stored counts as no change.
    if (!store_config_field(d->config_lock, d->config.grid_visibility,
            std::clamp(visibility, 0.0, 1.0), d->config_revision))
        return;
    Q_EMIT grid_visibility_changed();
    update();
}

void Plot_widget::set_preview_visibility(double visibility)
{
    if (std::isnan(visibility))
        return;
    if (!store_config_field(d->config_lock, d->config.preview_visibility,
            std::clamp(visibility, 0.0, 1.0), d->config_revision))
        return;
    Q_EMIT preview_visibility_changed();
    update();
}

void Plot_widget::set_line_width_px(double width)
{
    if (std::isnan(width))
        return;
    if (!store_config_field(d->config_lock, d->config.line_width_px, width, d->config_revision))
        return;
    Q_EMIT line_width_px_changed();
    update();
}

bool Plot_widget::dark_mode() const
{
    std::shared_lock lock(d->config_lock);
    return d->config.dark_mode;
}

double Plot_widget::grid_visibility() const
{
    std::shared_lock lock(d->config_lock);
    return d->config.grid_visibility;
}

double Plot_widget::preview_visibility() const
{
    std::shared_lock lock(d->config_lock);
    return d->config.preview_visibility;
}

double Plot_widget::line_width_px() const
{
    std::shared_lock lock(d->config_lock);
    return d->config.line_width_px;
}

// Reports the requested order, with -1 for automatic. What the renderer is handed as resolved
// order comes from resolved_lcd_order.
int Plot_widget::lcd_subpixel_order() const
{
    std::shared_lock lock(d->config_lock);
    if (d->config.lcd_request.automatic)
        return -1;
    return static_cast<int>(d->config.lcd_request.order);
}

// Maps a number to a request: -1 is automatic, 1 to 4 are explicit orders, and any other number,
// such as 7, becomes NONE. The comparison uses the mapped value, so repeating an unknown number
// changes nothing. A real change goes through set_config, which emits the signal.
void Plot_widget::set_lcd_subpixel_order(int order)
{
    lcd_request_t request;
    if (order == -1) {
        request = { true, Resolved_lcd_subpixel_order::NONE };
    } else if (order >= 1 && order <= 4) {
        request = { false, static_cast<Resolved_lcd_subpixel_order>(order) };
    } else {
        request = { false, Resolved_lcd_subpixel_order::NONE };
    }
    int const value = request.automatic ? -1 : static_cast<int>(request.order);
    if (value == lcd_subpixel_order())
        return;
    Plot_config next = config();
    next.lcd_request = request;
    set_config(next);
}

Resolved_lcd_subpixel_order Plot_widget::resolved_lcd_order() const
{
    return d->lcd_order;
}

void Plot_widget::set_visible_info(int flags)
{
    // Only the two low bits are kept, so 7 is stored as 3. The exchange returns the earlier flags,
    // and a repaint follows only if they differ.
    if (d->visible_info.exchange(flags & 3) != (flags & 3))
        update();
}

int Plot_widget::visible_info() const
{
    return d->visible_info.load();
}

QString Plot_widget::info_text() const
{
    return d->info_text;
}

void Plot_widget::set_info_text(QString const& text)
{
    if (text == d->info_text)
        return;
    d->info_text = text;
    Q_EMIT info_text_changed();
    update();
}

// Time window.

std::int64_t Plot_widget::t_min() const
{
    std::shared_lock lock(d->view_lock);
    return d->data_cfg.t_min;
}

std::int64_t Plot_widget::t_max() const
{
    std::shared_lock lock(d->view_lock);
    return d->data_cfg.t_max;
}

std::int64_t Plot_widget::t_available_min() const
{
    std::shared_lock lock(d->view_lock);
    return d->data_cfg.t_available_min;
}

std::int64_t Plot_widget::t_available_max() const
{
    std::shared_lock lock(d->view_lock);
    return d->data_cfg.t_available_max;
}

qint64 Plot_widget::t_min_qml_ms() const
{
    return Plot_time_axis::qml_ms_from_ns(t_min());
}

qint64 Plot_widget::t_max_qml_ms() const
{
    return Plot_time_axis::qml_ms_from_ns(t_max());
}

qint64 Plot_widget::t_available_min_qml_ms() const
{
    return Plot_time_axis::qml_ms_from_ns(t_available_min());
}

qint64 Plot_widget::t_available_max_qml_ms() const
{
    return Plot_time_axis::qml_ms_from_ns(t_available_max());
}

// With a shared axis nothing is written here: the axis takes the values and its signal brings them
// back through sync_time_axis_state. Otherwise an empty or reversed range is ignored, and a valid
// one is stored as given, without being fitted into the available range.
void Plot_widget::set_t_range(std::int64_t t_min, std::int64_t t_max)
{
    if (Plot_time_axis* axis = d->live_axis()) {
        axis->set_t_range(t_min, t_max);
        return;
    }
    if (t_min >= t_max)
        return;
    {
        std::unique_lock lock(d->view_lock);
        d->data_cfg.t_min = t_min;
        d->data_cfg.t_max = t_max;
    }
    Q_EMIT t_limits_changed();
    update();
}

void Plot_widget::set_available_t_range(std::int64_t a_min, std::int64_t a_max)
{
    if (Plot_time_axis* axis = d->live_axis()) {
        axis->set_available_t_range(a_min, a_max);
        return;
    }
    if (a_min >= a_max)
        return;
    {
        std::unique_lock lock(d->view_lock);
        // The current window is fitted into the new range within the same locked step, so readers
        // do not see one without the other. A window of 50 to 90 with 0 to 60 available becomes 20
        // to 60; an empty window is replaced by the whole available range.
        time_range_t const available { a_min, a_max };
        time_range_t const window =
            clamp_time_range_to_available_ns({ d->data_cfg.t_min, d->data_cfg.t_max }, available)
                .value_or(available);
        d->data_cfg.t_min = window.t_min;
        d->data_cfg.t_max = window.t_max;
        d->data_cfg.t_available_min = a_min;
        d->data_cfg.t_available_max = a_max;
    }
    Q_EMIT t_limits_changed();
    update();
}

// Applies any mix of time window, available range, value range and automatic mode. Empty time
// ranges and non-finite or reversed value ranges are left out while the other parts still apply.
// Without a shared axis the signals wait in flags until everything is stored, so a handler sees
// the complete new view.
void Plot_widget::set_view(Plot_view const& view)
{
    bool const has_t = view.t_range && view.t_range->t_max > view.t_range->t_min;
    bool const has_available =
        view.t_available_range && view.t_available_range->t_max > view.t_available_range->t_min;
    bool t_changed = false;
    if (Plot_time_axis* axis = d->live_axis()) {
        if (has_t)
            axis->set_t_range(view.t_range->t_min, view.t_range->t_max);
        if (has_available)
            axis->set_available_t_range(
                view.t_available_range->t_min, view.t_available_range->t_max);
        t_changed = has_t || has_available;
    } else if (has_t || has_available) {
        std::unique_lock lock(d->view_lock);
        // A window given alone is stored as it is; if an available range comes with it, the window
        // is first fitted into that range.
        time_range_t window =
            has_t ? *view.t_range : time_range_t { d->data_cfg.t_min, d->data_cfg.t_max };
        if (has_available) {
            window = clamp_time_range_to_available_ns(window, *view.t_available_range)
                         .value_or(*view.t_available_range);
            d->data_cfg.t_available_min = view.t_available_range->t_min;
            d->data_cfg.t_available_max = view.t_available_range->t_max;
        }
        d->data_cfg.t_min = window.t_min;
        d->data_cfg.t_max = window.t_max;
        t_changed = true;
    }
    bool v_changed = false;
    if (view.v_range && std::isfinite(view.v_range->first) && std::isfinite(view.v_range->second)
        && view.v_range->second > view.v_range->first) {
        std::unique_lock lock(d->view_lock);
        d->data_cfg.v_min = d->data_cfg.v_manual_min = view.v_range->first;
        d->data_cfg.v_max = d->data_cfg.v_manual_max = view.v_range->second;
        v_changed = true;
    }
    bool auto_changed = false;
    if (view.v_auto)
        auto_changed = d->v_auto.exchange(*view.v_auto) != *view.v_auto;
    if (t_changed)
        Q_EMIT t_limits_changed();
    if (v_changed)
        Q_EMIT v_limits_changed();
    if (auto_changed)
        Q_EMIT v_auto_changed();
    if (t_changed || v_changed || auto_changed)
        update();
}

// Without a shared axis, and unlike set_t_range, this keeps the requested window inside the
// available range, moving it before giving up any width that still fits.
void Plot_widget::adjust_t_to_target(std::int64_t t_min, std::int64_t t_max)
{
    if (Plot_time_axis* axis = d->live_axis()) {
        axis->adjust_t_to_target(t_min, t_max);
        return;
    }
    if (t_min >= t_max)
        return;
    {
        std::unique_lock lock(d->view_lock);
        auto const window = clamp_time_range_to_available_ns(
            { t_min, t_max }, { d->data_cfg.t_available_min, d->data_cfg.t_available_max });
        if (!window)
            return;
        d->data_cfg.t_min = window->t_min;
        d->data_cfg.t_max = window->t_max;
    }
    Q_EMIT t_limits_changed();
    update();
}

namespace {

// Runs one pan or zoom of the model on the view's four bounds; true when they changed.
template <class Operation>
bool adjust_window(std::shared_mutex& lock, data_config_t& cfg, Operation op)
{
    // The model is a scratch copy of the four bounds. The operation works on the copy, and only a
    // result reported as a change is written back. The lock is held from reading to writing, so
    // bounds stored by another setter cannot be lost in between.
    std::unique_lock guard(lock);
    detail::Time_axis_model model;
    model.t_min = cfg.t_min;
    model.t_max = cfg.t_max;
    model.t_available_min = cfg.t_available_min;
    model.t_available_max = cfg.t_available_max;
    // The model keeps a flag for each bound. All four values are known here, so all are marked as
    // set before the operation runs.
    model.t_min_set = model.t_max_set = model.t_available_min_set = model.t_available_max_set =
        true;
    if (!detail::axis_result_changed(op(model)))
        return false;
    cfg.t_min = model.t_min;
    cfg.t_max = model.t_max;
    cfg.t_available_min = model.t_available_min;
    cfg.t_available_max = model.t_available_max;
    return true;
}

// A pan or zoom goes to the shared time axis when the widget follows one; else it moves the
// widget's own window, which then tells of its new limits.
template <class Shared, class Own>
void adjust_time(Plot_widget& widget, Plot_time_axis* axis, std::shared_mutex& lock,
    data_config_t& cfg, Shared shared, Own own)
{
    // The two callables carry the same gesture, one for the axis and one for the widget's own
    // model. cfg arrives by reference but is touched only inside adjust_window, under the lock.
    // With a shared axis, signal and repaint come from sync_time_axis_state instead of from here.
    if (axis != nullptr) {
        shared(*axis);
        return;
    }
    if (!adjust_window(lock, cfg, own))
        return;
    Q_EMIT widget.t_limits_changed();
    widget.update();
}

} // namespace

void Plot_widget::adjust_t_from_mouse_diff(double ref_width, double diff)
{
    adjust_time(
        *this, d->live_axis(), d->view_lock, d->data_cfg,
        [&](Plot_time_axis& axis) { axis.adjust_t_from_mouse_diff(ref_width, diff); },
        [&](detail::Time_axis_model& model) {
            return model.adjust_t_from_mouse_diff(ref_width, diff);
        });
}

void Plot_widget::adjust_t_from_mouse_diff_on_preview(double ref_width, double diff)
{
    adjust_time(
        *this, d->live_axis(), d->view_lock, d->data_cfg,
        [&](Plot_time_axis& axis) { axis.adjust_t_from_mouse_diff_on_preview(ref_width, diff); },
        [&](detail::Time_axis_model& model) {
            return model.adjust_t_from_mouse_diff_on_preview(ref_width, diff);
        });
}

void Plot_widget::adjust_t_from_mouse_pos_on_preview(double ref_width, double x_pos)
{
    adjust_time(
        *this, d->live_axis(), d->view_lock, d->data_cfg,
        [&](Plot_time_axis& axis) { axis.adjust_t_from_mouse_pos_on_preview(ref_width, x_pos); },
        [&](detail::Time_axis_model& model) {
            return model.adjust_t_from_mouse_pos_on_preview(ref_width, x_pos);
        });
}

void Plot_widget::adjust_t_from_pivot_and_scale(double pivot, double scale)
{
    adjust_time(
        *this, d->live_axis(), d->view_lock, d->data_cfg,
        [&](Plot_time_axis& axis) { axis.adjust_t_from_pivot_and_scale(pivot, scale); },
        [&](detail::Time_axis_model& model) {
            return model.adjust_t_from_pivot_and_scale(pivot, scale);
        });
}

bool Plot_widget::can_zoom_in() const
{
    std::shared_lock lock(d->view_lock);
    if (d->data_cfg.t_min >= d->data_cfg.t_max)
        return false;
    // Unsigned, so that a window across the whole time line does not overflow.
    std::uint64_t const span = static_cast<std::uint64_t>(d->data_cfg.t_max)
        - static_cast<std::uint64_t>(d->data_cfg.t_min);
    // Strictly above 100 ms, so a window already at that span offers no further zoom.
    return span > min_zoomable_span_ns;
}

// Value range.

float Plot_widget::v_min() const
{
    return current_v_range().first;
}

float Plot_widget::v_max() const
{
    return current_v_range().second;
}

// In automatic mode the range last drawn counts, once one has been reported; before that the
// stored bounds serve. Manual mode uses the manual pair. The value drag and zoom start from this
// range, so a gesture continues from what is on screen.
std::pair<float, float> Plot_widget::current_v_range() const
{
    if (d->v_auto.load()) {
        if (d->rendered_v_valid)
            return { d->rendered_v_min, d->rendered_v_max };
        std::shared_lock lock(d->view_lock);
        return { d->data_cfg.v_min, d->data_cfg.v_max };
    }
    return manual_v_range();
}

std::pair<float, float> Plot_widget::manual_v_range() const
{
    std::shared_lock lock(d->view_lock);
    return { d->data_cfg.v_manual_min, d->data_cfg.v_manual_max };
}

data_config_t Plot_widget::data_cfg_snapshot() const
{
    std::shared_lock lock(d->view_lock);
    return d->data_cfg;
}

bool Plot_widget::v_auto() const
{
    return d->v_auto.load();
}

void Plot_widget::set_v_auto(bool on)
{
    if (d->v_auto.exchange(on) == on)
        return;
    Q_EMIT v_auto_changed();
    update();
}

// Stores the range but leaves the automatic mode alone. While that mode is on, v_min and v_max go
// on reporting the rendered range if there is one; adjust_v_to_target is the way that also
// switches to manual.
void Plot_widget::set_v_range(float v_min, float v_max)
{
    if (!std::isfinite(v_min) || !std::isfinite(v_max) || !(v_min < v_max))
        return;
    {
        std::unique_lock lock(d->view_lock);
        d->data_cfg.v_min = d->data_cfg.v_manual_min = v_min;
        d->data_cfg.v_max = d->data_cfg.v_manual_max = v_max;
    }
    Q_EMIT v_limits_changed();
    update();
}

// Common end of the value drag and zoom: makes the range drawable, stores it and switches to
// manual mode. Non-finite bounds are ignored altogether.
void Plot_widget::adjust_v_to_target(float lo, float hi)
{
    if (!std::isfinite(lo) || !std::isfinite(hi))
        return;
    bool floor_enabled = false;
    float floor = 0.0f;
    {
        std::shared_lock lock(d->config_lock);
        floor_enabled = d->config.v_floor_enabled;
        floor = d->config.v_floor;
    }
    float const span = min_value_span(lo, hi);
    // Also true for a reversed range, whose difference is negative. Either way the range is
    // rebuilt around its middle with the smallest allowed span.
    if (hi - lo < span) {
        float const mid = (lo + hi) / 2.0f;
        lo = mid - span / 2.0f;
        hi = mid + span / 2.0f;
    }
    // Shifts the range up to the floor instead of cutting it, so its span survives: -2 to 8 with a
    // floor of 0 becomes 0 to 10. The smallest span is checked again because the bounds, and with
    // them the float steps, have changed.
    if (floor_enabled && lo < floor) {
        hi += floor - lo;
        lo = floor;
        float const floor_span = min_value_span(floor, hi);
        if (hi < floor + floor_span)
            hi = floor + floor_span;
    }
    {
        std::unique_lock lock(d->view_lock);
        d->data_cfg.v_min = d->data_cfg.v_manual_min = lo;
        d->data_cfg.v_max = d->data_cfg.v_manual_max = hi;
    }
    if (d->v_auto.exchange(false)) {
        Q_EMIT v_auto_changed();
        update();
    }
    Q_EMIT v_limits_changed();
    update();
}

void Plot_widget::adjust_v_from_mouse_diff(float ref_height, float diff)
{
    if (!(ref_height > 0.0f))
        return;
    auto const [lo, hi] = current_v_range();
    // Converts pixels to values by the shown range: 20 pixels of 100 on a range of 0 to 10 shift
    // it to 2 to 12.
    float const shift = (hi - lo) * diff / ref_height;
    adjust_v_to_target(lo + shift, hi + shift);
}

// pivot is a fraction counted from the top edge, hence 1 - pivot below. On a range of 0 to 10,
// pivot 0.25 holds the value 7.5 in place, and scale 0.5 then gives 3.75 to 8.75. A scale below 1
// zooms in; 0, negative numbers and NaN are ignored.
void Plot_widget::adjust_v_from_pivot_and_scale(float pivot, float scale)
{
    if (!(scale > 0.0f))
        return;
    auto const [lo, hi] = current_v_range();
    float const p = lo + (hi - lo) * (1.0f - pivot);
    adjust_v_to_target(p - scale * (p - lo), p + scale * (hi - p));
}

// Leaves both arguments untouched when it returns false, so the caller must check the result
// before using them.
bool Plot_widget::rendered_v_range(float& v_min, float& v_max) const
{
    if (!d->rendered_v_valid)
        return false;
    v_min = d->rendered_v_min;
    v_max = d->rendered_v_max;
    return true;
}

bool Plot_widget::rendered_t_range(std::int64_t& t_min, std::int64_t& t_max) const
{
    if (!d->rendered_t_valid)
        return false;
    t_min = d->rendered_t_min;
    t_max = d->rendered_t_max;
    return true;
}

// An unusable range clears the valid flag, so readers stop using the earlier one. Equal bounds are
// accepted here, while set_rendered_t_range needs a real span.
void Plot_widget::set_rendered_v_range(float v_min, float v_max)
{
    d->rendered_v_valid = std::isfinite(v_min) && std::isfinite(v_max) && v_min <= v_max;
    if (d->rendered_v_valid) {
        d->rendered_v_min = v_min;
        d->rendered_v_max = v_max;
    }
}

void Plot_widget::set_rendered_t_range(std::int64_t t_min, std::int64_t t_max)
{
    d->rendered_t_valid = t_min < t_max;
    if (d->rendered_t_valid) {
        d->rendered_t_min = t_min;
        d->rendered_t_max = t_max;
    }
}

// Forgets what was last drawn, so readers fall back on the stored bounds until a new range is
// reported. The stored view and the automatic mode stay as they are.
void Plot_widget::reset_view_state()
{
    invalidate_area_hover();
    d->rendered_v_valid = false;
    d->rendered_t_valid = false;
    update();
}

void Plot_widget::auto_adjust_view(bool adjust_t, double extra_v_scale)
{
    auto_adjust_view(adjust_t, extra_v_scale, true);
}

// Fits the value range, and on request the time window, to the enabled series in the current
// window. Stacked groups are measured on their rendered layers, which hold the heights after
// stacking; other series are measured on snapshots of their data. Both feed one set of bounds. If
// it stays empty, the view and the automatic mode are left alone; otherwise the fit is stored and
// automatic mode ends.
void Plot_widget::auto_adjust_view(bool adjust_t, double extra_v_scale, bool anchor_zero)
{
    data_config_t const cfg = data_cfg_snapshot();
    std::int64_t const t0 = cfg.t_min;
    std::int64_t const t1 = cfg.t_max;
    if (t0 >= t1)
        return;
    Series_map series;
    std::uint64_t revision = 0;
    {
        // Map and revision are read under one lock, so the revision describes exactly these
        // series. The copied map also keeps the series alive for the raw pointers collected below.
        std::shared_lock lock(d->series_lock);
        series = d->series;
        revision = d->series_revision.load();
    }
    // Custom render layers are opaque here; a series draws in the main view through its style.
    std::vector<std::pair<int, series_data_t const*>> candidates;
    std::map<int, std::vector<std::pair<int, series_data_t const*>>> groups;
    for (auto const& [id, entry] : series) {
        if (!entry || !entry->enabled || !entry->data_source || entry->style == Display_style::NONE)
            continue;
        candidates.emplace_back(id, entry.get());
        if (entry->stack_group != 0)
            groups[entry->stack_group].emplace_back(id, entry.get());
    }

    Fit_bounds result;
    // Layers drawn for another set of series or another window would give heights that do not
    // belong here, so both must match exactly.
    bool const stack_feedback_current =
        revision == d->stack_series_revision && d->stack_main_window == time_range_t { t0, t1 };
    if (stack_feedback_current) {
        for (auto const& [group, members] : groups) {
            // A single member is not stacked on anything; the second loop fits it like a plain
            // series.
            if (members.size() < 2)
                continue;
            auto const sources = d->stack_sources.find(group);
            if (sources == d->stack_sources.end() || sources->second.size() != members.size())
                continue;
            // Kept apart until each layer has passed. One outdated or empty layer drops the whole
            // group, because part of a stack would give a misleading height, and the second loop
            // does not pick the group up either.
            Fit_bounds group_bounds;
            bool usable = true;
            for (std::size_t i = 0; i < members.size() && usable; ++i) {
                detail::Rendered_stack_source const& layer = sources->second[i];
                // Layers and members are matched by position, so order and ids must agree as well
                // as the count checked above.
                if (layer.series_id != members[i].first || !layer_current(layer)) {
                    usable = false;
                    break;
                }
                bool const area = has_style(members[i].second->style, Display_style::AREA);
                Fit_bounds layer_bounds;
                std::optional<std::size_t> previous;
                bool seen_from_t0 = false;
                auto const count_sample = [&](stacked_sample_t const& sample, std::int64_t t) {
                    double const top = sample.value;
                    double const base = sample.base;
                    if (!std::isfinite(top))
                        return;
                    // An area is filled from its base to its top, so both ends count; for other
                    // styles only the top does.
                    if (!area) {
                        layer_bounds.add(t, top, top);
                    } else if (std::isfinite(base)) {
                        layer_bounds.add(t, std::min(top, base), std::max(top, base));
                    }
                };
                for (std::size_t s = 0; s < layer.output.count; ++s) {
                    stacked_sample_t const& sample = stacked_at(layer.output, s);
                    if (sample.timestamp < t0) {
                        // A held value from before the window still reaches its left edge. Only
                        // the last such sample matters, so each one replaces the one before.
                        if (layer.hold_previous == 1)
                            previous = s;
                        continue;
                    }
                    // Set for samples after t1 too. With held samples at 5 and 15 and a window of
                    // 10 to 12, the one at 15 shows that the value from 5 spans the window, and it
                    // is then counted at t0.
                    seen_from_t0 = true;
                    if (sample.timestamp <= t1)
                        count_sample(sample, sample.timestamp);
                }
                if (layer.hold_previous == 1 && previous && seen_from_t0)
                    count_sample(stacked_at(layer.output, *previous), t0);
                if (!layer_bounds.found)
                    usable = false;
                else
                    group_bounds.merge(layer_bounds);
            }
            if (usable)
                result.merge(group_bounds);
        }
    }

    for (auto const& [id, entry] : candidates) {
        if (entry->stack_group != 0 && groups[entry->stack_group].size() > 1)
            continue;
        detail::erased_access_policy_t const access =
            detail::make_erased_access_policy_view(entry->access);
        if (access.timestamp_fn == nullptr
            || (access.range_fn == nullptr && access.value_fn == nullptr))
            continue;
        // Uses what the source can give now; one that is not ready is left out of this fit rather
        // than waited for.
        snapshot_result_t const snapshot = entry->data_source.source->try_snapshot(0);
        if (snapshot.status != Snapshot_status::READY || !snapshot.snapshot.usable())
            continue;
        Data_snapshot const& samples = snapshot.snapshot;
        auto const timestamp_at = [&](std::size_t i) {
            return access.timestamp_fn(access, samples.at(i));
        };
        auto const values_at = [&](std::size_t i) -> std::pair<double, double> {
            void const* sample = samples.at(i);
            // A range accessor wins over a value accessor, so that a sample counts with both its
            // low and its high end.
            if (access.range_fn != nullptr) {
                auto const [lo, hi] = access.range_fn(access, sample);
                return { lo, hi };
            }
            double const v = access.value_fn(access, sample);
            return { v, v };
        };
        Fit_bounds bounds;
        std::optional<std::size_t> previous;
        bool seen_from_t0 = false;
        for (std::size_t i = 0; i < samples.count; ++i) {
            std::int64_t const t = timestamp_at(i);
            if (t < t0) {
                if (entry->hold_previous == 1)
                    previous = i;
                continue;
            }
            seen_from_t0 = true;
            // Relies on timestamps that do not decrease: no later sample can then lie in the
            // window.
            if (t > t1)
                break;
            auto const [lo, hi] = values_at(i);
            if (std::isfinite(lo) && std::isfinite(hi))
                bounds.add(t, lo, hi);
        }
        // previous is set only for held series. Its value counts at the left edge if a later
        // sample follows, or if hold_last lets the last value go on without one.
        if (previous && (entry->hold_last == 1 || seen_from_t0)) {
            auto const [lo, hi] = values_at(*previous);
            if (std::isfinite(lo) && std::isfinite(hi))
                bounds.add(t0, lo, hi);
        }
        result.merge(bounds);
    }
    if (!result.found)
        return;

    double lo = result.lowest;
    double hi = result.highest;
    if (anchor_zero) {
        lo = std::min(lo, 0.0);
        hi = std::max(hi, 0.0);
    }
    // extra_v_scale is the share to add: 0.1 on 0 to 10 gives a span of 11. Numbers below -1 would
    // make the span negative and are stopped at 0, after which the smallest span applies.
    double span = std::max(extra_v_scale + 1.0, 0.0) * std::max(hi - lo, 0.0);
    span = std::max(
        span, static_cast<double>(min_value_span(static_cast<float>(lo), static_cast<float>(hi))));
    std::pair<float, float> range;
    // With zero anchored, the low end stays and the extra room goes on top, 0 to 10 becoming 0 to
    // 11. Otherwise it is split evenly, so 2 to 12 becomes 1.5 to 12.5.
    if (anchor_zero) {
        range = { static_cast<float>(lo), static_cast<float>(lo + span) };
    } else {
        double const mid = (lo + hi) / 2.0;
        range = { static_cast<float>(mid - span / 2.0), static_cast<float>(mid + span / 2.0) };
    }
    {
        std::unique_lock lock(d->view_lock);
        d->data_cfg.v_min = d->data_cfg.v_manual_min = range.first;
        d->data_cfg.v_max = d->data_cfg.v_manual_max = range.second;
    }
    bool window_stored = false;
    // Data at a single point in time gives no window, and the time range then stays. A shared axis
    // announces the new window through sync_time_axis_state, so window_stored marks only a store
    // made here.
    if (adjust_t && result.earliest < result.latest) {
        if (Plot_time_axis* axis = d->live_axis()) {
            axis->set_t_range(result.earliest, result.latest);
        } else {
            std::unique_lock lock(d->view_lock);
            d->data_cfg.t_min = result.earliest;
            d->data_cfg.t_max = result.latest;
            window_stored = true;
        }
    }
    if (d->v_auto.exchange(false)) {
        Q_EMIT v_auto_changed();
        update();
    }
    Q_EMIT v_limits_changed();
    if (window_stored)
        Q_EMIT t_limits_changed();
    update();
}

// Samples under a cursor.

QVariantList Plot_widget::get_indicator_samples(
    double x_ms, double plot_width, double plot_height, double mouse_px) const
{
    return get_samples_for_time(
        x_ms, plot_width, plot_height, mouse_px, Indicator_sample_mode::INTERPOLATED);
}

QVariantList Plot_widget::get_nearest_samples(
    double x_ms, double plot_width, double plot_height, double mouse_px) const
{
    return get_samples_for_time(
        x_ms, plot_width, plot_height, mouse_px, Indicator_sample_mode::NEAREST);
}

// Returns one QML map for each series that has data at the cursor time, with pixel positions for
// markers. In interpolated mode, stacked groups of two or more have their markers moved onto the
// drawn stack and gain an extra entry for the sum, provided that the rendered layers are still
// current.
QVariantList Plot_widget::get_samples_for_time(double x_ms, double plot_width, double plot_height,
    double mouse_px, Indicator_sample_mode mode) const
{
    if (!(plot_width > 0.0) || !(plot_height > 0.0))
        return {};
    std::int64_t t_min = 0;
    std::int64_t t_max = 0;
    // The window last drawn is preferred, since the cursor points at what is on screen and not at
    // a window set afterwards.
    if (!rendered_t_range(t_min, t_max)) {
        data_config_t const cfg = data_cfg_snapshot();
        t_min = cfg.t_min;
        t_max = cfg.t_max;
    }
    auto const [v_min, v_max] = current_v_range();
    if (t_min >= t_max || !(v_max - v_min > 0.0f))
        return {};
    std::uint64_t const span = detail::unsigned_span(t_min, t_max);
    std::int64_t e = 0;
    // A mouse position that is not negative decides the time and x_ms is ignored. Position 50 on a
    // plot 200 wide showing 1000 ns gives an offset of 250; positions beyond the right edge read
    // the end of the window.
    if (mouse_px >= 0.0) {
        long double const offset =
            std::clamp(std::round(static_cast<long double>(span) * mouse_px / plot_width), 0.0L,
                static_cast<long double>(span));
        e = detail::add_saturating(t_min, static_cast<std::uint64_t>(offset));
    } else {
        if (!std::isfinite(x_ms))
            return {};
        e = ns_from_fractional_ms(x_ms);
    }

    std::function<std::string(double, value_format_context_t const&)> formatter;
    {
        // The formatter is copied so that it runs without the lock; a formatter that called a
        // configuration setter would otherwise wait for a lock its own caller holds.
        std::shared_lock lock(d->config_lock);
        formatter = d->config.value_formatter;
    }
    Series_map const series = get_series_snapshot();

    // A time outside the window, such as a nearest sample beyond an edge, is placed on that edge.
    auto const px_of = [&](std::int64_t t) {
        long double const f =
            std::clamp(exact_difference(t_min, t) / static_cast<long double>(span), 0.0L, 1.0L);
        return std::clamp(static_cast<double>(f) * plot_width, 0.0, plot_width);
    };
    // Pixels grow downwards while values grow upwards: 2.5 on a range of 0 to 10 in a plot 100
    // high lies at 75.
    auto const py_of = [&](double value) {
        double const f = (value - v_min) / (static_cast<double>(v_max) - v_min);
        return std::clamp((1.0 - f) * plot_height, 0.0, plot_height);
    };
    auto const format = [&](double value, std::string_view label) {
        value_format_context_t const context { 1, 3, label, 1.0 };
        return QString::fromStdString(formatter(value, context));
    };

    struct Group {
        std::size_t members = 0;
        // Series id and position in the result list. A position stays right while the list grows,
        // which a pointer to the entry might not.
        std::vector<std::pair<int, qsizetype>> found;
        QColor color;
    };
    std::map<int, Group> groups;
    QVariantList list;
    for (auto const& [id, entry] : series) {
        if (!entry || !entry->enabled || !entry->data_source)
            continue;
        detail::erased_access_policy_t const access =
            detail::make_erased_access_policy_view(entry->access);
        if (access.timestamp_fn == nullptr || access.value_fn == nullptr)
            continue;
        Group* group = nullptr;
        if (mode == Indicator_sample_mode::INTERPOLATED && entry->stack_group != 0
            && entry->style != Display_style::NONE) {
            group = &groups[entry->stack_group];
            // Counted before the snapshot is tried. A member without data then makes members
            // larger than found, and the group gets neither stacked markers nor a sum.
            ++group->members;
        }
        snapshot_result_t const snapshot = entry->data_source.source->try_snapshot(0);
        if (snapshot.status != Snapshot_status::READY || !snapshot.snapshot.usable())
            continue;
        Data_snapshot const& samples = snapshot.snapshot;
        auto const timestamp_at = [&](std::size_t i) {
            return access.timestamp_fn(access, samples.at(i));
        };
        auto const [left, right] = neighbours(samples.count, e, timestamp_at);
        std::int64_t const tl = timestamp_at(left);
        std::int64_t const tr = timestamp_at(right);
        double const vl = access.value_fn(access, samples.at(left));
        double const vr = access.value_fn(access, samples.at(right));
        std::int64_t time = e;
        double value = 0.0;
        if (mode == Indicator_sample_mode::NEAREST) {
            // On a tie the earlier sample wins: at 15 between 10 and 20 it is the one at 10.
            bool const take_right =
                std::abs(exact_difference(tr, e)) < std::abs(exact_difference(tl, e));
            time = take_right ? tr : tl;
            value = take_right ? vr : vl;
        } else {
            // Before the first or after the last sample both neighbours are the same one, and its
            // value is used unchanged.
            value = interpolate(tl, vl, tr, vr, left == right, e, entry->hold_previous);
        }
        QVariantMap sample;
        sample.insert(QStringLiteral("x"), static_cast<double>(time) / 1e6);
        sample.insert(QStringLiteral("y"), value);
        if (formatter)
            sample.insert(QStringLiteral("y_text"), format(value, entry->name));
        sample.insert(QStringLiteral("px"), px_of(time));
        sample.insert(QStringLiteral("py"), py_of(value));
        QColor const color = qml_color(entry->color);
        sample.insert(QStringLiteral("color"), color);
        sample.insert(QStringLiteral("series_label"), QString::fromStdString(entry->name));
        if (group != nullptr) {
            group->found.emplace_back(id, list.size());
            // Overwritten by each member, so the sum entry takes the colour of the last one.
            group->color = color;
        }
        list.append(sample);
    }

    for (auto const& [group_id, group] : groups) {
        if (group.members < 2)
            continue;
        // Markers are switched off first, because the series' own values are not where the stack
        // is drawn. They come back below only if the rendered stack can answer for the same
        // members and window.
        for (auto const& [id, index] : group.found) {
            QVariantMap entry = list[index].toMap();
            entry.insert(QStringLiteral("show_marker"), false);
            list[index] = entry;
        }
        if (group.found.size() != group.members)
            continue;
        auto const stacked = rendered_stack_values(group_id, group.members, t_min, t_max, e);
        if (!stacked || stacked->size() != group.found.size())
            continue;
        bool const same_members = std::ranges::equal(*stacked, group.found,
            [](auto const& value, auto const& member) { return value.first == member.first; });
        if (!same_members)
            continue;
        for (std::size_t i = 0; i < group.found.size(); ++i) {
            qsizetype const index = group.found[i].second;
            QVariantMap entry = list[index].toMap();
            double const top = (*stacked)[i].second;
            // The entry's y keeps the series' own value for display, while marker_y and py move to
            // the top of its layer.
            entry.insert(QStringLiteral("marker_y"), top);
            entry.insert(QStringLiteral("stacked_marker"), true);
            entry.insert(QStringLiteral("show_marker"), true);
            entry.insert(QStringLiteral("py"), py_of(top));
            list[index] = entry;
        }
        // The layer values are cumulative, so the top of the last layer serves as the sum of the
        // group.
        double const total = stacked->back().second;
        QVariantMap entry;
        entry.insert(QStringLiteral("x"), static_cast<double>(e) / 1e6);
        entry.insert(QStringLiteral("y"), total);
        entry.insert(QStringLiteral("show_marker"), false);
        entry.insert(QStringLiteral("px"), px_of(e));
        entry.insert(QStringLiteral("py"), py_of(total));
        entry.insert(QStringLiteral("color"), group.color);
        entry.insert(QStringLiteral("series_label"), QStringLiteral("Σ"));
        if (formatter)
            entry.insert(QStringLiteral("y_text"), format(total, "Σ"));
        list.append(entry);
    }
    return list;
}

// Reads the drawn stack at time t and gives one value per layer, or nothing at all as soon as one
// check fails, since current and outdated layers would not add up. Series revision, window, layer
// count and the data sequence of each layer must still match what was drawn.
std::optional<std::vector<std::pair<int, double>>> Plot_widget::rendered_stack_values(
    int group, std::size_t count, std::int64_t t_min, std::int64_t t_max, std::int64_t t) const
{
    if (d->series_revision.load() != d->stack_series_revision
        || d->stack_main_window != time_range_t { t_min, t_max })
        return std::nullopt;
    auto const sources = d->stack_sources.find(group);
    if (sources == d->stack_sources.end() || sources->second.size() != count)
        return std::nullopt;
    std::vector<std::pair<int, double>> values;
    values.reserve(count);
    for (detail::Rendered_stack_source const& layer : sources->second) {
        if (!layer_current(layer))
            return std::nullopt;
        Data_snapshot const& output = layer.output;
        auto const timestamp_at = [&](std::size_t i) { return stacked_at(output, i).timestamp; };
        auto const [left, right] = neighbours(output.count, t, timestamp_at);
        stacked_sample_t const& l = stacked_at(output, left);
        stacked_sample_t const& r = stacked_at(output, right);
        double const value = interpolate(
            l.timestamp, l.value, r.timestamp, r.value, left == right, t, layer.hold_previous);
        if (!std::isfinite(value))
            return std::nullopt;
        values.emplace_back(layer.series_id, value);
    }
    return values;
}

// Preview strip.

double Plot_widget::preview_height() const
{
    // Without collapsing, or with a fixed height, the stored height is reported. Otherwise the
    // strip shrinks with its visibility towards the minimum: minimum 30, height 90 and visibility
    // 0.5 give 60.
    if (!d->collapse_hidden_preview)
        return d->preview_height;
    double fixed = 0.0;
    double visibility = 1.0;
    {
        std::shared_lock lock(d->config_lock);
        fixed = d->config.fixed_preview_height;
        visibility = d->config.preview_visibility;
    }
    if (fixed > 0.0)
        return d->preview_height;
    return d->preview_height_min + (d->preview_height - d->preview_height_min) * visibility;
}

void Plot_widget::set_preview_height(double height)
{
    // Stopped first, since the next animation step would overwrite the explicit height.
    d->preview_animation.stop();
    apply_preview_height(height);
}

void Plot_widget::apply_preview_height(double height)
{
    // The negated comparison also turns NaN away, which would otherwise be stored and announced on
    // each call.
    if (!(std::abs(d->preview_height - height) > 0.001))
        return;
    d->preview_height = height;
    Q_EMIT preview_height_changed();
    update();
}

double Plot_widget::preview_height_target() const
{
    return d->preview_height_target;
}

double Plot_widget::preview_height_collapsed() const
{
    return d->preview_height_min;
}

bool Plot_widget::collapse_hidden_preview() const
{
    return d->collapse_hidden_preview;
}

void Plot_widget::set_collapse_hidden_preview(bool on)
{
    if (d->collapse_hidden_preview == on)
        return;
    d->collapse_hidden_preview = on;
    Q_EMIT collapse_hidden_preview_changed();
    Q_EMIT preview_height_changed();
    update();
}

void Plot_widget::set_relative_preview_height(float relative)
{
    if (std::isnan(relative))
        return;
    relative = std::clamp(relative, 0.0f, 1.0f);
    if (relative == d->relative_preview_height)
        return;
    d->relative_preview_height = relative;
    recalculate_preview_height(false);
}

void Plot_widget::set_preview_height_min(double v)
{
    // std::max returns its first argument when that is NaN, so NaN still reaches the test below.
    v = std::max(v, 0.0);
    if (std::isnan(v) || v == d->preview_height_min)
        return;
    // The reported height is compared before and after. With collapsing on, the minimum enters it
    // directly, so it can change even if the calculated target does not.
    double const before = preview_height();
    d->preview_height_min = v;
    // Minimum and maximum push each other along, here and in set_preview_height_max, so that the
    // minimum does not exceed the maximum.
    if (v > d->preview_height_max)
        d->preview_height_max = v;
    recalculate_preview_height(false);
    if (preview_height() != before) {
        Q_EMIT preview_height_changed();
        update();
    }
}

void Plot_widget::set_preview_height_max(double v)
{
    v = std::max(v, 0.0);
    if (std::isnan(v) || v == d->preview_height_max)
        return;
    double const before = preview_height();
    d->preview_height_max = v;
    if (v < d->preview_height_min)
        d->preview_height_min = v;
    recalculate_preview_height(false);
    if (preview_height() != before) {
        Q_EMIT preview_height_changed();
        update();
    }
}

void Plot_widget::set_show_if_calculated_preview_height_below_min(bool v)
{
    if (d->show_if_below_min == v)
        return;
    d->show_if_below_min = v;
    recalculate_preview_height(false);
}

void Plot_widget::set_preview_height_steps(int steps)
{
    steps = std::max(steps, 0);
    if (d->preview_height_steps == steps)
        return;
    d->preview_height_steps = steps;
    recalculate_preview_height(false);
}

// Height taken up below the plot area, in item units. The label band is kept in device pixels and
// is converted back here.
double Plot_widget::reserved_height() const
{
    double const band = d->scaling_factor > 0.0 ? d->label_band_px / d->scaling_factor : 0.0;
    return band + preview_height();
}

// Takes and returns device pixels. With a relative height of 0.3, limits of 30 and 150, two steps
// and a scaling factor of 1, 520 pixels above the label band give 0.3 * 520 / 1.3 = 120, which the
// steps lower to 90. A result of 0 means that there is no strip.
double Plot_widget::compute_preview_height_px(double available_px) const
{
    double r = d->relative_preview_height;
    if (!(r > 0.0))
        return 0.0;
    double const x = std::max(available_px - d->label_band_px, 0.0);
    if (!(x > 0.0))
        return 0.0;
    r = std::min(r, 1.0);
    // The strip takes the share r / (1 + r) of what is left above the label band.
    double const g = r * x / (r + 1.0);
    double const sf = d->scaling_factor;
    bool const has_max = d->preview_height_max > 0.0;
    double const max_px =
        has_max ? d->preview_height_max * sf : std::numeric_limits<double>::infinity();
    double const min_px = d->preview_height_min > 0.0 ? d->preview_height_min * sf : 0.0;
    double c = std::min(g, max_px);
    // Below the minimum the strip goes to 0, unless show_if_below_min raises it to the minimum.
    if (c < min_px) {
        if (!d->show_if_below_min)
            return 0.0;
        c = min_px;
    }
    int const steps = d->preview_height_steps;
    // Rounds down to one of steps + 1 heights from minimum to maximum, so small changes of the
    // item's size mostly leave the strip at rest. The steps need a finite maximum; a maximum of 0,
    // which means no limit, turns them off too.
    if (has_max && max_px > min_px && steps >= 1) {
        double const step = (max_px - min_px) / steps;
        if (step > 0.0) {
            double const k = std::clamp(
                std::floor((std::clamp(c, min_px, max_px) - min_px) / step), 0.0, double(steps));
            c = min_px + k * step;
        }
    }
    return std::clamp(c, 0.0, x);
}

// Derives the strip's height from the item's height, unless a fixed height is set. A target within
// half a unit of the last one counts as unchanged and returns early, except with force.
void Plot_widget::recalculate_preview_height(bool force)
{
    {
        std::shared_lock lock(d->config_lock);
        if (d->config.fixed_preview_height > 0.0)
            return;
    }
    double const sf = d->scaling_factor;
    double const target = sf > 0.0 ? compute_preview_height_px(height() * sf) / sf : 0.0;
    bool const target_changed = std::abs(target - d->preview_height_target) > 0.5;
    bool first_differs = false;
    // An item without a size gives the target 0, which equals the start value, and the return
    // below leaves preview_initialised unset. The first real size therefore still counts as the
    // first and appears without animation.
    if (!target_changed) {
        first_differs = std::abs(target - d->preview_height) > 0.5 && !d->preview_initialised;
        if (!first_differs && !force)
            return;
    }
    d->preview_height_target = target;
    if (!d->preview_initialised) {
        d->preview_initialised = true;
        if (std::abs(d->preview_height - target) > 0.001) {
            d->preview_height = target;
            Q_EMIT preview_height_changed();
            update();
        }
    } else {
        d->preview_animation.stop();
        // Starts from the height shown now, so a new target in the middle of an animation causes
        // no jump.
        d->preview_animation.setStartValue(d->preview_height);
        d->preview_animation.setEndValue(target);
        d->preview_animation.start();
    }
    // A forced run towards the same target restarts the animation but has no new target to
    // announce.
    if (target_changed || first_differs)
        Q_EMIT preview_height_target_changed(target);
}

// Value bar.

double Plot_widget::vbar_width_pixels() const
{
    return d->vbar_width_px.load();
}

double Plot_widget::vbar_width_qml() const
{
    if (!(d->scaling_factor > 0.0))
        return 0.0;
    return d->vbar_width_px.load() / d->scaling_factor;
}

// Takes item units, but stores and shares device pixels.
void Plot_widget::set_vbar_width(double vbar_width)
{
    double const px = d->scaling_factor * vbar_width;
    // An explicit width ends a glide towards an older target.
    d->vbar_timer.stop();
    d->vbar_width_px.store(px);
    Q_EMIT vbar_width_changed();
    update();
    if (d->axis_shares_vbar())
        d->time_axis->update_shared_vbar_width(this, px);
}

// Sets a first width at once and glides to later ones over 200 ms. With propagate the width also
// goes to the shared axis. The handlers for the axis pass false, so a width received from it is
// not sent back.
void Plot_widget::apply_vbar_width_target(double target_px, bool propagate)
{
    if (!positive_finite(target_px))
        return;
    double const width_px = width() * d->scaling_factor;
    // The bar gets at least one pixel and at most half the item's width. Before the item has a
    // width there is nothing to measure against, and the target stays as it is.
    if (positive_finite(width_px))
        target_px = std::clamp(target_px, 1.0, std::max(width_px * 0.5, 1.0));
    double const current = d->vbar_width_px.load();
    if (!positive_finite(current)) {
        d->vbar_width_px.store(target_px);
        Q_EMIT vbar_width_changed();
        update();
    } else {
        // During a glide the new target is compared with the old target, not with the moving
        // width. At rest, differences up to half a pixel are ignored.
        bool const unchanged = d->vbar_timer.isActive()
            ? std::abs(target_px - d->vbar_target_px) <= 1e-6
            : std::abs(target_px - current) <= 0.5;
        if (!unchanged) {
            if (propagate && d->axis_shares_vbar())
                d->time_axis->update_shared_vbar_width(this, target_px);
            // A target that changes in mid-glide starts again from the current width with a fresh
            // clock, so the bar does not jump; a timer that is already running is kept.
            d->vbar_start_px = current;
            d->vbar_target_px = target_px;
            d->vbar_elapsed.restart();
            if (!d->vbar_timer.isActive())
                d->vbar_timer.start(16, Qt::CoarseTimer, this);
            return;
        }
    }
    if (propagate && d->axis_shares_vbar())
        d->time_axis->update_shared_vbar_width(this, target_px);
}

void Plot_widget::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != d->vbar_timer.timerId()) {
        QQuickRhiItem::timerEvent(event);
        return;
    }
    // Linear over 200 ms: 50 ms into a glide from 40 to 60 the width is 45. Progress comes from
    // the clock and not from counted ticks, so late timer events do not stretch the glide. The cap
    // at 1 lands on the target before the timer stops.
    double const t = static_cast<double>(d->vbar_elapsed.elapsed()) / 200.0;
    d->vbar_width_px.store(
        d->vbar_start_px + (d->vbar_target_px - d->vbar_start_px) * std::min(t, 1.0));
    Q_EMIT vbar_width_changed();
    update();
    if (t >= 1.0)
        d->vbar_timer.stop();
}

// Hover.

void Plot_widget::set_area_hover_position(double x, double y)
{
    // Only positions left of the value bar and above the label band and preview strip count as
    // plot area. Anything else, NaN included, ends the hover.
    bool const accepted = std::isfinite(x) && std::isfinite(y) && x >= 0.0 && y >= 0.0
        && x < width() - vbar_width_qml() && y < height() - reserved_height();
    if (!accepted) {
        clear_area_hover();
        return;
    }
    if (d->hover_active && fuzzy_equal(x, d->hover_x) && fuzzy_equal(y, d->hover_y))
        return;
    d->hover_x = x;
    d->hover_y = y;
    d->hover_active = true;
    update();
}

// Ends the hover altogether. When none is active it returns early, so repeated calls raise no
// generation and cause no repaint.
void Plot_widget::clear_area_hover()
{
    if (!d->hover_active)
        return;
    d->hover_active = false;
    ++d->area_hover_generation;
    set_hovered_series_id(std::nullopt);
    update();
}

// Unlike clear_area_hover this keeps the cursor position active; only the series found under it is
// dropped, because the drawing there may have moved.
void Plot_widget::invalidate_area_hover()
{
    ++d->area_hover_generation;
    set_hovered_series_id(std::nullopt);
}

std::optional<int> Plot_widget::hovered_series_id() const
{
    return d->hovered_series_id;
}

QVariant Plot_widget::hovered_series_id_qml() const
{
    // The wrapped nullptr arrives in QML as null, whereas an empty QVariant would arrive as
    // undefined.
    if (!d->hovered_series_id)
        return QVariant::fromValue(nullptr);
    return QVariant(*d->hovered_series_id);
}

void Plot_widget::set_hovered_series_id(std::optional<int> id)
{
    if (d->hovered_series_id == id)
        return;
    d->hovered_series_id = id;
    Q_EMIT hovered_series_id_changed();
}

bool Plot_widget::area_hover_active() const
{
    return d->hover_active;
}

std::uint64_t Plot_widget::area_hover_generation() const
{
    return d->area_hover_generation;
}

// Stacking status.

detail::Rendered_stack_status Plot_widget::stack_status(int group, Series_view_kind view) const
{
    // The stored status is returned only while it still describes the drawing: same series
    // revision, same window for the view asked about, and no member source with newer data. The
    // main view is checked against the visible window, the preview against the available range.
    // Otherwise the answer is a fresh status that carries just the group and the view.
    data_config_t const cfg = data_cfg_snapshot();
    bool current = d->stack_series_revision == d->series_revision.load();
    if (view == Series_view_kind::MAIN)
        current = current && d->stack_main_window == time_range_t { cfg.t_min, cfg.t_max };
    else
        current = current
            && d->stack_preview_window == time_range_t { cfg.t_available_min, cfg.t_available_max };
    if (current) {
        auto const found = d->stack_statuses.find({ group, view });
        if (found != d->stack_statuses.end()) {
            bool const stale = std::ranges::any_of(
                found->second.member_sources, [](detail::Rendered_stack_source const& source) {
                    // Unlike in layer_current, a missing source or a sequence of 0 does not count
                    // as outdated here, so a status about members without data can still be
                    // returned.
                    if (source.data_source == nullptr)
                        return false;
                    std::uint64_t const now = source.data_source->current_sequence(source.level);
                    return now != 0 && now != source.data_sequence;
                });
            if (!stale)
                return found->second;
        }
    }
    detail::Rendered_stack_status pending;
    pending.group = group;
    pending.view_kind = static_cast<std::int32_t>(view);
    return pending;
}

QVariantMap Plot_widget::get_stack_status(int group, bool preview) const
{
    detail::Rendered_stack_status const status =
        stack_status(group, preview ? Series_view_kind::PREVIEW : Series_view_kind::MAIN);
    QVariantList affected;
    for (std::int32_t id : status.member_series_ids)
        affected.append(id);
    return {
        { QStringLiteral("group"), status.group },
        { QStringLiteral("view"), preview ? QStringLiteral("PREVIEW") : QStringLiteral("MAIN") },
        { QStringLiteral("state"), stack_state_text(status.state) },
        { QStringLiteral("reason"), stack_reason_text(status.reason) },
        { QStringLiteral("affected_series_ids"), affected },
    };
}

QString Plot_widget::format_timestamp_precise(qint64 timestamp_ms) const
{
    // The formatter runs on a copy, never on the widget's configuration.
    std::function<std::string(std::int64_t, std::int64_t)> formatter;
    {
        std::shared_lock lock(d->config_lock);
        formatter = d->config.timestamp_formatter;
    }
    std::int64_t const ns = ns_from_ms_saturating(timestamp_ms);
    std::string const text = formatter ? formatter(ns, 0) : default_format_timestamp(ns, 0);
    return QString::fromStdString(text);
}

// Shared time axis.

Plot_time_axis* Plot_widget::time_axis() const
{
    return d->live_axis();
}

// The old axis is let go first, together with the width this widget shared on it. The new one is
// connected before it is given any bounds, so that changes made to it here already reach this
// widget through its signals. Passing null just detaches.
void Plot_widget::set_time_axis(Plot_time_axis* axis)
{
    Plot_time_axis* const current = d->live_axis();
    if (axis == current)
        return;
    if (current != nullptr) {
        if (current->sync_vbar_width())
            current->clear_shared_vbar_width(this);
        disconnect(current, nullptr, this, nullptr);
        d->time_axis_connections = {};
    }
    d->time_axis = axis;
    if (axis != nullptr) {
        // Offers the widget's own width first and then takes over the shared one without sending
        // it back. It runs on attaching and when the axis switches sharing on or off, and does
        // nothing while sharing is off.
        auto const exchange_vbar = [this] {
            Plot_time_axis* const shared = d->live_axis();
            if (shared == nullptr || !shared->sync_vbar_width())
                return;
            double const own = d->vbar_width_px.load();
            if (positive_finite(own))
                shared->update_shared_vbar_width(this, own);
            double const width = shared->shared_vbar_width_px();
            if (positive_finite(width))
                apply_vbar_width_target(width, false);
        };
        d->time_axis_connections = {
            connect(
                axis, &Plot_time_axis::t_limits_changed, this, &Plot_widget::sync_time_axis_state),
            connect(axis, &QObject::destroyed, this, &Plot_widget::clear_time_axis),
            connect(axis, &Plot_time_axis::shared_vbar_width_changed, this,
                [this](double width_px) {
                    if (d->axis_shares_vbar() && positive_finite(width_px))
                        apply_vbar_width_target(width_px, false);
                }),
            connect(axis, &Plot_time_axis::sync_vbar_width_changed, this, exchange_vbar),
        };
        data_config_t const cfg = data_cfg_snapshot();
        // An axis without bounds takes over those of this widget, while one that has bounds keeps
        // them and the widget adopts them. Visible window and available range are decided
        // separately.
        if (!axis->any_view_bound_initialized() && cfg.t_min < cfg.t_max)
            axis->set_t_range(cfg.t_min, cfg.t_max);
        if (!axis->any_available_bound_initialized() && cfg.t_available_min < cfg.t_available_max)
            axis->set_available_t_range(cfg.t_available_min, cfg.t_available_max);
        // Called directly because an axis that already had its bounds was not changed above and
        // has nothing to announce.
        sync_time_axis_state();
        exchange_vbar();
    }
    Q_EMIT time_axis_changed();
    update();
}

// Shares the axis object of the other widget rather than linking the two widgets, so afterwards
// both follow the axis on equal terms.
void Plot_widget::attach_time_axis(Plot_widget* other)
{
    if (other == nullptr) {
        qWarning() << "kzr_plot: attach_time_axis called with null widget.";
        return;
    }
    Plot_time_axis* const axis = other->time_axis();
    if (axis == nullptr) {
        qWarning() << "kzr_plot: attach_time_axis called but other widget has no time axis.";
        return;
    }
    set_time_axis(axis);
}

// Copies the bounds of the axis into the widget's own view, so getters and renderer can read
// data_cfg with or without an axis. Window and available range are copied separately, each only
// once the axis reports it as initialised.
void Plot_widget::sync_time_axis_state()
{
    Plot_time_axis* const axis = d->live_axis();
    if (axis == nullptr)
        return;
    bool const view = axis->view_initialized();
    bool const available = axis->available_initialized();
    if (!view && !available)
        return;
    {
        std::unique_lock lock(d->view_lock);
        if (view) {
            d->data_cfg.t_min = axis->t_min();
            d->data_cfg.t_max = axis->t_max();
        }
        if (available) {
            d->data_cfg.t_available_min = axis->t_available_min();
            d->data_cfg.t_available_max = axis->t_available_max();
        }
    }
    Q_EMIT t_limits_changed();
    update();
}

// The bounds last copied from the axis remain in data_cfg, so the widget goes on alone with the
// same window.
void Plot_widget::clear_time_axis()
{
    d->time_axis.clear();
    d->time_axis_connections = {};
    Q_EMIT time_axis_changed();
    update();
}

// Window, screen and display.

double Plot_widget::scaling_factor() const
{
    return d->scaling_factor;
}

double Plot_widget::font_px() const
{
    return d->font_px;
}

double Plot_widget::label_band_px() const
{
    return d->label_band_px;
}

// Takes the pixel ratio of the window, else of the primary screen, else 1. Font and label band
// sizes are renewed before the preview height, because that calculation subtracts the label band.
double Plot_widget::update_dpi_scaling_factor()
{
    double dpr = 1.0;
    if (QQuickWindow* w = window())
        dpr = w->effectiveDevicePixelRatio();
    else if (QScreen* screen = QGuiApplication::primaryScreen())
        dpr = screen->devicePixelRatio();
    if (std::abs(d->scaling_factor - dpr) > 1e-6) {
        d->scaling_factor = dpr;
        Q_EMIT scaling_factor_changed();
    }
    double fixed = 0.0;
    {
        std::shared_lock lock(d->config_lock);
        d->font_px = d->config.base_font_px * d->scaling_factor;
        d->label_band_px = d->config.base_label_band_px * d->scaling_factor;
        fixed = d->config.fixed_preview_height;
    }
    if (fixed > 0.0) {
        d->preview_animation.stop();
        apply_preview_height(fixed);
    } else {
        recalculate_preview_height(false);
    }
    update();
    return dpr;
}

void Plot_widget::refresh_lcd_order()
{
    // No resolver reads a screen's stripe order yet, so an automatic request also gives none;
    // explicit orders are kept in the configuration for the renderer to choose from.
    d->lcd_order = Resolved_lcd_subpixel_order::NONE;
}

void Plot_widget::invalidate_display_context()
{
    refresh_lcd_order();
    update_dpi_scaling_factor();
}

// Watches the screen of the item's window, or the primary screen while there is no window. The old
// connections are dropped first; otherwise each change of screen would leave another set behind
// and refresh several times.
void Plot_widget::observe_screen()
{
    for (auto& connection : d->screen_connections)
        disconnect(connection);
    d->screen_connections.clear();
    QScreen* screen = window() ? window()->screen() : nullptr;
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    auto const refresh = [this] { invalidate_display_context(); };
    d->screen_connections = {
        connect(screen, &QScreen::geometryChanged, this, refresh),
        connect(screen, &QScreen::orientationChanged, this, refresh),
        connect(screen, &QScreen::physicalDotsPerInchChanged, this, refresh),
        connect(screen, &QScreen::logicalDotsPerInchChanged, this, refresh),
    };
}

void Plot_widget::handle_window_changed(QQuickWindow* window)
{
    // A hover position from the old window has no meaning in the new one.
    if (d->hover_active)
        clear_area_hover();
    // Dropped even if the new window is null, so that the old window's screen changes no longer
    // reach this item. The screen and pixel ratio are then read afresh below.
    disconnect(d->screen_changed_connection);
    if (window != nullptr) {
        d->screen_changed_connection = connect(window, &QWindow::screenChanged, this, [this] {
            observe_screen();
            refresh_lcd_order();
            update_dpi_scaling_factor();
        });
    }
    observe_screen();
    refresh_lcd_order();
    update_dpi_scaling_factor();
}

void Plot_widget::itemChange(ItemChange change, ItemChangeData const& value)
{
    QQuickRhiItem::itemChange(change, value);
    // Hiding the item ends an active hover, since the cursor then points at nothing that is shown.
    if (change == ItemVisibleHasChanged && !value.boolValue && d->hover_active)
        clear_area_hover();
    if (change == ItemDevicePixelRatioHasChanged) {
        refresh_lcd_order();
        update_dpi_scaling_factor();
    }
}

void Plot_widget::geometryChange(QRectF const& new_geometry, QRectF const& old_geometry)
{
    QQuickRhiItem::geometryChange(new_geometry, old_geometry);
    // A pure move keeps the size and returns early. With a new size the plot lies differently
    // under the cursor, and the preview height depends on the item's height.
    if (fuzzy_equal(new_geometry.width(), old_geometry.width())
        && fuzzy_equal(new_geometry.height(), old_geometry.height()))
        return;
    invalidate_area_hover();
    recalculate_preview_height(false);
    update();
}

// Qt owns the returned renderer and destroys it, so no pointer to it is kept here.
QQuickRhiItemRenderer* Plot_widget::createRenderer()
{
    return new Plot_state_renderer;
}

// Reading.

plot_widget_shared_state_t Plot_widget::read_shared_state() const
{
    // The three locks are taken one after another and not nested, so no lock order has to be
    // respected, but the parts may stem from different moments. Within configuration and series,
    // each revision matches its content, since both change under the same lock.
    plot_widget_shared_state_t state;
    {
        std::shared_lock lock(d->config_lock);
        state.config = d->config;
        state.config_revision = d->config_revision.load();
    }
    {
        std::shared_lock lock(d->view_lock);
        state.data_cfg = d->data_cfg;
    }
    {
        std::shared_lock lock(d->series_lock);
        state.series = d->series;
        state.series_revision = d->series_revision.load();
    }
    state.v_auto = d->v_auto.load();
    state.visible_info = d->visible_info.load();
    state.vbar_width_px = d->vbar_width_px.load();
    return state;
}

// Members such as info_text and the hover position have no lock, so this must run on the GUI
// thread or while that thread is blocked, as in the renderer's synchronize.
plot_widget_render_state_t Plot_widget::read_render_state() const
{
    plot_widget_render_state_t state;
    state.shared = read_shared_state();
    state.info_text = d->info_text.toStdString();
    state.font_px = d->font_px;
    state.label_band_px = d->label_band_px;
    state.preview_height_px = preview_height() * d->scaling_factor;
    state.area_hover_generation = d->area_hover_generation;
    // The hover goes out as fractions of the item's size, 50 in an item 200 wide becoming 0.25.
    // Without a size there is nothing to divide by and the hover is left out.
    if (d->hover_active && width() > 0.0 && height() > 0.0)
        state.area_hover_norm = std::pair { d->hover_x / width(), d->hover_y / height() };
    if (QQuickWindow* w = window())
        state.window_color = w->color();
    state.lcd_order = d->lcd_order;
    return state;
}

void register_plot_widget_qml_type()
{
    // The initialiser of a local static runs once, even if several threads arrive together, so
    // repeated calls do not register the types again.
    static bool const registered = [] {
        qmlRegisterType<Plot_widget>("KzrPlot", 1, 0, "PlotWidget");
        // Known to QML as the type of the time_axis property.
        qmlRegisterAnonymousType<Plot_time_axis>("KzrPlot", 1);
        return true;
    }();
    static_cast<void>(registered);
}

} // namespace kzr::plot
