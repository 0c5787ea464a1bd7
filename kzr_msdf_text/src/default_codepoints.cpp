/*
 * Supplies a ready-made list of code points, expanded from a fixed table of inclusive ranges. The
 * list is built on the first call and kept for the life of the process, and each caller gets a
 * copy to change freely.
 */
#include "kzr/msdf_text/font_atlas.h"

#include <algorithm>
#include <utility>

namespace kzr::msdf_text {

namespace {

// Inclusive ranges: text, Latin-1 and Greek letters, currency signs and the symbols the
// framework's controls draw.
constexpr std::pair<char32_t, char32_t> k_default_ranges[] = {
    { 0x0020, 0x007E },
    { 0x00C0, 0x00D6 },
    { 0x00D8, 0x00F6 },
    { 0x00F8, 0x00FF },
    { 0x0152, 0x0153 },
    { 0x0160, 0x0161 },
    { 0x0178, 0x0178 },
    { 0x0192, 0x0192 },
    { 0x0391, 0x03A1 },
    { 0x03A3, 0x03A9 },
    { 0x03B1, 0x03C1 },
    { 0x03C3, 0x03C9 },
    { 0x0386, 0x0387 },
    { 0x0388, 0x038A },
    { 0x038C, 0x038C },
    { 0x038E, 0x0390 },
    { 0x03AA, 0x03B0 },
    { 0x03C2, 0x03C2 },
    { 0x03CA, 0x03CE },
    { 0x00A2, 0x00A5 },
    { 0x00AB, 0x00AB },
    { 0x00BB, 0x00BB },
    { 0x060B, 0x060B },
    { 0x09F2, 0x09F3 },
    { 0x09FB, 0x09FB },
    { 0x0AF1, 0x0AF1 },
    { 0x0BF9, 0x0BF9 },
    { 0x0E3F, 0x0E3F },
    { 0x17DB, 0x17DB },
    { 0x20A0, 0x20B5 },
    { 0x20B8, 0x20BA },
    { 0x20BC, 0x20BE },
    { 0xFDFC, 0xFDFC },
    { 0xFE69, 0xFE69 },
    { 0xFF04, 0xFF04 },
    { 0xFFE0, 0xFFE1 },
    { 0xFFE5, 0xFFE6 },
    { 0x2610, 0x2612 },
    { 0x2715, 0x2715 },
    { 0xFFFD, 0xFFFD },
    { 0x1F518, 0x1F518 },
    { 0x1F5D5, 0x1F5D7 },
};

// The ranges are not in ascending order, so the expanded list is sorted; removing duplicates lets
// ranges overlap without harm. A range with equal ends adds one code point.
std::vector<char32_t> make_default_codepoints()
{
    std::vector<char32_t> out;
    for (const auto& [first, last] : k_default_ranges) {
        for (char32_t c = first; c <= last; ++c)
            out.push_back(c);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace

std::vector<char32_t> default_codepoints()
{
    // Initialised once, even when several threads make the first call together.
    static const std::vector<char32_t> table = make_default_codepoints();
    return table;
}

} // namespace kzr::msdf_text
