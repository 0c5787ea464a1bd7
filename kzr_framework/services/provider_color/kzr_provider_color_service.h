#pragma once

// A stable colour for every name. Providers of a registered category get palette colours as far
// from those already handed out as the palette allows, kept across runs through a property
// provider; names of other categories get a colour from a hash of category and name.

#include "kzr_framework/services/color/color_math.h"

#include <QColor>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <unordered_map>
#include <vector>

class KZR_provider_color_service : public QObject {
    Q_OBJECT

public:
    explicit KZR_provider_color_service(QObject* parent = nullptr);
    ~KZR_provider_color_service() override;

    Q_INVOKABLE void register_provider_category(QString const& category);
    // `settings_manager` keeps the choice across runs when it is a KZR_property_provider.
    Q_INVOKABLE QColor get_provider_color(
        QString const& name, QString const& category, QObject* settings_manager);

    [[nodiscard]] static std::vector<kzr::Color_rgb> const& palette();
    [[nodiscard]] static int palette_size();
    // djb2 over the UTF-16 code units.
    [[nodiscard]] static std::uint32_t stable_hash(QString const& text);
    [[nodiscard]] static float color_distance_squared(
        kzr::Color_rgb const& a, kzr::Color_rgb const& b);
    [[nodiscard]] static int normalize_index(int index);
    // Limited saturation, mid lightness: readable on light and dark themes alike.
    [[nodiscard]] static kzr::Color_rgb tone_down(kzr::Color_rgb const& color);

    [[nodiscard]] bool is_provider_category(QString const& category) const;
    [[nodiscard]] kzr::Color_rgb toned_color_for_index(int index);
    // +infinity when nothing is used.
    [[nodiscard]] float min_distance_to_used(int index, QHash<int, QString> const& used);
    [[nodiscard]] int choose_spread_index(QString const& key, QHash<int, QString> const& used);

private:
    [[nodiscard]] QColor handed_out(int index);

    QSet<QString> m_provider_categories;
    QHash<QString, int> m_provider_indices;
    QHash<QString, int> m_keyed_indices;
    std::unordered_map<int, kzr::Color_rgb> m_toned_cache;
};
