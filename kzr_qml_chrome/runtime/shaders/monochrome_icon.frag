#version 440

// Tints a supersampled icon mask over the captured background, one fragment per device pixel:
// three by three mask samples per pixel, or a 1-2-3-2-1 filter over seven sample columns (rows)
// per subpixel for LCD screens.

layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    vec4 foreground_color;
    vec2 source_extent;
    vec2 output_extent;
    float qt_Opacity;
    int lcd_subpixel_order;
};

layout(binding = 1) uniform sampler2D icon_source;
layout(binding = 2) uniform sampler2D background_source;

float coverage(float column, float row)
{
    float c = clamp(column, 0.0, source_extent.x - 1.0);
    float r = clamp(row, 0.0, source_extent.y - 1.0);
    return texture(icon_source, vec2((c + 0.5) / source_extent.x, (r + 0.5) / source_extent.y)).a;
}

// Mean of the three samples across `line`; `along_rows` picks sample columns, else sample rows.
float line_coverage(vec2 pixel, float line, bool along_rows)
{
    float sum = 0.0;
    for (int k = 0; k < 3; ++k) {
        if (along_rows)
            sum += coverage(line, 3.0 * pixel.y + float(k));
        else
            sum += coverage(3.0 * pixel.x + float(k), line);
    }
    return sum / 3.0;
}

vec3 filtered_coverage(vec2 pixel, bool along_rows, bool reversed)
{
    float base = (along_rows ? 3.0 * pixel.x : 3.0 * pixel.y) - 2.0;
    float c0 = line_coverage(pixel, base, along_rows);
    float c1 = line_coverage(pixel, base + 1.0, along_rows);
    float c2 = line_coverage(pixel, base + 2.0, along_rows);
    float c3 = line_coverage(pixel, base + 3.0, along_rows);
    float c4 = line_coverage(pixel, base + 4.0, along_rows);
    float c5 = line_coverage(pixel, base + 5.0, along_rows);
    float c6 = line_coverage(pixel, base + 6.0, along_rows);
    vec3 f = vec3((c0 + 2.0 * c1 + 3.0 * c2 + 2.0 * c3 + c4) / 9.0,
        (c1 + 2.0 * c2 + 3.0 * c3 + 2.0 * c4 + c5) / 9.0,
        (c2 + 2.0 * c3 + 3.0 * c4 + 2.0 * c5 + c6) / 9.0);
    return reversed ? f.bgr : f;
}

void main()
{
    vec2 pixel = floor(qt_TexCoord0 * output_extent);
    vec3 f;
    if (lcd_subpixel_order == 1 || lcd_subpixel_order == 2) {
        f = filtered_coverage(pixel, true, lcd_subpixel_order == 2);
    } else if (lcd_subpixel_order == 3 || lcd_subpixel_order == 4) {
        f = filtered_coverage(pixel, false, lcd_subpixel_order == 4);
    } else {
        float sum = 0.0;
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 3; ++column)
                sum += coverage(3.0 * pixel.x + float(column), 3.0 * pixel.y + float(row));
        }
        float g = sum / 9.0;
        f = vec3(g);
    }
    vec3 b = texture(background_source, qt_TexCoord0).rgb;
    vec3 mixed = b * (vec3(1.0) - f) + foreground_color.rgb * f;
    fragColor = vec4(mixed, 1.0) * qt_Opacity;
}
