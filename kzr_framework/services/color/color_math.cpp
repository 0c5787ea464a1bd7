/*
 * Changes the lightness of a foreground colour until it reaches a wanted WCAG contrast against a
 * background, or comes as close as its chroma limit allows. Hex text is parsed into channels from
 * 0 to 1, the foreground goes on to HSL, and each candidate lightness is turned back into RGB to
 * be measured. Bisection finds the threshold, a scan of the range is the fallback, and a last step
 * makes up for rounding to bytes. The functions share no mutable state.
 */
#include "kzr_framework/services/color/color_math.h"

#include <algorithm>
#include <cmath>

namespace kzr {

namespace {

constexpr float one_third = 1.0F / 3.0F;
constexpr float two_thirds = 2.0F / 3.0F;

// Gives one channel from the hue circle: a rise from p to q, a plateau at q, a fall back to p,
// then p. One wrap is enough because callers shift a hue between 0 and 1 by at most a third.
float hue_to_channel(float p, float q, float t)
{
    if (t < 0.0F)
        t += 1.0F;
    else if (t > 1.0F)
        t -= 1.0F;
    if (t < 1.0F / 6.0F)
        return p + (q - p) * 6.0F * t;
    if (t < 0.5F)
        return q;
    if (t < two_thirds)
        return p + (q - p) * (two_thirds - t) * 6.0F;
    return p;
}

float contrast_at(Color_rgb const& background, Color_hsl const& foreground, float lightness)
{
    return wcag_contrast(hsl_to_rgb({ foreground.h, foreground.s, lightness }), background);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A group reads like an unsigned base-16 conversion of its two characters: the first must be a
// digit, and a second that is not one ends the number after the first.
std::optional<int> hex_group(char first, char second)
{
    int const high = hex_digit(first);
    if (high < 0)
        return std::nullopt;
    int const low = hex_digit(second);
    return low < 0 ? high : high * 16 + low;
}

void append_hex_byte(std::string& text, int value)
{
    static constexpr char digits[] = "0123456789abcdef";
    text += digits[(value >> 4) & 0xF];
    text += digits[value & 0xF];
}

} // namespace

float srgb_to_linear(float c)
{
    // Values at or below the cutoff, negative ones included, take the straight segment, so
    // std::pow never gets a negative base.
    if (c <= 0.04045F)
        return c / 12.92F;
    return std::pow((c + 0.055F) / 1.055F, 2.4F);
}

float relative_luminance(Color_rgb const& c)
{
    return 0.2126F * srgb_to_linear(c.r) + 0.7152F * srgb_to_linear(c.g)
        + 0.0722F * srgb_to_linear(c.b);
}

// The order of the arguments doesn't matter. The result runs from 1 for equal luminance to 21 for
// black and white, which is 1.05 / 0.05.
float wcag_contrast(Color_rgb const& a, Color_rgb const& b)
{
    float const first = relative_luminance(a);
    float const second = relative_luminance(b);
    return (std::max(first, second) + 0.05F) / (std::min(first, second) + 0.05F);
}

Color_hsl rgb_to_hsl(Color_rgb const& c)
{
    float const high = std::max({ c.r, c.g, c.b });
    float const low = std::min({ c.r, c.g, c.b });
    float const l = (high + low) / 2.0F;
    // For greys the divisions below would be by zero or nearly so; hue and saturation are set to 0
    // instead.
    if (high - low <= 1e-6F)
        return { 0.0F, 0.0F, l };
    float const d = high - low;
    float const s = l > 0.5F ? d / (2.0F - high - low) : d / (high + low);
    float h = 0.0F;
    // Hue is counted in sixths of the circle. The added 6 keeps it from going negative: (1, 0,
    // 0.5) gives -0.5 + 6 = 5.5, stored as about 0.917.
    if (c.r == high)
        h = (c.g - c.b) / d + (c.g < c.b ? 6.0F : 0.0F);
    else if (c.g == high)
        h = (c.b - c.r) / d + 2.0F;
    else
        h = (c.r - c.g) / d + 4.0F;
    return { h / 6.0F, s, l };
}

Color_rgb hsl_to_rgb(Color_hsl const& c)
{
    if (c.s == 0.0F)
        return { c.l, c.l, c.l };
    float const q = c.l < 0.5F ? c.l * (1.0F + c.s) : c.l + c.s - c.l * c.s;
    float const p = 2.0F * c.l - q;
    return { hue_to_channel(p, q, c.h + one_third), hue_to_channel(p, q, c.h),
        hue_to_channel(p, q, c.h - one_third) };
}

float chroma_from_hsl(Color_hsl const& c)
{
    // Equals the largest minus the smallest channel: (0.8, 0.4, 0.2) has l 0.5 and s 0.6, so the
    // chroma is 0.6. It falls to 0 at black and white.
    return c.s * (1.0F - std::fabs(2.0F * c.l - 1.0F));
}

// Looks between two lightnesses for the point where the contrast crosses the target. If both ends
// meet it, the one nearer the foreground's own lightness wins; if neither does, there is no
// result.
std::optional<float> solve_l_bracketed(
    Color_rgb const& background, Color_hsl const& foreground, float target, float l_a, float l_b)
{
    float const contrast_a = contrast_at(background, foreground, l_a);
    float const contrast_b = contrast_at(background, foreground, l_b);
    bool const a_meets = contrast_a >= target;
    bool const b_meets = contrast_b >= target;
    if (a_meets && b_meets)
        return std::fabs(l_a - foreground.l) < std::fabs(l_b - foreground.l) ? l_a : l_b;
    if (!a_meets && !b_meets)
        return std::nullopt;
    // Exactly one end meets the target here, so it is the one with more contrast. From now on
    // `good` meets the target and `bad` misses it.
    float good = contrast_a > contrast_b ? l_a : l_b;
    float bad = contrast_a > contrast_b ? l_b : l_a;
    // Twelve halvings shrink the interval to 1/4096 of its width, well below one byte step.
    for (int i = 0; i < 12; ++i) {
        float const mid = (good + bad) / 2.0F;
        if (contrast_at(background, foreground, mid) < target)
            bad = mid;
        else
            good = mid;
    }
    return good;
}

std::optional<Color_data> hex_to_color_data(std::string const& text)
{
    if ((text.size() != 7 && text.size() != 9) || text.front() != '#')
        return std::nullopt;
    int channels[4] = {};
    std::size_t const groups = (text.size() - 1) / 2;
    for (std::size_t i = 0; i < groups; ++i) {
        std::optional<int> const value = hex_group(text[1 + 2 * i], text[2 + 2 * i]);
        if (!value)
            return std::nullopt;
        channels[i] = *value;
    }
    Color_data data;
    int const* colour = channels;
    // With four groups the alpha comes first: "#80FF0000" gives alpha "80" and pure red. Alpha is
    // kept as text, rewritten in lower case, and takes no part in the contrast.
    if (groups == 4) {
        append_hex_byte(data.alpha_hex, channels[0]);
        colour = channels + 1;
    }
    data.rgb = { static_cast<float>(colour[0]) / 255.0F, static_cast<float>(colour[1]) / 255.0F,
        static_cast<float>(colour[2]) / 255.0F };
    return data;
}

std::string color_data_to_hex(Color_rgb const& c, std::string const& alpha_hex)
{
    std::string text = "#" + alpha_hex;
    for (float const channel : { c.r, c.g, c.b }) {
        float const clamped = std::clamp(channel, 0.0F, 1.0F);
        // Rounds to the nearest byte, halves upwards: 0.5 becomes 127.5 and is written as "80".
        append_hex_byte(text, static_cast<int>(std::lround(clamped * 255.0F)));
    }
    return text;
}

std::string adjust_color_for_contrast(
    std::string const& foreground_hex, std::string const& background_hex, float target_contrast)
{
    std::optional<Color_data> const foreground = hex_to_color_data(foreground_hex);
    std::optional<Color_data> const background = hex_to_color_data(background_hex);
    if (!foreground || !background)
        return {};
    Color_rgb const& bg = background->rgb;
    // A colour that already meets the target goes back exactly as it was given, letter case
    // included.
    if (wcag_contrast(foreground->rgb, bg) >= target_contrast)
        return foreground_hex;

    Color_hsl const fg = rgb_to_hsl(foreground->rgb);
    // At least 30 percent of the original chroma must remain, so that a strong colour doesn't fade
    // to black or white. Pure red has chroma 1 and may move between lightness 0.15 and 0.85; a
    // grey has 0 and may go anywhere.
    float const minimum_chroma = 0.3F * chroma_from_hsl(fg);
    auto const admissible = [&](float lightness) {
        return chroma_from_hsl({ fg.h, fg.s, lightness }) >= minimum_chroma - 1e-4F;
    };
    float const background_luminance = relative_luminance(bg);

    std::optional<float> darker;
    // A light background calls for a darker foreground and a dark one for a lighter. The limits
    // overlap, so between 0.499 and 0.501 both directions are tried.
    if (background_luminance >= 0.499F) {
        darker = solve_l_bracketed(bg, fg, target_contrast, 0.0F, fg.l);
        if (darker && !admissible(*darker))
            darker.reset();
    }
    std::optional<float> lighter;
    if (background_luminance <= 0.501F) {
        lighter = solve_l_bracketed(bg, fg, target_contrast, fg.l, 1.0F);
        if (lighter && !admissible(*lighter))
            lighter.reset();
    }

    float chosen = fg.l;
    bool const solved = lighter || darker;
    if (lighter) {
        // With two solutions the smaller change wins, and the darker one on a tie.
        chosen =
            darker && std::fabs(*darker - fg.l) <= std::fabs(*lighter - fg.l) ? *darker : *lighter;
    } else if (darker) {
        chosen = *darker;
    } else {
        // Nothing reaches the target: take the admissible lightness of best contrast, the
        // nearest one among near-equals.
        float low = 0.0F;
        float high = 1.0F;
        if (background_luminance < 0.499F)
            low = fg.l;
        else if (background_luminance > 0.501F)
            high = fg.l;
        // Starts from the unchanged foreground, so its lightness stays chosen unless a sample
        // brings more contrast.
        float best_contrast = wcag_contrast(foreground->rgb, bg);
        for (int i = 0; i <= 255; ++i) {
            float const lightness = low + (high - low) * static_cast<float>(i) / 255.0F;
            if (!admissible(lightness))
                continue;
            float const contrast = contrast_at(bg, fg, lightness);
            if (contrast > best_contrast + 0.001F
                || (std::fabs(contrast - best_contrast) <= 0.001F
                    && std::fabs(lightness - fg.l) < std::fabs(chosen - fg.l))) {
                chosen = lightness;
                best_contrast = contrast;
            }
        }
    }
    chosen = std::clamp(chosen, 0.0F, 1.0F);
    auto const written = [&](float lightness) {
        return color_data_to_hex(hsl_to_rgb({ fg.h, fg.s, lightness }), foreground->alpha_hex);
    };
    // The solved lightness lies within a fraction of a byte of the threshold, so rounding to
    // whole bytes can land just short of it; go on in the same direction, half a byte at a time,
    // until the written colour itself reaches the target.
    if (solved) {
        // Half a byte in lightness. For #777777 on white and a target of 4.5, the solution lies
        // near 118.6 of 255, is written as 119 and reaches only 4.48; one step gives 118, or
        // #767676, with 4.54.
        float const step = (chosen < fg.l ? -1.0F : 1.0F) / 510.0F;
        for (int i = 0; i < 8; ++i) {
            std::optional<Color_data> const rounded = hex_to_color_data(written(chosen));
            if (!rounded || wcag_contrast(rounded->rgb, bg) >= target_contrast)
                break;
            float const next = std::clamp(chosen + step, 0.0F, 1.0F);
            // Stops at black or white, where clamping leaves no room, and before the chroma limit
            // would be broken, even if the target is still missed.
            if (next == chosen || !admissible(next))
                break;
            chosen = next;
        }
    }
    return written(chosen);
}

// The same for Qt strings; input that doesn't parse gives an empty string here too.
QString adjust_color_for_contrast_q(
    QString const& foreground_hex, QString const& background_hex, float target_contrast)
{
    std::string const result = adjust_color_for_contrast(
        foreground_hex.toStdString(), background_hex.toStdString(), target_contrast);
    return QString::fromStdString(result);
}

} // namespace kzr
