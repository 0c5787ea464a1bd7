import QtQuick

// Used only by the controls' tests, and only while the build has no path-aware text module: a
// plain wrapped text with the same properties, so the tip can be driven all the same.
Text {
    property var paths: []
    property bool detect_paths: false
    property int path_syntax: 0
    property bool wrap: true

    wrapMode: wrap ? Text.Wrap : Text.NoWrap
}
