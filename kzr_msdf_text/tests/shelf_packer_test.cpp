// Shelves of boxes: the first box at the top left corner, the gutter only between boxes and
// shelves, boxes may end on the far edges; and the smallest power of two that holds them all.
#include "kzr/msdf_text/detail/shelf_packer.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace kzr::msdf_text::detail;

// Flattens the packer's optional answer so the tables can spell it out. A refused box is written
// as false, 0, 0, so the flag alone tells it apart from a box placed at the corner.
struct Placed {
    bool placed;
    int x;
    int y;
};

// Feeds the boxes in the order given to one fresh packer, whose state carries from box to box. A
// refusal doesn't stop the loop, so later boxes show whether it used up room.
std::vector<Placed> pack(int size, int gutter, const std::vector<Box_size>& boxes)
{
    Shelf_packer packer(size, gutter);
    std::vector<Placed> out;
    for (const Box_size box : boxes) {
        const std::optional<Box_position> at = packer.place(box);
        out.push_back(at ? Placed { true, at->x, at->y } : Placed { false, 0, 0 });
    }
    return out;
}

TEST(Shelf_packer, places_boxes_on_shelves_with_the_gutter_between)
{
    // In the first case the second box starts at 4 + 1 = 5 and ends at 9. The third would start at
    // 10 and run past the edge, so it opens a shelf at y = 3 + 1 = 4. Two 8 by 4 boxes need 4 + 1
    // + 4 = 9 rows, one more than the 8 there are.
    const struct {
        const char* name;
        int size;
        int gutter;
        std::vector<Box_size> boxes;
        std::vector<Placed> expected;
    } cases[] = {
        { "row then a new shelf below the tallest", 10, 1, { { 4, 3 }, { 4, 2 }, { 4, 2 } },
            { { true, 0, 0 }, { true, 5, 0 }, { true, 0, 4 } } },
        { "a box may end at the right and bottom edges", 10, 1, { { 5, 5 }, { 4, 5 }, { 10, 4 } },
            { { true, 0, 0 }, { true, 6, 0 }, { true, 0, 6 } } },
        { "no gutter", 4, 0, { { 2, 2 }, { 2, 2 }, { 2, 2 }, { 2, 2 } },
            { { true, 0, 0 }, { true, 2, 0 }, { true, 0, 2 }, { true, 2, 2 } } },
        { "wider or taller than the atlas", 8, 1, { { 9, 1 }, { 1, 9 }, { 8, 8 } },
            { { false, 0, 0 }, { false, 0, 0 }, { true, 0, 0 } } },
        { "out of room below", 8, 1, { { 8, 4 }, { 8, 4 } }, { { true, 0, 0 }, { false, 0, 0 } } },
        { "a gutter as wide as the atlas", 8, 8, { { 8, 8 } }, { { true, 0, 0 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Placed> placed = pack(c.size, c.gutter, c.boxes);
        // Must stop here on a mismatch, because the loop indexes both vectors by the same i.
        ASSERT_EQ(placed.size(), c.expected.size());
        for (std::size_t i = 0; i < placed.size(); ++i) {
            EXPECT_EQ(placed[i].placed, c.expected[i].placed) << i;
            EXPECT_EQ(placed[i].x, c.expected[i].x) << i;
            EXPECT_EQ(placed[i].y, c.expected[i].y) << i;
        }
    }
}

TEST(Shelf_packer, chooses_the_smallest_power_of_two_that_holds_every_box)
{
    // Two 64 pixel boxes with a gutter of 1 take 64 + 1 + 64 = 129 pixels either side by side or
    // stacked, so 128 is too small and 256 is chosen. For a width of 1100 under a limit of 1500,
    // 1024 is too small and 2048 is over the limit, so the configured size itself is returned
    // although it is no power of two.
    const struct {
        const char* name;
        int configured;
        int gutter;
        std::vector<Box_size> boxes;
        int expected;
    } cases[] = {
        { "no boxes", 2048, 1, {}, 1 },
        { "configured size one", 1, 0, { { 1, 1 } }, 1 },
        { "one box exactly a power of two", 2048, 1, { { 256, 256 } }, 256 },
        { "one pixel more", 2048, 1, { { 257, 10 } }, 512 },
        { "the gutter counts between boxes", 2048, 1, { { 64, 64 }, { 64, 64 } }, 256 },
        { "nothing below the configured size fits", 1500, 1, { { 1100, 10 } }, 1500 },
        { "even the configured size is kept when nothing fits", 100, 1, { { 200, 10 } }, 100 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_atlas_size(c.configured, c.gutter, c.boxes), c.expected);
    }
}

} // namespace
