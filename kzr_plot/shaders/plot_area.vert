#version 440
// One instance per pair of consecutive samples: a strip of six vertices between the values and
// the axis (or, stacked, the member below).
layout(location = 0) in float in_x0_rel;
layout(location = 1) in float in_y0;
layout(location = 2) in float in_ymin0;
layout(location = 3) in float in_ymax0;
layout(location = 4) in float in_x1_rel;
layout(location = 5) in float in_y1;
layout(location = 6) in float in_ymin1;
layout(location = 7) in float in_ymax1;
layout(location = 0) out vec4 v_color;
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

float x_pixels(float x_rel)
{
    float rt = max(u.t_max - u.t_min, 1e-30);
    return u.width * (x_rel - u.t_min) / rt;
}

float y_pixels(float value)
{
    float rv = max(u.v_max - u.v_min, 1e-30);
    return u.height * (1.0 - (value - u.v_min) / rv) + u.y_offset;
}

vec4 swapped(vec4 c, bool swap)
{
    return swap ? c.bgra : c;
}

void main()
{
    float cv0 = in_y0;
    float cv1 = u.interpolation == 1 ? in_y0 : in_y1;
    float amplitude = max(max(abs(u.v_min), abs(u.v_max)), 1e-30);
    float base_alpha = u.color.a * 0.57;
    vec4 point0 = vec4(u.color.rgb, base_alpha + 0.3 * abs(cv0) / amplitude);
    vec4 point1 = vec4(u.color.rgb, base_alpha + 0.3 * abs(cv1) / amplitude);
    vec4 baseline = vec4(u.color.rgb, base_alpha);
    bool swap0 = cv0 < 0.0;
    bool swap1 = cv1 < 0.0;
    float x0 = x_pixels(in_x0_rel);
    float x1 = x_pixels(in_x1_rel);
    vec2 pos;
    vec4 c;
    int i = gl_VertexIndex;
    if (u.stacked != 0) {
        float base0 = abs(in_y0 - in_ymin0) > abs(in_y0 - in_ymax0) ? in_ymin0 : in_ymax0;
        float base1 = abs(in_y1 - in_ymin1) > abs(in_y1 - in_ymax1) ? in_ymin1 : in_ymax1;
        if (u.interpolation == 1)
            base1 = base0;
        swap0 = swap0 != (cv0 < base0);
        swap1 = swap1 != (cv1 < base1);
        if (i == 0) {
            pos = vec2(x0, y_pixels(cv0));
            c = swapped(point0, swap0);
        } else if (i == 1 || i == 4) {
            pos = vec2(x1, y_pixels(cv1));
            c = swapped(point1, swap1);
        } else if (i == 2 || i == 3) {
            pos = vec2(x0, y_pixels(base0));
            c = swapped(baseline, swap0);
        } else {
            pos = vec2(x1, y_pixels(base1));
            c = swapped(baseline, swap1);
        }
    } else {
        float axis = y_pixels(0.0);
        if (cv0 * cv1 < 0.0) {
            float xm = x0 + (x1 - x0) * cv0 / (cv0 - cv1);
            if (i == 0) {
                pos = vec2(x0, y_pixels(cv0));
                c = swapped(point0, swap0);
            } else if (i == 1) {
                pos = vec2(x0, axis);
                c = swapped(baseline, swap0);
            } else if (i == 2) {
                pos = vec2(xm, axis);
                c = swapped(baseline, swap0);
            } else if (i == 3) {
                pos = vec2(xm, axis);
                c = swapped(baseline, swap1);
            } else if (i == 4) {
                pos = vec2(x1, y_pixels(cv1));
                c = swapped(point1, swap1);
            } else {
                pos = vec2(x1, axis);
                c = swapped(baseline, swap1);
            }
        } else {
            if (i == 0) {
                pos = vec2(x0, y_pixels(cv0));
                c = swapped(point0, swap0);
            } else if (i == 1) {
                pos = vec2(x1, y_pixels(cv1));
                c = swapped(point1, swap1);
            } else if (i == 2) {
                pos = vec2(x0, axis);
                c = swapped(baseline, swap0);
            } else {
                pos = vec2(x1, axis);
                c = swapped(baseline, swap1);
            }
        }
    }
    v_color = c;
    gl_Position = u.pmv * vec4(pos, 0.0, 1.0);
}
