#version 440
layout(location = 0) in vec4 v_color;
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
    int interpolation;
    int stacked;
    int reserved_3;
    int reserved_4;
} u;
void main()
{
    float row = u.framebuffer_y_up == 1 ? u.win_h - gl_FragCoord.y : gl_FragCoord.y;
    float rh = max(u.height, 1e-30);
    float value = u.v_max - (row - u.y_offset) / rh * (u.v_max - u.v_min);
    if (value < u.v_min || value > u.v_max)
        discard;
    frag_color = v_color;
}
