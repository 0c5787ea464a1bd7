import QtQuick

// What a tap or a hold on a session row means: open the session, start a multi-selection, or
// add or remove the row in the selection. The release that ends a hold is not a second action.
TapHandler {
    id: handler

    required property string action_target_key
    required property bool interaction_blocked
    required property bool selection_active
    required property bool selection_only
    property bool held_for_selection: false

    signal selection_requested(bool start)
    signal open_requested()

    onPressedChanged: {
        if (pressed)
            held_for_selection = false
    }

    onLongPressed: {
        if (interaction_blocked || action_target_key === "")
            return
        held_for_selection = true
        selection_requested(true)
    }

    onTapped: {
        if (held_for_selection || interaction_blocked)
            return
        if (selection_active || selection_only)
            selection_requested(!selection_active)
        else
            open_requested()
    }
}
