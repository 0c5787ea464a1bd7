#version 440
// One instance per vertex: a quad around the mapped point, its corner as local coordinate.
layout(location = 0) in float in_x_rel;
layout(location = 1) in float in_y;
layout(location = 0) out vec2 v_local;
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
    float rt = max(u.t_max - u.t_min, 1e-30);
    float rv = max(u.v_max - u.v_min, 1e-30);
    vec2 p = vec2(u.width * (in_x_rel - u.t_min) / rt,
        u.height * (1.0 - (in_y - u.v_min) / rv) + u.y_offset);
    float half_size = max(u.point_diameter_px * 0.5, 1.0);
    int i = gl_VertexIndex;
    vec2 corner = vec2((i % 2) == 0 ? -1.0 : 1.0, i < 2 ? 1.0 : -1.0);
    v_local = corner;
    gl_Position = u.pmv * vec4(p + corner * half_size, 0.0, 1.0);
}
