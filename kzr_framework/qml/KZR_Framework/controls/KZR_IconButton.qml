import QtQuick
import QtQuick.Layouts
import KZR_Framework

// A square button as tall as a standard control, showing a glyph of the solid icon font that
// the user puts in `text`.
KZR_Button {
    property real icon_scale: 1.0

    Layout.preferredWidth: KZR_Globals.control_height
    Layout.preferredHeight: KZR_Globals.control_height
    font_name: KZR_Globals.font_fa7_solid_name
    font_size: Math.trunc(KZR_Globals.reference_font_size_px * 11 / 15 * icon_scale)
}
