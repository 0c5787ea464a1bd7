#version 440
layout(location = 0) in vec2 v_pos;
layout(location = 1) flat in vec4 v_segment;
layout(location = 2) flat in vec4 v_before;
layout(location = 3) flat in vec4 v_after;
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
    float line_px;
    int snap_to_pixels;
    int reserved_3;
    int reserved_4;
} u;

float distance_to_segment(vec2 p, vec2 a, vec2 b)
{
    vec2 ab = b - a;
    float length_squared = dot(ab, ab);
    if (length_squared < 1e-12)
        return length(p - a);
    float t = clamp(dot(p - a, ab) / length_squared, 0.0, 1.0);
    return length(p - (a + ab * t));
}

void main()
{
    float half_width = max(u.line_px * 0.5, 0.5);
    float d = min(distance_to_segment(v_pos, v_segment.xy, v_segment.zw),
        min(distance_to_segment(v_pos, v_before.xy, v_before.zw),
            distance_to_segment(v_pos, v_after.xy, v_after.zw)));
    float aa = max(fwidth(d), 0.75);
    float alpha = 1.0 - smoothstep(half_width - aa, half_width + aa, d);
    if (alpha <= 0.0)
        discard;
    frag_color = vec4(u.color.rgb, u.color.a * alpha);
}
