#pragma once

// Shelves of glyph boxes, left to right and top to bottom, with a gutter between boxes and
// between shelves only: boxes touch the atlas's top and left edges and may end at its others.

#include <optional>
#include <span>

namespace kzr::msdf_text::detail {

struct Box_size {
    int width = 0;
    int height = 0;
};

struct Box_position {
    int x = 0;
    int y = 0;
};

class Shelf_packer {
public:
    Shelf_packer(int atlas_size, int gutter)
        : m_size(atlas_size)
        , m_gutter(gutter)
    {
    }

    // Where the box goes, or nothing when it fits neither this shelf nor a new one.
    [[nodiscard]] std::optional<Box_position> place(Box_size box);

private:
    long long m_size;
    long long m_gutter;
    long long m_x = 0;
    long long m_shelf_top = 0;
    long long m_shelf_height = 0;
};

// The smallest power of two below the configured size that holds every box in this order;
// the configured size when none does (or when it is 1 or less); 1 without boxes.
[[nodiscard]] int choose_atlas_size(int configured, int gutter, std::span<const Box_size> boxes);

} // namespace kzr::msdf_text::detail
