/*
 * Loads the terminal and notification preferences from QSettings, checks the choices made in QML
 * and writes accepted changes back at once. read_settings fills the members; the setters refuse or
 * store a value and emit when something changed; the getters work out what is in effect, since a
 * stored font or keyboard layout may not be available. Appearance changes are written by
 * save_appearance, while keyboard choices depend on the layout ids that
 * configure_terminal_keyboard hands in, so no "layout:" mode is accepted before that call.
 * Collapse states of session groups are filtered too, but stay in memory.
 */
#include "mobile/src/corvantic_mobile_application_controller.h"

#include "kzr_terminal/internal/terminal_color_state.h"
#include "kzr_terminal/terminal_color_schemes.h"
#include "kzr_terminal/terminal_fonts.h"

#include <QColor>
#include <QFontDatabase>
#include <QSettings>
#include <QVariantList>

#include <algorithm>
#include <cmath>

namespace corvantic_mobile {

namespace {

using namespace Qt::Literals::StringLiterals;

// Stands in for an absent or non-finite size; a finite size outside the two bounds below is
// clamped instead.
constexpr double default_font_size = 13.0;
constexpr double minimum_font_size = 6.0;
constexpr double maximum_font_size = 72.0;
constexpr int default_completion_minimum_minutes = 10;
// 24 * 60, a day in minutes. A stored value past it gives the default and is not clamped, unlike a
// font size.
constexpr int maximum_completion_minimum_minutes = 1440;

QString const automatic_keyboard_mode = u"automatic"_s;
// What follows the prefix is a layout id, so "layout:de" names the layout "de".
QString const layout_mode_prefix = u"layout:"_s;

QString system_fixed_font_family()
{
    return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

double font_size_from_settings(QVariant const& value)
{
    if (!value.isValid())
        return default_font_size;
    // A text that is no number reads as 0, which the clamp lifts to the smallest size.
    double const size = value.toDouble();
    // Text such as "nan" converts to a real NaN, which std::clamp would hand back unchanged, so it
    // has to be caught first.
    if (!std::isfinite(size))
        return default_font_size;
    // A stored 4 becomes 6 and a stored 100 becomes 72.
    return std::clamp(size, minimum_font_size, maximum_font_size);
}

int completion_minutes_from_settings(QVariant const& value)
{
    if (!value.isValid())
        return default_completion_minimum_minutes;
    bool integer = false;
    // Going through text keeps the parse strict: a stored 7.6 fails and gives 10, where QVariant's
    // own conversion to int would round it to 8.
    int const minutes = value.toString().toInt(&integer);
    // 0 and 1440 are still accepted; -1 and 1441 give 10.
    if (!integer || minutes < 0 || minutes > maximum_completion_minimum_minutes)
        return default_completion_minimum_minutes;
    return minutes;
}

// The preview finds a scheme whatever the letter case of its name, unlike the stored choice.
kzr_terminal::internal::Terminal_color_scheme const* find_scheme_ignoring_case(QString const& name)
{
    for (auto const& scheme : kzr_terminal::internal::builtin_color_schemes()) {
        if (scheme.name.compare(name, Qt::CaseInsensitive) == 0)
            return &scheme;
    }
    return nullptr;
}

QColor argb_color(std::uint32_t argb)
{
    // fromRgba keeps the alpha byte, which the QColor constructor that takes a QRgb ignores.
    return QColor::fromRgba(static_cast<QRgb>(argb));
}

} // namespace

// The preferences are in the members before hook_up_android runs. Both collapse scopes start with
// an entry for "resumable" only, so a reader must cope with "non_resumable" being absent.
Corvantic_mobile_application_controller::Corvantic_mobile_application_controller(QObject* parent)
    : QObject(parent)
{
    read_settings();
    m_collapse_states.insert(u"global"_s, QVariantMap { { u"resumable"_s, false } });
    m_collapse_states.insert(u"repository"_s, QVariantMap { { u"resumable"_s, false } });
    hook_up_android();
}

void Corvantic_mobile_application_controller::read_settings()
{
    // A QSettings built without arguments takes its location from the organization and application
    // names, so these must be set before the controller is constructed.
    QSettings const settings;
    QString const family = settings.value(u"appearance/font_family"_s).toString();
    // The family is kept even when it is not installed; terminal_font_family finds a substitute on
    // each read.
    m_font_family =
        family.trimmed().isEmpty() ? kzr_terminal::default_monospace_font_family() : family;
    m_font_size = font_size_from_settings(settings.value(u"appearance/font_size"_s));
    QString const scheme = settings.value(u"appearance/color_scheme"_s).toString();
    // The match is exact, letter case included. A replaced name changes only the member here; the
    // setting follows at the next save_appearance.
    m_color_scheme = kzr_terminal::terminal_canvas_color_scheme_names().contains(scheme)
        ? scheme
        : kzr_terminal::terminal_canvas_default_color_scheme_name();
    // Taken unchecked because the layout ids are not known yet; configure_terminal_keyboard later
    // drops a mode the keyboard does not offer.
    m_keyboard_mode =
        settings.value(u"terminal/keyboard_mode"_s, automatic_keyboard_mode).toString();
    m_last_keyboard_layout = settings.value(u"terminal/last_keyboard_layout"_s).toString();
    m_keep_keyboard_hidden = settings.value(u"terminal/keep_keyboard_hidden"_s, false).toBool();
    m_use_system_keyboard = settings.value(u"terminal/use_system_keyboard"_s, false).toBool();
    m_notify_on_agent_attention =
        settings.value(u"notifications/agent_attention"_s, false).toBool();
    m_completion_minimum_minutes = completion_minutes_from_settings(
        settings.value(u"notifications/completion_minimum_minutes"_s));
    m_session_preferences = settings.value(u"notifications/session_attention_overrides"_s).toMap();
    m_desktop_session_overrides =
        settings.value(u"notifications/desktop_session_attention_overrides"_s).toMap();
    m_authorization_desktops = settings.value(u"notifications/authorization_desktops"_s).toMap();
}

QStringList Corvantic_mobile_application_controller::terminal_font_families() const
{
    QStringList families;
    for (QString const& family : QFontDatabase::families()) {
        if (QFontDatabase::isFixedPitch(family, QString())
            && QFontDatabase::isSmoothlyScalable(family, QString()))
            families.append(family);
    }
    // Added even when it fails the filter above, so the last fallback of terminal_font_family is
    // also in the list.
    QString const fixed = system_fixed_font_family();
    if (!families.contains(fixed))
        families.append(fixed);
    std::sort(families.begin(), families.end(), [](QString const& left, QString const& right) {
        return left.compare(right, Qt::CaseInsensitive) < 0;
    });
    return families;
}

// Resolves the stored family without changing it, so the person's choice takes effect again once
// its font is available.
QString Corvantic_mobile_application_controller::terminal_font_family() const
{
    QStringList const families = terminal_font_families();
    if (families.contains(m_font_family))
        return m_font_family;
    QString const renderer_default = kzr_terminal::default_monospace_font_family();
    if (families.contains(renderer_default))
        return renderer_default;
    return system_fixed_font_family();
}

QStringList Corvantic_mobile_application_controller::terminal_color_schemes() const
{
    return kzr_terminal::terminal_canvas_color_scheme_names();
}

// An unknown name gives an empty map, so a caller must expect the colours to be absent.
QVariantMap Corvantic_mobile_application_controller::terminal_color_scheme_preview(
    QString const& scheme) const
{
    auto const* const found = find_scheme_ignoring_case(scheme);
    if (!found)
        return {};
    QVariantList ansi;
    ansi.reserve(static_cast<qsizetype>(found->ansi.size()));
    for (std::uint32_t const colour : found->ansi)
        ansi.append(argb_color(colour));
    return {
        { u"background"_s, argb_color(found->background) },
        { u"foreground"_s, argb_color(found->foreground) },
        { u"ansi"_s, ansi },
    };
}

void Corvantic_mobile_application_controller::set_terminal_font_family(QString const& family)
{
    // Compares with the stored choice, not the family in effect: if the stored font is missing,
    // picking the substitute now in use still replaces it.
    if (family == m_font_family || !terminal_font_families().contains(family))
        return;
    m_font_family = family;
    save_appearance();
}

void Corvantic_mobile_application_controller::set_terminal_font_size(double size)
{
    if (!std::isfinite(size))
        return;
    // Clamping comes before the comparison, so asking for 80 when the size is already 72 writes
    // and emits nothing.
    double const clamped = std::clamp(size, minimum_font_size, maximum_font_size);
    if (qFuzzyCompare(clamped, m_font_size))
        return;
    m_font_size = clamped;
    save_appearance();
}

void Corvantic_mobile_application_controller::set_terminal_color_scheme(QString const& scheme)
{
    if (scheme == m_color_scheme
        || !kzr_terminal::terminal_canvas_color_scheme_names().contains(scheme))
        return;
    m_color_scheme = scheme;
    save_appearance();
}

// Writes all three keys whichever one changed, so a default that read_settings put in place of a
// missing value is stored as well.
void Corvantic_mobile_application_controller::save_appearance()
{
    QSettings settings;
    settings.setValue(u"appearance/font_family"_s, m_font_family);
    settings.setValue(u"appearance/font_size"_s, m_font_size);
    settings.setValue(u"appearance/color_scheme"_s, m_color_scheme);
    Q_EMIT terminal_appearance_changed();
}

// Gives an empty string when no layout is in effect: in automatic mode before
// configure_terminal_keyboard has run, or for a "layout:" mode whose id is not offered.
QString Corvantic_mobile_application_controller::terminal_keyboard_layout() const
{
    if (m_keyboard_mode == automatic_keyboard_mode)
        return m_automatic_layout;
    if (m_keyboard_mode.startsWith(layout_mode_prefix)) {
        QString const layout = m_keyboard_mode.mid(layout_mode_prefix.size());
        if (m_layout_ids.contains(layout))
            return layout;
    }
    return {};
}

void Corvantic_mobile_application_controller::configure_terminal_keyboard(
    QStringList const& layout_ids, QString const& automatic_layout)
{
    // Both members are set first because the mode check and remember_keyboard_layout below read
    // them.
    m_layout_ids = layout_ids;
    m_automatic_layout = automatic_layout.isEmpty() ? u"us"_s : automatic_layout;
    bool const usable_layout_mode = m_keyboard_mode.startsWith(layout_mode_prefix)
        && m_layout_ids.contains(m_keyboard_mode.mid(layout_mode_prefix.size()));
    // The stored mode stays: a keyboard that offers the layout again can be chosen again.
    if (m_keyboard_mode != automatic_keyboard_mode && !usable_layout_mode)
        m_keyboard_mode = automatic_keyboard_mode;
    // Runs before the signal, which also announces last_terminal_keyboard_layout.
    remember_keyboard_layout();
    Q_EMIT terminal_keyboard_changed();
}

void Corvantic_mobile_application_controller::set_terminal_keyboard_mode(QString const& mode)
{
    bool const accepted = mode == automatic_keyboard_mode
        || (mode.startsWith(layout_mode_prefix)
            && m_layout_ids.contains(mode.mid(layout_mode_prefix.size())));
    if (!accepted)
        return;
    // Written even when the mode equals the member: after a fallback the member says "automatic"
    // while the setting may still hold "layout:de", and choosing automatic must overwrite that.
    QSettings settings;
    settings.setValue(u"terminal/keyboard_mode"_s, mode);
    if (mode == m_keyboard_mode)
        return;
    m_keyboard_mode = mode;
    remember_keyboard_layout();
    Q_EMIT terminal_keyboard_changed();
}

// Follows the layout in effect. With none in effect, the remembered layout is kept while the
// keyboard still offers it and cleared otherwise; if nothing changes, nothing is written. Callers
// emit the signal.
void Corvantic_mobile_application_controller::remember_keyboard_layout()
{
    QString const effective = terminal_keyboard_layout();
    if (!effective.isEmpty() && effective != m_last_keyboard_layout) {
        m_last_keyboard_layout = effective;
    } else if (effective.isEmpty() && !m_last_keyboard_layout.isEmpty()
        && !m_layout_ids.contains(m_last_keyboard_layout)) {
        m_last_keyboard_layout.clear();
    } else {
        return;
    }
    QSettings settings;
    settings.setValue(u"terminal/last_keyboard_layout"_s, m_last_keyboard_layout);
}

void Corvantic_mobile_application_controller::set_use_system_keyboard(bool enabled)
{
    if (enabled == m_use_system_keyboard)
        return;
    m_use_system_keyboard = enabled;
    QSettings settings;
    settings.setValue(u"terminal/use_system_keyboard"_s, enabled);
    Q_EMIT terminal_keyboard_changed();
}

void Corvantic_mobile_application_controller::set_keep_keyboard_hidden(bool hidden)
{
    if (hidden == m_keep_keyboard_hidden)
        return;
    m_keep_keyboard_hidden = hidden;
    QSettings settings;
    settings.setValue(u"terminal/keep_keyboard_hidden"_s, hidden);
    Q_EMIT keep_keyboard_hidden_changed();
}

QVariantMap Corvantic_mobile_application_controller::session_group_collapse_state(
    QString const& scope) const
{
    return m_collapse_states.value(scope);
}

// Replaces the scope's whole map, so a key left out of the new state is forgotten. No signal is
// emitted, and other scopes are ignored.
void Corvantic_mobile_application_controller::set_session_group_collapse_state(
    QString const& scope, QVariantMap const& state)
{
    if (scope != u"global"_s && scope != u"repository"_s)
        return;
    QVariantMap kept;
    for (QString const& key : { u"resumable"_s, u"non_resumable"_s }) {
        auto const found = state.constFind(key);
        // The type is checked, not converted: a text "true" is dropped, as is any key outside the
        // two.
        if (found != state.cend() && found->typeId() == QMetaType::Bool)
            kept.insert(key, *found);
    }
    if (kept != m_collapse_states.value(scope))
        m_collapse_states.insert(scope, kept);
}

} // namespace corvantic_mobile
