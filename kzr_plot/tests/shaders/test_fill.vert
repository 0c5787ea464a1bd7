#version 440
layout(location = 0) in vec2 position;
layout(std140, binding = 0) uniform buf {
    mat4 pmv;
    vec4 color;
};
void main()
{
    gl_Position = pmv * vec4(position, 0.0, 1.0);
}
