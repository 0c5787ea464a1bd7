#version 440

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 uv_bounds;

layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_uv_bounds;

layout(std140, binding = 0) uniform buf {
    mat4 transform;
    vec4 color;
    float px_range;
} u;

out gl_PerVertex { vec4 gl_Position; };

void main()
{
    v_uv = uv;
    v_uv_bounds = uv_bounds;
    gl_Position = u.transform * vec4(position, 0.0, 1.0);
}
