/*
 * Places boxes left to right on shelves, starting a new shelf when a box would pass the side, and
 * picks the first power-of-two side below the configured one that takes the boxes in the given
 * order.
 */
#include "kzr/msdf_text/detail/shelf_packer.h"

#include <algorithm>

namespace kzr::msdf_text::detail {

std::optional<Box_position> Shelf_packer::place(Box_size box)
{
    if (box.width > m_size || box.height > m_size)
        return std::nullopt;
    // On a fresh shelf of side 64 with gutter 1, a box 40 wide moves m_x to 41, so one 30 wide (71
    // > 64) starts the next shelf.
    if (m_x + box.width > m_size) {
        m_shelf_top += m_shelf_height + m_gutter;
        m_x = 0;
        m_shelf_height = 0;
    }
    if (m_shelf_top + box.height > m_size)
        return std::nullopt;
    const Box_position position { static_cast<int>(m_x), static_cast<int>(m_shelf_top) };
    m_x += box.width + m_gutter;
    m_shelf_height = std::max<long long>(m_shelf_height, box.height);
    return position;
}

int choose_atlas_size(int configured, int gutter, std::span<const Box_size> boxes)
{
    if (configured <= 1)
        return configured;
    if (boxes.empty())
        return 1;
    for (long long candidate = 1; candidate < configured; candidate *= 2) {
        Shelf_packer packer(static_cast<int>(candidate), gutter);
        const bool fits = std::all_of(boxes.begin(), boxes.end(),
            [&packer](Box_size box) { return packer.place(box).has_value(); });
        if (fits)
            return static_cast<int>(candidate);
    }
    // This size is not tried out, so the boxes may still not fit.
    return configured;
}

} // namespace kzr::msdf_text::detail
