#version 440

// Works in framebuffer pixels: the texture coordinate comes from where the fragment lies in its
// glyph's frame, so that subpixel taps can step by thirds of a pixel. Straight colour out.

layout(location = 0) in vec4 v_uv_bounds;
layout(location = 1) in vec4 v_frame_rect;

layout(location = 0) out vec4 frag_color;

layout(std140, binding = 0) uniform buf {
    mat4 transform;
    vec4 color;
    vec4 glow_color;
    vec4 background_color;
    float px_range;
    float target_height;
    float glow_radius;
    float lcd_subpixel_order;
    int framebuffer_y_up;
    int sdf_mask_enabled;
} u;

layout(binding = 1) uniform sampler2D atlas;

float median3(vec3 c)
{
    return max(min(c.r, c.g), min(max(c.r, c.g), c.b));
}

float coverage_of(vec4 t)
{
    float c = clamp((median3(t.rgb) - 0.5) * u.px_range + 0.5, 0.0, 1.0);
    if (u.sdf_mask_enabled != 0)
        c = min(c, clamp((t.a - 0.5) * u.px_range + 0.5, 0.0, 1.0));
    return c;
}

float smootherstep_between(float e0, float e1, float x)
{
    float s = clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return s * s * s * (s * (6.0 * s - 15.0) + 10.0);
}

void main()
{
    vec2 texel = 1.0 / vec2(textureSize(atlas, 0));
    vec2 span = max(v_uv_bounds.zw - v_uv_bounds.xy, vec2(0.0));
    vec2 inset = min(texel * 0.5, span * 0.499);
    vec2 low = v_uv_bounds.xy + inset;
    vec2 high = v_uv_bounds.zw - inset;
    vec2 reach = max(span, vec2(0.000001));

    float y = u.framebuffer_y_up != 0 ? u.target_height - gl_FragCoord.y : gl_FragCoord.y;
    float frame_width = max(v_frame_rect.z, 1.0);
    float frame_height = max(v_frame_rect.w, 1.0);
    vec2 ratio = vec2((gl_FragCoord.x - v_frame_rect.x) / frame_width,
        1.0 - (y - v_frame_rect.y) / frame_height);

    float order = u.lcd_subpixel_order;
    int lcd = 0;
    if (order >= 0.5 && order <= 4.5)
        lcd = int(floor(order + 0.5));

    if (lcd != 0) {
        vec2 step_ratio = lcd <= 2 ? vec2(1.0 / (3.0 * frame_width), 0.0)
                                   : vec2(0.0, -1.0 / (3.0 * frame_height));
        float c[7];
        for (int i = 0; i < 7; ++i) {
            vec2 coord = clamp(v_uv_bounds.xy + (ratio + float(i - 3) * step_ratio) * reach,
                low, high);
            c[i] = coverage_of(texture(atlas, coord));
        }
        vec3 f;
        for (int k = 0; k < 3; ++k) {
            f[k] = 0.03125 * c[k] + 0.30078125 * c[k + 1] + 0.3359375 * c[k + 2]
                + 0.30078125 * c[k + 3] + 0.03125 * c[k + 4];
        }
        vec3 channels = (lcd == 2 || lcd == 4) ? f.bgr : f.rgb;
        float alpha = max(channels.r, max(channels.g, channels.b));
        if (alpha <= 0.0) {
            frag_color = vec4(u.color.rgb, 0.0);
            return;
        }
        vec3 mixed = mix(u.background_color.rgb, u.color.rgb, channels);
        vec3 straight = clamp((mixed - u.background_color.rgb * (1.0 - alpha)) / alpha,
            0.0, 1.0);
        frag_color = vec4(straight, alpha);
        return;
    }

    vec4 t = texture(atlas, clamp(v_uv_bounds.xy + ratio * reach, low, high));
    float glyph = coverage_of(t);
    float glow = 0.0;
    if (u.glow_radius > 0.0 && u.glow_color.a > 0.0)
        glow = smootherstep_between(-u.glow_radius, 0.5, (t.a - 0.5) * u.px_range);
    float a = u.color.a * glyph;
    float b = u.glow_color.a * glow;
    float out_alpha = a + b * (1.0 - a);
    if (out_alpha <= 0.0) {
        frag_color = vec4(0.0);
        return;
    }
    frag_color = vec4(
        (u.color.rgb * a + u.glow_color.rgb * b * (1.0 - a)) / out_alpha, out_alpha);
}
