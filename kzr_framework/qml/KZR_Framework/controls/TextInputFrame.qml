import QtQuick
import KZR_Framework

// The input frame of a text editor: state from the editor, colour changes faded. The width
// follows focus at once; only the colours animate.
KZR_InputFrame {
    id: frame

    required property Item editor
    property bool animated: true
    // A zero duration would still run a step later; no fade at all is what factor 0 asks.
    readonly property int _fade_duration: Math.trunc(60 * KZR_Globals.animation_speed_factor)

    enabled: frame.editor.enabled
    focused: frame.editor.activeFocus
    use_border: frame.editor.use_border

    Behavior on color {
        objectName: "fill_fade"
        enabled: frame.animated && frame._fade_duration > 0
        ColorAnimation {
            duration: frame._fade_duration
        }
    }

    Behavior on border_color {
        objectName: "border_fade"
        enabled: frame.animated && frame._fade_duration > 0
        ColorAnimation {
            duration: frame._fade_duration
        }
    }
}
