import QtQuick
import QtQuick.Shapes
import KZR_Framework

// A snapped rectangle that glows towards its rim in an accent colour: the accent is laid over the
// surface's own colour, more of it the further out.
KZR_Snapped_rectangle {
    id: surface

    property color accent_color: "transparent"
    property real accent_outer_opacity: 0.32
    readonly property bool accent_visible: accent_color.a > 0 && accent_outer_opacity > 0

    // Source-over of the accent, at its share for this factor, on the surface colour.
    function surface_color(opacity_factor) {
        const over = Qt.rgba(accent_color.r, accent_color.g, accent_color.b,
            accent_color.a * accent_outer_opacity * opacity_factor)
        const base_weight = surface.color.a * (1 - over.a)
        const alpha = over.a + base_weight
        if (alpha <= 0)
            return "transparent"
        return Qt.rgba((over.r * over.a + surface.color.r * base_weight) / alpha,
            (over.g * over.a + surface.color.g * base_weight) / alpha,
            (over.b * over.a + surface.color.b * base_weight) / alpha, alpha)
    }

    fill_gradient: accent_visible ? accent_gradient : null

    RadialGradient {
        id: accent_gradient
        centerX: surface.width / 2
        centerY: surface.height / 2
        centerRadius: Math.sqrt(surface.width * surface.width + surface.height * surface.height) / 2
        focalX: centerX
        focalY: centerY
        focalRadius: 0

        GradientStop { position: 0; color: surface.surface_color(0) }
        GradientStop { position: 0.22; color: surface.surface_color(0.06) }
        GradientStop { position: 0.44; color: surface.surface_color(0.25) }
        GradientStop { position: 0.66; color: surface.surface_color(0.53) }
        GradientStop { position: 0.84; color: surface.surface_color(0.78) }
        GradientStop { position: 1.0; color: surface.surface_color(1) }
    }
}
