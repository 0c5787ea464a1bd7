#version 440

// Median-of-three coverage, written premultiplied.

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_uv_bounds;

layout(location = 0) out vec4 frag_color;

layout(std140, binding = 0) uniform buf {
    mat4 transform;
    vec4 color;
    float px_range;
} u;

layout(binding = 1) uniform sampler2D atlas;

float median3(vec3 c)
{
    return max(min(c.r, c.g), min(max(c.r, c.g), c.b));
}

void main()
{
    vec2 texel = 1.0 / vec2(textureSize(atlas, 0));
    vec2 span = max(v_uv_bounds.zw - v_uv_bounds.xy, vec2(0.0));
    // Half a texel in from the glyph's box, so that its neighbours never bleed in.
    vec2 inset = min(texel * 0.5, span * 0.499);
    vec2 coord = clamp(v_uv, v_uv_bounds.xy + inset, v_uv_bounds.zw - inset);
    float d = median3(texture(atlas, coord).rgb) - 0.5;
    float coverage = clamp(d * u.px_range + 0.5, 0.0, 1.0);
    float alpha = u.color.a * coverage;
    frag_color = vec4(u.color.rgb * alpha, alpha);
}
