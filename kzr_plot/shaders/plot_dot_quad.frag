#version 440
layout(location = 0) in vec2 v_local;
layout(location = 0) out vec4 frag_color;
layout(std140, binding = 0) uniform Block {
    mat4 pmv;
    vec4 color;
    float t_min;
    float t_max;
    float v_min;
    float v_max;
    float width;
    float height;
    float y_offset;
    float win_h;
    int framebuffer_y_up;
    int reserved_0;
    int reserved_1;
    int reserved_2;
    float point_diameter_px;
    int reserved_3;
    int reserved_4;
    int reserved_5;
} u;
void main()
{
    float r = length(v_local);
    if (r > 1.0)
        discard;
    float fw = fwidth(r);
    float coverage = 1.0 - smoothstep(1.0 - 1.5 * fw, 1.0, r);
    frag_color = vec4(u.color.rgb, u.color.a * coverage);
}
