#pragma once

// sRGB colour arithmetic: WCAG luminance and contrast, RGB and HSL, hex text, and a lightness-only
// adjustment that brings a foreground to a wanted contrast against a background.

#include <QString>

#include <optional>
#include <string>

namespace kzr {

// Gamma-encoded sRGB, each channel in [0, 1].
struct Color_rgb {
    float r = 0.0F;
    float g = 0.0F;
    float b = 0.0F;
};

// Hue as a fraction of a turn in [0, 1); saturation and lightness in [0, 1].
struct Color_hsl {
    float h = 0.0F;
    float s = 0.0F;
    float l = 0.0F;
};

struct Color_data {
    Color_rgb rgb;
    // Empty, or the two lower-case hex digits of an alpha byte that stood before the colour.
    std::string alpha_hex;
};

[[nodiscard]] float srgb_to_linear(float c);
[[nodiscard]] float relative_luminance(Color_rgb const& c);
// At least 1; the same either way round.
[[nodiscard]] float wcag_contrast(Color_rgb const& a, Color_rgb const& b);
[[nodiscard]] Color_hsl rgb_to_hsl(Color_rgb const& c);
[[nodiscard]] Color_rgb hsl_to_rgb(Color_hsl const& c);
[[nodiscard]] float chroma_from_hsl(Color_hsl const& c);

// The lightness between l_a and l_b, keeping the foreground's hue and saturation, that reaches
// `target` against `background`: the end nearer the foreground's own lightness when both ends
// do, otherwise the one nearest the threshold; nothing when neither end does.
[[nodiscard]] std::optional<float> solve_l_bracketed(
    Color_rgb const& background, Color_hsl const& foreground, float target, float l_a, float l_b);

// "#rrggbb" or "#aarrggbb", either letter case.
[[nodiscard]] std::optional<Color_data> hex_to_color_data(std::string const& text);
// "#" + alpha_hex + the three channels as lower-case bytes.
[[nodiscard]] std::string color_data_to_hex(Color_rgb const& c, std::string const& alpha_hex);

// The foreground moved in lightness only (hue, saturation and at least 30 % of its chroma kept)
// until it reaches `target_contrast` against the background, or as close as it gets. A
// foreground that already reaches it comes back as given; text that is not a hex colour gives
// an empty string.
[[nodiscard]] std::string adjust_color_for_contrast(
    std::string const& foreground_hex, std::string const& background_hex, float target_contrast);
[[nodiscard]] QString adjust_color_for_contrast_q(
    QString const& foreground_hex, QString const& background_hex, float target_contrast);

} // namespace kzr
