#version 440

layout(location = 0) in vec2 vertex_position;
layout(location = 1) in vec4 instance_rect;
layout(location = 2) in vec4 instance_color;

layout(location = 0) out vec4 v_color;

layout(std140, binding = 0) uniform matrix_block
{
    mat4 mvp;
} matrix_data;

out gl_PerVertex
{
    vec4 gl_Position;
};

void main()
{
    vec2 position = instance_rect.xy + vertex_position * instance_rect.zw;
    v_color = instance_color;
    gl_Position = matrix_data.mvp * vec4(position, 0.0, 1.0);
}
