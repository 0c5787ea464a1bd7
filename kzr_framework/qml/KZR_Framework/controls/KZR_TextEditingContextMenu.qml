import QtQuick
import QtQuick.Controls
import KZR_Framework

// The edit menu of one text editor. Its entries are made again before every opening, so a
// read-only editor is offered only what cannot change the text.
KZR_ContextMenu {
    id: control

    required property Item editor
    readonly property bool editor_has_selection: !!editor && !!editor.selectedText
        && editor.selectedText.length > 0

    // A multi-line editor reports the user's changes itself; one made from here has to be told.
    function edit(operation) {
        const before = editor.text
        operation()
        if (editor instanceof TextEdit && editor.text !== before)
            editor.textEdited()
    }

    readonly property Action undo_action: Action {
        objectName: "undo_action"
        text: "Undo"
        enabled: !control.editor.readOnly && control.editor.canUndo
        onTriggered: control.edit(() => control.editor.undo())
    }
    readonly property Action redo_action: Action {
        objectName: "redo_action"
        text: "Redo"
        enabled: !control.editor.readOnly && control.editor.canRedo
        onTriggered: control.edit(() => control.editor.redo())
    }
    readonly property Action history_separator: Action {
        property bool separator: true
        enabled: false
    }
    readonly property Action cut_action: Action {
        objectName: "cut_action"
        text: "Cut"
        enabled: !control.editor.readOnly && control.editor_has_selection
        onTriggered: control.edit(() => control.editor.cut())
    }
    readonly property Action copy_action: Action {
        objectName: "copy_action"
        text: "Copy"
        enabled: control.editor_has_selection
        onTriggered: control.editor.copy()
    }
    readonly property Action paste_action: Action {
        objectName: "paste_action"
        text: "Paste"
        enabled: !control.editor.readOnly && control.editor.canPaste
        onTriggered: control.edit(() => control.editor.paste())
    }
    readonly property Action delete_action: Action {
        objectName: "delete_action"
        text: "Delete"
        enabled: !control.editor.readOnly && control.editor_has_selection
        onTriggered: control.edit(() => control.editor.remove(control.editor.selectionStart,
            control.editor.selectionEnd))
    }
    readonly property Action clipboard_separator: Action {
        property bool separator: true
        enabled: false
    }
    readonly property Action select_all_action: Action {
        objectName: "select_all_action"
        text: "Select All"
        enabled: control.editor.length > 0
        onTriggered: control.editor.selectAll()
    }

    onAboutToShow: {
        while (count > 0)
            removeItem(itemAt(0))
        const entries = editor.readOnly ? [copy_action, select_all_action]
            : [undo_action, redo_action, history_separator, cut_action, copy_action, paste_action,
               delete_action, clipboard_separator, select_all_action]
        for (let i = 0; i < entries.length; ++i)
            addAction(entries[i])
        update_width()
    }
}
