#version 440

layout(location = 0) in vec4 v_color;

layout(location = 0) out vec4 frag_color;

layout(std140, binding = 1) uniform invert_block
{
    float invert_brightness;
} invert_data;

// The HSV value becomes 1 - v; hue and saturation stay.
vec3 inverted_brightness(vec3 c)
{
    float v = max(c.r, max(c.g, c.b));
    if (v <= 0.0)
        return vec3(1.0);
    return c * ((1.0 - v) / v);
}

void main()
{
    vec4 c = v_color;
    if (invert_data.invert_brightness <= 0.5 || c.a <= 0.0) {
        frag_color = c;
        return;
    }
    frag_color = vec4(inverted_brightness(c.rgb / c.a) * c.a, c.a);
}
