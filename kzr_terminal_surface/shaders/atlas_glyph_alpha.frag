#version 440

layout(location = 0) in vec2 v_texture_coordinates;
layout(location = 1) in vec4 v_color;
layout(location = 2) in vec4 v_atlas_info;

layout(location = 0) out vec4 frag_color;

layout(binding = 1) uniform sampler2DArray coverage_atlas;

layout(std140, binding = 2) uniform invert_block
{
    float invert_brightness;
} invert_data;

vec3 inverted_brightness(vec3 c)
{
    float v = max(c.r, max(c.g, c.b));
    if (v <= 0.0)
        return vec3(1.0);
    return c * ((1.0 - v) / v);
}

// LCD masks are drawn with their combined coverage only.
void main()
{
    vec4 texel = texture(coverage_atlas, vec3(v_texture_coordinates, v_atlas_info.y));
    vec3 rgb = v_atlas_info.x < 2.5 ? v_color.rgb : texel.rgb;
    if (invert_data.invert_brightness > 0.5)
        rgb = inverted_brightness(rgb);
    frag_color = vec4(rgb, texel.a * v_color.a);
}
