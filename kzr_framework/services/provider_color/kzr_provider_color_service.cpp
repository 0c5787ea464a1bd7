/*
 * Gives names a steady colour from a fixed palette, softened by tone_down. Names in a registered
 * provider category are kept apart: get_provider_color takes the remembered index, then the
 * persisted one if it is far enough from those in use, and otherwise lets choose_spread_index
 * search, storing the result in memory and in the settings. Names in other categories take the
 * palette entry their hash points to and are remembered in memory only, so two of them may share a
 * colour. Distances are measured between toned colours, which are cached by palette index.
 */
#include "kzr_framework/services/provider_color/kzr_provider_color_service.h"

#include "kzr_framework/services/property_provider/kzr_property_provider.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace {

// Fixed at build time: the order decides which colour a hash position gives.
constexpr std::uint32_t palette_table[256] = {
    0x9978ba,
    0x33cc33,
    0xcc8033,
    0x66ccbb,
    0x3333cc,
    0xcc3366,
    0xcccc33,
    0x588f3d,
    0xcc33cc,
    0x875045,
    0x457187,
    0xbaaf78,
    0x773399,
    0x33cc80,
    0x3366cc,
    0xcc4c33,
    0xcc7333,
    0x6a5ccc,
    0x90cc85,
    0xcc4784,
    0x28809e,
    0x9e9b47,
    0x8c679e,
    0x379e5e,
    0xe64839,
    0x6781e6,
    0xbde695,
    0xe650c6,
    0x2db2a8,
    0xb28e50,
    0x8974b2,
    0x3eb243,
    0x8c233d,
    0x3f698c,
    0x848c5b,
    0x81318c,
    0x33cc8c,
    0xcc7d5c,
    0x8585cc,
    0x6ecc47,
    0x9e286d,
    0x47939e,
    0x9e9567,
    0x6f379e,
    0x39e664,
    0xe6676d,
    0x95b0e6,
    0xaee650,
    0xb22da7,
    0x50b29e,
    0xb29374,
    0x573eb2,
    0x2c8c23,
    0x8c3f5c,
    0x5b7c8c,
    0x898c31,
    0xa533cc,
    0x5ccc8f,
    0xcc9085,
    0x4758cc,
    0x599e28,
    0x9e4785,
    0x679e9e,
    0x9e8037,
    0x8139e6,
    0x67e677,
    0xe695a3,
    0x5095e6,
    0x91b22d,
    0xae50b2,
    0x74b29d,
    0xb26a3e,
    0x2b238c,
    0x4f8c3f,
    0x8c5b74,
    0x317a8c,
    0xccbf33,
    0xa15ccc,
    0x85cc9c,
    0xcc4c47,
    0x28469e,
    0x779e47,
    0x9e6795,
    0x379e91,
    0xe69d39,
    0x8b67e6,
    0x96e695,
    0xe6507d,
    0x2d7cb2,
    0xa7b250,
    0xa874b2,
    0x3eb27d,
    0x8c3d23,
    0x3f438c,
    0x6c8c5b,
    0x8c316b,
    0x33c0cc,
    0xccb45c,
    0xa885cc,
    0x47cc62,
    0x9e2832,
    0x47689e,
    0x8c9e67,
    0x9e379b,
    0x39e6b9,
    0xe6a067,
    0xa295e6,
    0x64e650,
    0xb22d66,
    0x5097b2,
    0xb2b274,
    0x903eb2,
    0x238c4e,
    0x8c483f,
    0x5b648c,
    0x5c8c31,
    0xcc33a7,
    0x5cccc6,
    0xccb385,
    0x7847cc,
    0x289e30,
    0x9e475a,
    0x67839e,
    0x8a9e37,
    0xd539e6,
    0x67e6b5,
    0xe6af95,
    0x5550e6,
    0x50b22d,
    0xb25087,
    0x74a9b2,
    0xb2a33e,
    0x5f238c,
    0x3f8c55,
    0x8c5b5c,
    0x314d8c,
    0x8ecc33,
    0xcc5cbf,
    0x85ccbf,
    0xcc8e47,
    0x44289e,
    0x4c9e47,
    0x9e677a,
    0x37799e,
    0xd9e639,
    0xca67e6,
    0x95e6bc,
    0xe66d50,
    0x2d3ab2,
    0x77b250,
    0xb2749f,
    0x3eafb2,
    0x8c7023,
    0x613f8c,
    0x5b8c63,
    0x8c313e,
    0x3375cc,
    0xadcc5c,
    0xcb85cc,
    0x47cca3,
    0x9e5728,
    0x51479e,
    0x719e67,
    0x9e3768,
    0x39bde6,
    0xe6de67,
    0xc995e6,
    0x50e686,
    0xb2362d,
    0x5066b2,
    0x94b274,
    0xb23e9c,
    0x238c82,
    0x8c6e3f,
    0x6b5b8c,
    0x318c33,
    0xcc335c,
    0x5c9bcc,
    0xc1cc85,
    0xb947cc,
    0x289e6b,
    0x9e5f47,
    0x67689e,
    0x579e37,
    0xe639a1,
    0x67d8e6,
    0xe6d795,
    0x9e50e6,
    0x2db24c,
    0xb25056,
    0x748ab2,
    0x89b23e,
    0x8c2386,
    0x3f8c7b,
    0x8c735b,
    0x42318c,
    0x43cc33,
    0xcc5c88,
    0x85b6cc,
    0xc9cc47,
    0x7e289e,
    0x479e6d,
    0x9e6f67,
    0x37469e,
    0x85e639,
    0xe667c3,
    0x95e6e4,
    0xe6b750,
    0x622db2,
    0x50b25a,
    0xb27480,
    0x3e76b2,
    0x748c23,
    0x873f8c,
    0x5b8c7b,
    0x8c5131,
    0x3c33cc,
    0x76cc5c,
    0xcc85aa,
    0x47b3cc,
    0x9e9128,
    0x7b479e,
    0x679e78,
    0x9e3937,
    0x3968e6,
    0xafe667,
    0xe695da,
    0x50e6cf,
    0xb2772d,
    0x6b50b2,
    0x76b274,
    0xb23e63,
    0x23638c,
    0x858c3f,
    0x835b8c,
    0x318c60,
    0xcc5533,
    0x5c63cc,
    0x9ecc85,
    0xcc479e,
    0x28979e,
    0x9e8a47,
    0x81679e,
    0x379e4a,
    0xe6394c,
    0x679ae6,
    0xcde695,
    0xe650e3,
    0x2db28d,
    0xb27b50,
    0x7d74b2,
    0x50b23e,
    0x8c2352,
    0x3f788c,
    0x8c8b5b,
    0x6f318c,
};

// Below this squared distance a persisted colour is too close to one already on screen.
constexpr float persisted_minimum_distance = 0.04F;
// Opacity of the colours given for palette indices; the grey for an empty name has its own value
// of 0.7.
constexpr float handed_out_alpha = 0.85F;

// The name is appended unchanged, so "abc" is stored under provider_color_index_abc. Changing the
// prefix would orphan the indices already saved.
QString persisted_key(QString const& provider)
{
    return u"provider_color_index_"_s + provider;
}

} // namespace

KZR_provider_color_service::KZR_provider_color_service(QObject* parent)
    : QObject(parent)
{
    m_toned_cache.max_load_factor(1.0F);
}

KZR_provider_color_service::~KZR_provider_color_service() = default;

// Built once on first use and kept until the program ends, so the reference stays valid. Indices
// are persisted, so reordering the table would also change the colours of names already stored.
std::vector<kzr::Color_rgb> const& KZR_provider_color_service::palette()
{
    static std::vector<kzr::Color_rgb> const colors = [] {
        std::vector<kzr::Color_rgb> result;
        result.reserve(std::size(palette_table));
        for (std::uint32_t const value : palette_table) {
            // Each value is 0xRRGGBB, scaled to 0..1: 0x9978ba gives 153, 120 and 186, or about
            // 0.60, 0.47 and 0.73.
            result.push_back({ static_cast<float>((value >> 16) & 0xFF) / 255.0F,
                static_cast<float>((value >> 8) & 0xFF) / 255.0F,
                static_cast<float>(value & 0xFF) / 255.0F });
        }
        return result;
    }();
    return colors;
}

int KZR_provider_color_service::palette_size()
{
    return static_cast<int>(palette().size());
}

// Multiplies by 33 and adds each UTF-16 unit, wrapping at 32 bits. The text "a" gives 5381 * 33 +
// 97 = 177670, which is position 6 in a palette of 256. qHash would not do here, since its seed
// can differ between runs.
std::uint32_t KZR_provider_color_service::stable_hash(QString const& text)
{
    std::uint32_t hash = 5381;
    for (QChar const unit : text)
        hash = hash * 33U + unit.unicode();
    return hash;
}

float KZR_provider_color_service::color_distance_squared(
    kzr::Color_rgb const& a, kzr::Color_rgb const& b)
{
    float const r = a.r - b.r;
    float const g = a.g - b.g;
    float const blue = a.b - b.b;
    return r * r + g * g + blue * blue;
}

// Maps any integer into the palette. The remainder keeps the sign of the index, so with 256
// colours -1 becomes 255, and 300 becomes 44. The size check avoids a division by zero.
int KZR_provider_color_service::normalize_index(int index)
{
    int const size = palette_size();
    if (size == 0)
        return 0;
    int const reduced = index % size;
    return reduced < 0 ? reduced + size : reduced;
}

kzr::Color_rgb KZR_provider_color_service::tone_down(kzr::Color_rgb const& color)
{
    kzr::Color_hsl hsl = kzr::rgb_to_hsl(color);
    hsl.s = std::clamp(std::min(0.68F * hsl.s + 0.05F, 0.58F), 0.0F, 1.0F);
    hsl.l = std::clamp(std::max(std::min(0.92F * hsl.l + 0.04F, 0.62F), 0.38F), 0.0F, 1.0F);
    return kzr::hsl_to_rgb(hsl);
}

// Register a category before its first lookup. Until then its names take the plain hash path, and
// the indices found there are not carried over. Matching is exact.
void KZR_provider_color_service::register_provider_category(QString const& category)
{
    m_provider_categories.insert(category);
}

bool KZR_provider_color_service::is_provider_category(QString const& category) const
{
    return m_provider_categories.contains(category);
}

// The cache key is the reduced index, so -1 and 255 share one entry. The colour is returned by
// value and does not depend on later changes to the cache.
kzr::Color_rgb KZR_provider_color_service::toned_color_for_index(int index)
{
    int const size = palette_size();
    if (size == 0)
        return { 0.5F, 0.5F, 0.5F };
    int const reduced = normalize_index(index);
    auto const cached = m_toned_cache.find(reduced);
    if (cached != m_toned_cache.end())
        return cached->second;
    kzr::Color_rgb const toned = tone_down(palette()[static_cast<std::size_t>(reduced)]);
    m_toned_cache.emplace(reduced, toned);
    return toned;
}

// Gives the squared distance to the nearest colour in use, 0 for an index that is itself in use,
// and infinity when nothing is used yet. Only the keys of the map matter here.
float KZR_provider_color_service::min_distance_to_used(int index, QHash<int, QString> const& used)
{
    float nearest = std::numeric_limits<float>::infinity();
    kzr::Color_rgb const color = toned_color_for_index(index);
    for (auto it = used.keyBegin(); it != used.keyEnd(); ++it)
        nearest = std::min(nearest, color_distance_squared(color, toned_color_for_index(*it)));
    return nearest;
}

// Picks the index whose toned colour lies farthest from its nearest used neighbour. The scan
// starts at the hash position of the key and wraps around, so the same key and the same used set
// give the same answer.
int KZR_provider_color_service::choose_spread_index(
    QString const& key, QHash<int, QString> const& used)
{
    int const n = palette_size();
    if (n <= 0)
        return 0;
    std::uint32_t const start = stable_hash(key) % static_cast<std::uint32_t>(n);
    // Returns -1 only if every candidate was skipped, that is, when the whole palette is in use.
    auto const best_of = [&](bool skip_used) -> int {
        int best = -1;
        double best_score = 0.0;
        for (int i = 0; i < n; ++i) {
            int const candidate = static_cast<int>(
                (start + static_cast<std::uint32_t>(i)) % static_cast<std::uint32_t>(n));
            if (skip_used && used.contains(candidate))
                continue;
            float const distance = min_distance_to_used(candidate, used);
            // An infinite distance means that nothing is in use, so the first candidate, the hash
            // position itself, is taken.
            if (!std::isfinite(distance))
                return candidate;
            // The small second term sends ties to the candidate nearer the hash position.
            double const score = static_cast<double>(distance)
                + static_cast<double>(n - i) / (static_cast<double>(n) * 1e6);
            // The tie term runs from 1e-6 at the hash position down to about 4e-9 at the last of
            // 256 candidates, too small to outweigh a visible difference in distance.
            if (best < 0 || score > best_score) {
                best = candidate;
                best_score = score;
            }
        }
        return best;
    };
    int const chosen = best_of(true);
    if (chosen >= 0)
        return chosen;
    // With the whole palette in use every distance is 0, so the tie term decides and the name
    // shares the colour at its hash position.
    return std::max(best_of(false), 0);
}

QColor KZR_provider_color_service::handed_out(int index)
{
    kzr::Color_rgb const color = toned_color_for_index(index);
    return QColor::fromRgbF(color.r, color.g, color.b, handed_out_alpha);
}

// The answer for a new provider name depends on the names already known, so the order of first
// requests can matter. Later requests for the same name return the remembered index.
QColor KZR_provider_color_service::get_provider_color(
    QString const& name, QString const& category, QObject* settings_manager)
{
    QString const trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return QColor::fromRgbF(0.5F, 0.5F, 0.5F, 0.7F);

    if (!is_provider_category(category)) {
        // The category is part of the key, so the same name can differ between categories; "abc"
        // without a category becomes generic::abc.
        QString const key = (category.isEmpty() ? u"generic"_s : category) + u"::"_s + trimmed;
        if (auto const known = m_keyed_indices.constFind(key); known != m_keyed_indices.cend())
            return handed_out(*known);
        int const size = palette_size();
        int const index =
            size == 0 ? 0 : static_cast<int>(stable_hash(key) % static_cast<std::uint32_t>(size));
        m_keyed_indices.insert(key, index);
        return handed_out(index);
    }

    if (auto const known = m_provider_indices.constFind(trimmed);
        known != m_provider_indices.cend())
        return handed_out(*known);

    // Rebuilt for each new name, from index to name. If two names share an index one entry
    // replaces the other, which does no harm because only the indices are read.
    QHash<int, QString> used;
    for (auto it = m_provider_indices.cbegin(); it != m_provider_indices.cend(); ++it)
        used.insert(it.value(), it.key());

    // Null for a null pointer and for an object of another type; the index is then chosen without
    // reading or writing settings.
    auto* const settings = qobject_cast<KZR_property_provider*>(settings_manager);
    QString const key = persisted_key(trimmed);
    int index = -1;
    if (settings) {
        // The default of -1 marks a name with no stored index and leads to the search below.
        int const persisted = settings->conf_get(key, -1).toInt();
        if (persisted >= 0) {
            // A stored index beyond the palette is wrapped into range instead of being dropped. It
            // is then refused if it is taken or too close to a colour in use; with none in use the
            // distance is infinite and it is accepted.
            int const reduced = normalize_index(persisted);
            if (!used.contains(reduced)
                && !(min_distance_to_used(reduced, used) < persisted_minimum_distance))
                index = reduced;
        }
    }
    if (index < 0)
        index = choose_spread_index(trimmed, used);
    // Remembered before the colour is returned, so the next new name keeps its distance from this
    // one. The settings are written as well, which replaces a stored index that was wrapped or
    // refused.
    m_provider_indices.insert(trimmed, index);
    if (settings)
        settings->conf_set(key, index);
    return handed_out(index);
}
