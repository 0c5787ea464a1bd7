import QtQuick
import KZR_Framework

// One small icon on an accent surface: the image when a source is given, else one glyph of the
// solid icon font.
Item {
    id: badge

    property url source: ""
    property string fallback_glyph: ""
    property color account_accent: "transparent"
    property color frame_color: "transparent"
    property color border_color: "transparent"
    property real border_width: 0
    property real radius: 0
    property real icon_size: 16
    property real fallback_icon_size: icon_size
    property color icon_color: KZR_Globals.icon_text
    property real accent_outer_opacity: 0.32
    readonly property bool accent_visible: account_surface.accent_visible

    implicitWidth: icon_size + 4
    implicitHeight: icon_size + 4

    KZR_AccentSurface {
        id: account_surface
        objectName: "account_icon_surface"
        anchors.fill: parent
        radius: badge.radius
        color: badge.frame_color
        border_width: badge.border_width
        border_color: badge.border_color
        accent_color: badge.account_accent
        accent_outer_opacity: badge.accent_outer_opacity
    }

    Image {
        objectName: "account_icon_image"
        anchors.centerIn: parent
        width: badge.icon_size
        height: badge.icon_size
        sourceSize.width: Math.ceil(badge.icon_size)
        sourceSize.height: Math.ceil(badge.icon_size)
        fillMode: Image.PreserveAspectFit
        source: badge.source
        visible: badge.source.toString().length > 0
    }

    Text {
        objectName: "account_icon_glyph"
        anchors.centerIn: parent
        visible: badge.source.toString().length === 0
        text: badge.fallback_glyph
        color: badge.icon_color
        font.family: KZR_Globals.font_fa7_solid_name
        font.pixelSize: Math.trunc(badge.fallback_icon_size)
    }
}
