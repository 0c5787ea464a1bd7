import QtQuick

// Used only by the controls' tests until the layout engine's side panel exists: a scrolling
// column, known to the controls by its type name.
Flickable {
    contentHeight: 2000
}
