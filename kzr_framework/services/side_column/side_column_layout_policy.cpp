#include "kzr_framework/services/side_column/side_column_layout_policy.h"

#include <algorithm>

using namespace Qt::StringLiterals;

KZR_Side_column_layout_policy::KZR_Side_column_layout_policy(
    int minimum_width, int preferred_width, QObject* parent)
    : QObject(parent)
    , m_minimum_width(minimum_width)
    , m_preferred_width(preferred_width)
{
}

KZR_Side_column_layout_policy::~KZR_Side_column_layout_policy() = default;

bool KZR_Side_column_layout_policy::commit_target(
    int available_budget_px, int visible_column_count, int visible_side_count)
{
    if (!m_available) {
        if (available_budget_px >= 1 && visible_column_count == 0 && visible_side_count == 0) {
            set_committed_width(0);
            return true;
        }
        return false;
    }
    if (available_budget_px < 1) {
        retire(u"available budget must be positive"_s);
        return false;
    }
    if (visible_column_count < 0 || visible_column_count > 4) {
        retire(u"visible column count must be in [0, 4]"_s);
        return false;
    }
    if (visible_side_count < 0 || visible_side_count > 2
        || visible_side_count > visible_column_count
        || 2 * visible_side_count < visible_column_count) {
        retire(u"visible side count does not match column topology"_s);
        return false;
    }
    if (visible_column_count == 0) {
        set_committed_width(0);
        return true;
    }
    std::tuple<int, int, int> const key { available_budget_px, visible_column_count,
        visible_side_count };
    if (auto const cached = m_width_cache.find(key); cached != m_width_cache.end()) {
        set_committed_width(cached->second);
        return true;
    }
    Side_column_width_result const result =
        calculate_width({ available_budget_px, visible_column_count, visible_side_count });
    if (!result.ok) {
        retire(
            result.error.isEmpty() ? u"side-column layout policy is unavailable"_s : result.error);
        return false;
    }
    if (result.width < m_minimum_width || result.width > m_preferred_width) {
        retire(u"side-column layout policy returned an out-of-range width"_s);
        return false;
    }
    m_width_cache.emplace(key, result.width);
    set_committed_width(result.width);
    return true;
}

void KZR_Side_column_layout_policy::set_committed_width(int width)
{
    if (width == m_committed_width)
        return;
    m_committed_width = width;
    Q_EMIT committed_width_changed();
}

void KZR_Side_column_layout_policy::retire(QString const& error_text)
{
    m_error = error_text;
    m_available = false;
    if (m_committed_width != 0) {
        m_committed_width = 0;
        Q_EMIT committed_width_changed();
    }
    Q_EMIT availability_changed();
}

KZR_Default_side_column_layout_policy::KZR_Default_side_column_layout_policy(QObject* parent)
    : KZR_Side_column_layout_policy(190, 310, parent)
{
}

Side_column_width_result KZR_Default_side_column_layout_policy::calculate_width(
    KZR_Side_column_layout_request const& request)
{
    // 480 pixels stay for the middle area, 11 go to each open side's decorations.
    int const remaining = request.available_budget_px - 11 * request.visible_side_count - 480;
    int const share =
        request.visible_column_count == 0 ? 0 : remaining / request.visible_column_count;
    return { true, std::clamp(share, 190, 310), {} };
}
