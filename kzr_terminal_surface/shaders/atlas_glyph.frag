#version 440

layout(location = 0) in vec2 v_texture_coordinates;
layout(location = 1) in vec4 v_color;
layout(location = 2) in vec4 v_atlas_info;

layout(location = 0, index = 0) out vec4 frag_color;
layout(location = 0, index = 1) out vec4 frag_blend;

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

void main()
{
    vec4 texel = texture(coverage_atlas, vec3(v_texture_coordinates, v_atlas_info.y));
    float kind = v_atlas_info.x;
    float a = v_color.a;
    vec3 rgb = kind < 2.5 ? v_color.rgb : texel.rgb;
    if (invert_data.invert_brightness > 0.5)
        rgb = inverted_brightness(rgb);
    frag_color = vec4(rgb, 1.0);
    if (kind >= 0.5 && kind < 2.5)
        frag_blend = vec4(texel.rgb * a, texel.a * a);
    else
        frag_blend = vec4(texel.a * a);
}
