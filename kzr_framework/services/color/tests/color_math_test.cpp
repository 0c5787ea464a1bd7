// Colour arithmetic: WCAG values, HSL conversions, hex text and the contrast adjustment.
#include "kzr_framework/services/color/color_math.h"

#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kzr {
namespace {

using namespace Qt::StringLiterals;

// This is far finer than a byte step of 1/255, about 0.0039, so a channel that came from a byte
// still rounds back to it.
constexpr float tolerance = 1e-4F;

// A failed parse is recorded with EXPECT because ASSERT needs a void function; the caller then
// goes on with black instead of reading an empty optional.
Color_rgb parse(std::string const& text)
{
    std::optional<Color_data> const data = hex_to_color_data(text);
    EXPECT_TRUE(data.has_value()) << text;
    return data ? data->rgb : Color_rgb {};
}

float contrast(std::string const& a, std::string const& b)
{
    return wcag_contrast(parse(a), parse(b));
}

TEST(Color_math, luminance_and_contrast_follow_wcag)
{
    // The input lies on the boundary between sRGB's linear and power segments. The result is only
    // about 0.00313, so the usual tolerance would be too loose.
    EXPECT_NEAR(srgb_to_linear(0.04045F), 0.04045F / 12.92F, 1e-7F);
    EXPECT_NEAR(srgb_to_linear(0.5F), 0.21404F, tolerance);
    EXPECT_NEAR(relative_luminance({ 1, 1, 1 }), 1.0F, tolerance);
    EXPECT_NEAR(relative_luminance({ 0, 1, 0 }), 0.7152F, tolerance);
    EXPECT_NEAR(contrast("#ffffff", "#000000"), 21.0F, 1e-3F);
    // 0x77 is 119, or 0.4667, with a luminance near 0.1845, so the ratio is 1.05 / 0.2345. That
    // falls just short of 4.5, so the adjustment tests below can use this grey as one that needs a
    // small change.
    EXPECT_NEAR(contrast("#777777", "#ffffff"), 4.478F, 1e-3F);
    EXPECT_FLOAT_EQ(contrast("#ffffff", "#336699"), contrast("#336699", "#ffffff"));
    EXPECT_FLOAT_EQ(contrast("#336699", "#336699"), 1.0F);
}

TEST(Color_math, rgb_to_hsl_takes_the_hue_from_the_first_largest_channel)
{
    struct Case {
        Color_rgb rgb;
        Color_hsl hsl;
    };
    // Hues are sixths of a turn: { 1, 0, 0.5 } gives −0.5, plus 6 is 5.5, and 5.5 / 6 = 11/12. The
    // light red has max − min = 0.1, so its saturation is 0.1 / 0.3. In the last row blue is
    // largest by 5e-7, yet hue 0 is expected instead of 2/3.
    Case const cases[] = {
        { { 1, 0, 0 }, { 0, 1, 0.5F } }, { { 0, 1, 0 }, { 1.0F / 3.0F, 1, 0.5F } },
        { { 0, 0, 1 }, { 2.0F / 3.0F, 1, 0.5F } }, { { 1, 1, 0 }, { 1.0F / 6.0F, 1, 0.5F } },
        { { 1, 0, 1 }, { 5.0F / 6.0F, 1, 0.5F } },
        { { 1, 0, 0.5F }, { 11.0F / 12.0F, 1, 0.5F } }, // red largest, green below blue: + 6
        { { 0.75F, 0.25F, 0.25F }, { 0, 0.5F, 0.5F } },
        { { 0.9F, 0.8F, 0.8F }, { 0, 1.0F / 3.0F, 0.85F } }, // light: s = d / (2 − max − min)
        { { 0.4F, 0.4F, 0.4F }, { 0, 0, 0.4F } },
        { { 0.4F, 0.4F, 0.4000005F }, { 0, 0, 0.40000025F } }, // within 1e-6 counts as grey
    };
    for (Case const& item : cases) {
        SCOPED_TRACE(testing::Message() << item.rgb.r << ' ' << item.rgb.g << ' ' << item.rgb.b);
        Color_hsl const hsl = rgb_to_hsl(item.rgb);
        EXPECT_NEAR(hsl.h, item.hsl.h, tolerance);
        EXPECT_NEAR(hsl.s, item.hsl.s, tolerance);
        EXPECT_NEAR(hsl.l, item.hsl.l, tolerance);
    }
}

TEST(Color_math, hsl_to_rgb_inverts_rgb_to_hsl)
{
    for (std::string const text : { "#000000", "#ffffff", "#ff0000", "#00ff00", "#0000ff",
             "#9978ba", "#33cc33", "#cc8033", "#66ccbb", "#875045", "#fafafa", "#010203" }) {
        SCOPED_TRACE(text);
        Color_rgb const rgb = parse(text);
        Color_rgb const back = hsl_to_rgb(rgb_to_hsl(rgb));
        // The float checks catch drift that byte rounding would hide; the text check after them
        // demands the exact bytes.
        EXPECT_NEAR(back.r, rgb.r, tolerance);
        EXPECT_NEAR(back.g, rgb.g, tolerance);
        EXPECT_NEAR(back.b, rgb.b, tolerance);
        EXPECT_EQ(color_data_to_hex(back, {}), text);
    }
    // Without saturation the hue must have no influence, so each channel has to equal the
    // lightness exactly, not just nearly.
    Color_rgb const grey = hsl_to_rgb({ 0.7F, 0.0F, 0.3F });
    EXPECT_EQ(grey.r, 0.3F);
    EXPECT_EQ(grey.g, 0.3F);
    EXPECT_EQ(grey.b, 0.3F);
    // Chroma is (1 − |2l − 1|) · s, here 0.5 · 0.8 = 0.4 at both lightnesses, since they lie
    // equally far from 0.5.
    EXPECT_NEAR(chroma_from_hsl({ 0, 0.8F, 0.25F }), 0.4F, tolerance);
    EXPECT_NEAR(chroma_from_hsl({ 0, 0.8F, 0.75F }), 0.4F, tolerance);
}

TEST(Color_math, hex_text_is_read_group_by_group)
{
    // In a row with `valid` false the numbers and the alpha are fillers: the loop moves on before
    // comparing them.
    struct Case {
        char const* text;
        bool valid;
        int red;
        int green;
        int blue;
        char const* alpha;
    };
    Case const cases[] = {
        { "#ffffff", true, 255, 255, 255, "" },
        { "#FfA0b1", true, 255, 160, 177, "" },
        { "#80FF0000", true, 255, 0, 0, "80" },
        { "#C0102030", true, 16, 32, 48, "c0" },
        { "#fz1020", true, 15, 16, 32, "" }, // a group ends at its first non-digit
        { "#0x1020", true, 0, 16, 32, "" },
        { "#a-0000", true, 10, 0, 0, "" },
        { "#x01020", false, 0, 0, 0, "" }, // a group must begin with a digit
        { "#10 020", false, 0, 0, 0, "" },
        { "#10+120", false, 0, 0, 0, "" },
        { "#fff", false, 0, 0, 0, "" },
        { "ffffff", false, 0, 0, 0, "" },
        { "red", false, 0, 0, 0, "" },
        { "", false, 0, 0, 0, "" },
        { "#1234567", false, 0, 0, 0, "" },
        { "#1234567890", false, 0, 0, 0, "" },
        { "x1234567", false, 0, 0, 0, "" },
    };
    for (Case const& item : cases) {
        SCOPED_TRACE(item.text);
        std::optional<Color_data> const data = hex_to_color_data(item.text);
        ASSERT_EQ(data.has_value(), item.valid);
        if (!data)
            continue;
        EXPECT_FLOAT_EQ(data->rgb.r, static_cast<float>(item.red) / 255.0F);
        EXPECT_FLOAT_EQ(data->rgb.g, static_cast<float>(item.green) / 255.0F);
        EXPECT_FLOAT_EQ(data->rgb.b, static_cast<float>(item.blue) / 255.0F);
        EXPECT_EQ(data->alpha_hex, item.alpha);
    }
}

TEST(Color_math, hex_text_is_written_in_lower_case_with_clamped_rounded_bytes)
{
    struct Case {
        Color_rgb rgb;
        char const* alpha;
        char const* text;
    };
    // In the last row 25.5 becomes 26 (1a), 51 is 33, and 76.5 becomes 77 (4d); the alpha text
    // goes in front of them.
    Case const cases[] = {
        { { 1, 1, 1 }, "", "#ffffff" },
        { { 0.5F, 0, 171.0F / 255.0F }, "", "#8000ab" }, // 127.5 rounds away from zero
        { { -0.2F, 1.3F, 0.0F }, "", "#00ff00" },
        { { 0.1F, 0.2F, 0.3F }, "7f", "#7f1a334d" },
    };
    for (Case const& item : cases)
        EXPECT_EQ(color_data_to_hex(item.rgb, item.alpha), item.text);
}

TEST(Color_math, solve_l_bracketed_returns_the_lightness_nearest_the_threshold)
{
    // On white, 4.5:1 needs a luminance of at most 1.05 / 4.5 − 0.05 = 0.183, a grey lightness
    // near 0.465. Grey 0.5 reaches only about 3.98, so the bracket from 0 to 0.5 has one passing
    // end.
    Color_rgb const white { 1, 1, 1 };
    Color_hsl const grey { 0, 0, 0.5F };

    // One end reaches the target: the answer meets it, and a step of the bracket's
    // precision towards the foreground no longer does.
    std::optional<float> const darker = solve_l_bracketed(white, grey, 4.5F, 0.0F, 0.5F);
    ASSERT_TRUE(darker.has_value());
    auto const contrast_at = [&](float l) { return wcag_contrast(hsl_to_rgb({ 0, 0, l }), white); };
    EXPECT_GE(contrast_at(*darker), 4.5F);
    EXPECT_LT(contrast_at(*darker + 0.5F / 2048.0F), 4.5F);
    // The same whichever order the ends come in.
    std::optional<float> const reversed = solve_l_bracketed(white, grey, 4.5F, 0.5F, 0.0F);
    ASSERT_TRUE(reversed.has_value());
    EXPECT_FLOAT_EQ(*reversed, *darker);

    // Both ends reach it: the end nearer the foreground's lightness, the second on a tie.
    EXPECT_EQ(solve_l_bracketed(white, grey, 1.0F, 0.1F, 0.45F), 0.45F);
    // Swapping the ends leaves 0.45 the winner, so distance decides before position does. In the
    // next check 0.3 and 0.7 both lie 0.2 from the foreground's 0.5, and position settles it.
    EXPECT_EQ(solve_l_bracketed(white, grey, 1.0F, 0.45F, 0.1F), 0.45F);
    EXPECT_EQ(solve_l_bracketed(white, grey, 1.0F, 0.3F, 0.7F), 0.7F);

    // Neither end reaches it.
    EXPECT_FALSE(solve_l_bracketed(white, grey, 4.5F, 0.5F, 0.6F).has_value());
}

TEST(Color_math, adjust_color_for_contrast_moves_only_the_lightness)
{
    struct Case {
        char const* name;
        char const* foreground;
        char const* background;
        float target;
        int direction; // −1 darker, +1 lighter
    };
    // #96c4c5 has a luminance within 0.001 of 0.5: both directions are open there.
    Case const cases[] = {
        { "grey on white", "#777777", "#ffffff", 4.5F, -1 },
        { "saturated on white", "#33cc33", "#ffffff", 4.5F, -1 },
        { "blue on black", "#333399", "#000000", 4.5F, +1 },
        { "mid background, lighter is nearer", "#e8f4f4", "#96c4c5", 1.8F, +1 },
        { "mid background, darker is nearer", "#959595", "#96c4c5", 1.8F, -1 },
        { "mid background, only darker reaches", "#305050", "#96c4c5", 5.0F, -1 },
    };
    // With a background luminance near 0.5, white reaches about 1.05 / 0.55 = 1.9 and black about
    // 0.55 / 0.05 = 11. A target of 1.8 can therefore be met on either side, while 5.0 can be met
    // only by going darker.
    for (Case const& item : cases) {
        SCOPED_TRACE(item.name);
        std::string const result =
            adjust_color_for_contrast(item.foreground, item.background, item.target);
        ASSERT_EQ(result.size(), 7U) << result;
        EXPECT_EQ(QString::fromStdString(result), QString::fromStdString(result).toLower());
        Color_hsl const before = rgb_to_hsl(parse(item.foreground));
        Color_hsl const after = rgb_to_hsl(parse(result));
        // The written colour itself reaches the target, and lies nearest the threshold.
        EXPECT_GE(contrast(result, item.background), item.target);
        // One byte step of a grey near 0x77 changes its contrast on white by about 1.4 %, so 5 %
        // leaves room for rounding but not for a clear overshoot.
        EXPECT_LT(contrast(result, item.background), item.target * 1.05F);
        if (item.direction < 0)
            EXPECT_LT(after.l, before.l);
        else
            EXPECT_GT(after.l, before.l);
        // A grey has no meaningful hue, so hue is compared only for saturated inputs. The limits
        // are wider than `tolerance` because the result was rounded to bytes.
        if (before.s > 0.0F) {
            EXPECT_NEAR(after.h, before.h, 0.01F);
            EXPECT_NEAR(after.s, before.s, 0.03F);
            EXPECT_GE(chroma_from_hsl(after), 0.3F * chroma_from_hsl(before) - 0.01F);
        } else {
            EXPECT_EQ(after.s, 0.0F);
        }
    }
}

TEST(Color_math, adjust_color_for_contrast_keeps_what_needs_no_change)
{
    EXPECT_GE(contrast(adjust_color_for_contrast("#777777", "#ffffff", 4.5F), "#ffffff"), 4.5F);
    // Already enough: the very text comes back, letter case included.
    EXPECT_EQ(adjust_color_for_contrast("#FFFFFF", "#000000", 4.5F), "#FFFFFF");
    EXPECT_EQ(adjust_color_for_contrast("#80FFFFFF", "#000000", 4.5F), "#80FFFFFF");
    // Adjusted: the alpha byte stays in front, in lower case.
    std::string const translucent = adjust_color_for_contrast("#8A777777", "#FFFFFF", 4.5F);
    EXPECT_EQ(translucent.substr(0, 3), "#8a");
    // Cutting "#8a" from one text and "#" from the other leaves six digits each, which must match:
    // alpha has no influence on the chosen colour.
    EXPECT_EQ(
        translucent.substr(3), adjust_color_for_contrast("#777777", "#ffffff", 4.5F).substr(1));
    for (char const* bad : { "red", "#fff", "ffffff", "" }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(adjust_color_for_contrast(bad, "#000000", 4.5F), "");
        EXPECT_EQ(adjust_color_for_contrast("#ffffff", bad, 4.5F), "");
    }
    EXPECT_EQ(adjust_color_for_contrast_q(u"#777777"_s, u"#FFFFFF"_s, 4.5F),
        QString::fromStdString(adjust_color_for_contrast("#777777", "#FFFFFF", 4.5F)));
    EXPECT_EQ(adjust_color_for_contrast_q(u"#FFFFFF"_s, u"#000000"_s, 4.5F), u"#FFFFFF"_s);
    // QString() compares equal to an empty string, so a null and an empty result both pass.
    EXPECT_EQ(adjust_color_for_contrast_q(u"weiß"_s, u"#000000"_s, 4.5F), QString());
}

TEST(Color_math, an_unreachable_target_takes_the_best_admissible_lightness)
{
    // No colour reaches 30:1. A grey may go all the way to black.
    EXPECT_EQ(adjust_color_for_contrast("#777777", "#ffffff", 30.0F), "#000000");
    EXPECT_EQ(adjust_color_for_contrast("#777777", "#000000", 30.0F), "#ffffff");
    // A saturated colour keeps 30 % of its chroma, so it stops short of white.
    std::string const blue = adjust_color_for_contrast("#3333cc", "#000000", 30.0F);
    Color_hsl const before = rgb_to_hsl(parse("#3333cc"));
    Color_hsl const after = rgb_to_hsl(parse(blue));
    EXPECT_GT(after.l, before.l);
    EXPECT_LT(after.l, 1.0F);
    // #3333cc has saturation 0.6 at lightness 0.5, so its chroma is 0.6 and the floor is 0.18.
    // Going lighter, 2 · (1 − l) · 0.6 = 0.18 gives l = 0.85, where the adjustment should stop.
    // The 0.02 allows for byte rounding.
    EXPECT_NEAR(chroma_from_hsl(after), 0.3F * chroma_from_hsl(before), 0.02F);
    EXPECT_GT(contrast(blue, "#000000"), contrast("#3333cc", "#000000"));
}

} // namespace
} // namespace kzr
