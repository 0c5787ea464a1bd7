#version 440

layout(location = 0) in vec4 v_color;

layout(location = 0, index = 0) out vec4 frag_color;
layout(location = 0, index = 1) out vec4 frag_blend;

void main()
{
    frag_color = v_color;
    frag_blend = vec4(v_color.a);
}
