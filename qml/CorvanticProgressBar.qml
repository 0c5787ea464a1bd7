import QtQuick
import QtQuick.Controls
import KZR_Framework

// A thin progress track; indeterminate, a third of the track sweeps across it to suggest
// activity, not measured progress.
ProgressBar {
    id: control

    background: Rectangle {
        color: KZR_Globals.theme.status_progress
        opacity: 0.24
    }

    contentItem: Item {
        id: track
        clip: control.indeterminate

        Rectangle {
            id: indicator
            objectName: "corvantic_progress_indicator"
            property real progress_offset: 0
            height: track.height
            width: control.indeterminate ? track.width / 3 : control.visualPosition * track.width
            x: control.indeterminate ? progress_offset : 0
            color: KZR_Globals.theme.status_progress

            NumberAnimation on progress_offset {
                objectName: "corvantic_progress_sweep"
                from: -indicator.width
                to: control.width
                duration: 1200
                loops: Animation.Infinite
                running: control.visible && control.indeterminate
            }
        }
    }
}
