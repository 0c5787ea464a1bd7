import QtQuick
import KZR_Framework
import KZR_TextLayout 1.0

// The companion's text for content that may hold file-system paths: paths are found in the text
// and wrap at their separators, the same way on every page.
PathText {
    id: label

    Accessible.role: Accessible.StaticText
    Accessible.name: label.text
    path_syntax: PathText.AUTOMATIC
    detect_paths: true
    font.family: KZR_Globals.font_quvo_name
    color: KZR_Globals.primary_text
}
