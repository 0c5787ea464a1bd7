#version 440

layout(location = 0) in vec2 position;
layout(location = 1) in vec4 uv_bounds;
layout(location = 2) in vec4 frame_rect;

layout(location = 0) out vec4 v_uv_bounds;
layout(location = 1) out vec4 v_frame_rect;

layout(std140, binding = 0) uniform buf {
    mat4 transform;
    vec4 color;
    vec4 glow_color;
    vec4 background_color;
    float px_range;
    float target_height;
    float glow_radius;
    float lcd_subpixel_order;
    int framebuffer_y_up;
    int sdf_mask_enabled;
} u;

out gl_PerVertex { vec4 gl_Position; };

void main()
{
    v_uv_bounds = uv_bounds;
    v_frame_rect = frame_rect;
    gl_Position = u.transform * vec4(position, 0.0, 1.0);
}
