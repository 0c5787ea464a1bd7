#version 150
// GLSL 150 has no output index qualifier of its own: the two outputs of dual-source blending
// need the extensions that bring it.
#extension GL_ARB_explicit_attrib_location : require
#extension GL_ARB_blend_func_extended : require

struct invert_block
{
    float invert_brightness;
};

uniform invert_block invert_data;

uniform sampler2DArray coverage_atlas;

in vec2 v_texture_coordinates;
in vec4 v_color;
in vec4 v_atlas_info;

layout(location = 0, index = 0) out vec4 frag_color;
layout(location = 0, index = 1) out vec4 frag_blend;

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
