#version 440

layout(location = 0) in vec2 v_texture_coordinates;
layout(location = 1) in vec4 v_color;

layout(location = 0) out vec4 frag_color;

layout(binding = 1) uniform sampler2D distance_field;

float median_of(vec3 d)
{
    return max(min(d.r, d.g), min(max(d.r, d.g), d.b));
}

void main()
{
    float distance = median_of(texture(distance_field, v_texture_coordinates).rgb) - 0.5;
    float width = max(fwidth(distance), 1e-4);
    float coverage = clamp(distance / width + 0.5, 0.0, 1.0);
    frag_color = vec4(v_color.rgb, 1.0) * (v_color.a * coverage);
}
