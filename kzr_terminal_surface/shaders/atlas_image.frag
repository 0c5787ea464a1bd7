#version 440

layout(location = 0) in vec2 v_texture_coordinates;
layout(location = 1) in vec4 v_color;

layout(location = 0) out vec4 frag_color;

layout(binding = 1) uniform sampler2D image_texture;

// Images are premultiplied; the instance colour is (1, 1, 1, opacity).
void main()
{
    frag_color = texture(image_texture, v_texture_coordinates) * v_color.a;
}
