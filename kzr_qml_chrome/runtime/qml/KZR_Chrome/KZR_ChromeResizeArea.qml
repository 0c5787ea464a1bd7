import QtQuick

// One resize hit area: a left press reports the window edges to resize. It resizes nothing
// itself; the host answers resize_requested.
MouseArea {
    id: control

    property int edges: 0
    // Optional: a function of the mouse event returning the edges for that press.
    property var resolve_edges: null

    signal resize_requested(int edges)

    function resolved_edges(mouse) {
        if (typeof control.resolve_edges === "function")
            return control.resolve_edges(mouse)
        return control.edges
    }

    acceptedButtons: Qt.LeftButton
    // Disabled also hides it, so it shows no cursor and presses fall through.
    visible: control.enabled

    onPressed: mouse => {
        const resolved = control.resolved_edges(mouse)
        control.resize_requested(resolved)
        mouse.accepted = true
    }
}
