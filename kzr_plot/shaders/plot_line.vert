#version 440
// One instance per segment p0 -> p1; prev and next give round joins and caps.
layout(location = 0) in vec2 in_prev;
layout(location = 1) in vec2 in_p0;
layout(location = 2) in vec2 in_p1;
layout(location = 3) in vec2 in_next;
layout(location = 0) out vec2 v_pos;
layout(location = 1) flat out vec4 v_segment;
layout(location = 2) flat out vec4 v_before;
layout(location = 3) flat out vec4 v_after;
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

vec2 to_pixels(vec2 sample_point)
{
    float rt = max(u.t_max - u.t_min, 1e-30);
    float rv = max(u.v_max - u.v_min, 1e-30);
    vec2 p = vec2(u.width * (sample_point.x - u.t_min) / rt,
        u.height * (1.0 - (sample_point.y - u.v_min) / rv) + u.y_offset);
    if (u.snap_to_pixels != 0)
        p = floor(p) + 0.5;
    return p;
}

// Moves the ends of a - b into [lo, hi] along the segment; false when it lies wholly outside.
bool clip_segment(inout vec2 a, inout vec2 b, vec2 lo, vec2 hi)
{
    for (int axis = 0; axis < 2; ++axis) {
        if (a[axis] < lo[axis] && b[axis] < lo[axis])
            return false;
        if (a[axis] > hi[axis] && b[axis] > hi[axis])
            return false;
        if (a[axis] < lo[axis])
            a = a + (b - a) * ((lo[axis] - a[axis]) / (b[axis] - a[axis]));
        else if (b[axis] < lo[axis])
            b = b + (a - b) * ((lo[axis] - b[axis]) / (a[axis] - b[axis]));
        if (a[axis] > hi[axis])
            a = a + (b - a) * ((hi[axis] - a[axis]) / (b[axis] - a[axis]));
        else if (b[axis] > hi[axis])
            b = b + (a - b) * ((hi[axis] - b[axis]) / (a[axis] - b[axis]));
    }
    return true;
}

void main()
{
    float half_width = max(u.line_px * 0.5, 0.5);
    float margin = half_width + 2.0;
    vec2 lo = vec2(-margin, u.y_offset - margin);
    vec2 hi = vec2(u.width + margin, u.y_offset + u.height + margin);
    vec2 p0 = to_pixels(in_p0);
    vec2 p1 = to_pixels(in_p1);
    vec2 prev = to_pixels(in_prev);
    vec2 next = to_pixels(in_next);
    v_segment = vec4(p0, p1);
    v_before = vec4(p0, p0);
    v_after = vec4(p1, p1);
    v_pos = p0;
    if (!clip_segment(p0, p1, lo, hi)) {
        gl_Position = vec4(2.0, 2.0, 0.0, 1.0);
        return;
    }
    vec2 before_end = p0;
    if (clip_segment(prev, before_end, lo, hi))
        v_before = vec4(prev, before_end);
    else
        v_before = vec4(p0, p0);
    vec2 after_start = p1;
    if (clip_segment(after_start, next, lo, hi))
        v_after = vec4(after_start, next);
    else
        v_after = vec4(p1, p1);
    v_segment = vec4(p0, p1);
    vec2 d = p1 - p0;
    float len = length(d);
    int i = gl_VertexIndex;
    vec2 pos = p0;
    if (len >= 1e-6) {
        vec2 dir = d / len;
        vec2 normal = vec2(-dir.y, dir.x);
        vec2 end_point = i < 2 ? p0 - dir * half_width : p1 + dir * half_width;
        pos = end_point + normal * ((i % 2) == 0 ? half_width : -half_width);
    }
    v_pos = pos;
    gl_Position = u.pmv * vec4(pos, 0.0, 1.0);
}
