pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KZR_Framework

// The framework's drop-down list in the input frame: an optional provider colour stripe per
// entry, entries shown as disabled, a hover tip and an optional chosen index kept by the
// settings manager.
ComboBox {
    id: control

    property color color_up: KZR_Globals.panel_primary_background
    readonly property color color_up_mod: is_valid ? color_up : KZR_Globals.theme.highlight_error
    property color color_down: KZR_Globals.theme.button_pressed
    property color color_over: KZR_Globals.theme.button_hover
    property bool persistent: false
    property int persistent_default_index: -1
    property int persistent_restore_min_count: 1
    property string persistent_key: objectName !== "" ? objectName + "_currentIndex" : ""
    property bool component_is_completed: false
    property int _pending_persistent_index: -1
    property bool _persistent_restore_pending: false
    property int font_size: KZR_Globals.reference_font_size_px
    property string delegateColorRole: ""
    property QtObject settings_manager: KZR_Globals.manager
    property bool editor_hovered: false
    readonly property bool frame_focused: activeFocus || (editable && !!contentItem && contentItem.activeFocus)
    property string tip: ""
    property bool showColorIndicator: false
    property string colorCategory: ""
    property string color_key_role: ""
    property string color_key: ""
    property var disabled_indices: []
    readonly property bool is_valid: currentIndex < 0 || !is_index_disabled(currentIndex)
    property bool wheel_scroll_enabled: _outside_side_panels(parent)

    signal user_index_changed(int index)

    hoverEnabled: enabled
    Layout.preferredHeight: KZR_Globals.control_height
    leftPadding: 8
    rightPadding: 4
    font.family: KZR_Globals.font_quvo_name
    font.pixelSize: font_size
    wheelEnabled: wheel_scroll_enabled
    focusPolicy: Qt.TabFocus

    function is_index_disabled(idx) {
        return !!disabled_indices && Array.prototype.indexOf.call(disabled_indices, idx) !== -1
    }

    // The entry at idx, read the way the delegates read it.
    function _entry_at(idx) {
        if (!model || idx < 0)
            return undefined
        if (typeof model.get === "function")
            return model.get(idx)
        if (Array.isArray(model))
            return model[idx]
        return undefined
    }

    function color_key_for_index(idx) {
        if (color_key_role === "" || idx < 0)
            return ""
        const entry = _entry_at(idx)
        if (entry === undefined || entry === null || entry[color_key_role] === undefined)
            return ""
        return entry[color_key_role]
    }

    function _persisting() {
        return persistent && persistent_key !== "" && !!settings_manager
    }

    function _persistent_restore_ready() {
        return count >= Math.max(1, persistent_restore_min_count)
    }

    function _finalize_persistent_init() {
        if (_persistent_restore_pending) {
            if (!_persistent_restore_ready())
                return
            let index = _pending_persistent_index
            if (index < 0 || index >= count)
                index = Math.max(0, persistent_default_index)
            index = Math.min(Math.max(index, 0), count - 1)
            if (currentIndex !== index)
                currentIndex = index
            _pending_persistent_index = -1
            _persistent_restore_pending = false
        }
        component_is_completed = true
    }

    // A combo in a side panel leaves the wheel to the panel's scrolling. The panel type belongs
    // to the layout engine, so it is known here by its type name alone.
    function _outside_side_panels(start) {
        for (let item = start; item; item = item.parent) {
            if (/^KZR_Side_Panel(_QMLTYPE_\d+)?\(/.test(String(item)))
                return false
        }
        return true
    }

    // Written rather than bound, so that the fade's switch is read when the colour changes: the
    // first paint and the press feedback come at once.
    function _apply_fill() {
        if (!frame)
            return
        frame_fade.enabled = component_is_completed && !pressed && frame_fade_animation.duration > 0
        frame.color = _fill
    }

    readonly property color _fill: !enabled ? KZR_Globals.theme.surface_bright
        : pressed ? color_down
        : !hovered ? color_up_mod
        : color_over

    on_FillChanged: _apply_fill()
    onPressedChanged: _apply_fill()

    Component.onCompleted: {
        popup.font = control.font
        if (_persisting()) {
            const stored = settings_manager.conf_get(persistent_key, undefined)
            let index = Math.max(0, persistent_default_index)
            if (stored !== undefined) {
                const number = Number(stored)
                index = isFinite(number) ? Math.trunc(number) : -1
            }
            _pending_persistent_index = index
            _persistent_restore_pending = true
            _apply_fill()
            Qt.callLater(_finalize_persistent_init)
            return
        }
        _apply_fill()
        component_is_completed = true
    }

    onCountChanged: {
        if (_persistent_restore_pending && _persistent_restore_ready())
            _finalize_persistent_init()
    }
    onModelChanged: {
        if (_persistent_restore_pending && _persistent_restore_ready())
            _finalize_persistent_init()
    }
    onCurrentIndexChanged: {
        if (_persisting() && component_is_completed && currentIndex >= 0)
            settings_manager.conf_set(persistent_key, currentIndex)
    }
    onActivated: (index) => user_index_changed(index)

    Keys.onEscapePressed: control.focus = false

    KZR_Tip {
        reference_item: control
    }

    Rectangle {
        id: colorIndicator
        objectName: "color_indicator"
        visible: control.showColorIndicator
        x: 0
        width: 5
        height: control.height
        z: 1
        color: !control.showColorIndicator ? "transparent"
            : KZR_Theme_Utils.get_provider_color(control.color_key !== "" ? control.color_key
                : control.color_key_for_index(control.currentIndex) !== ""
                    ? control.color_key_for_index(control.currentIndex)
                    : control.displayText, control.colorCategory)
    }

    contentItem: Text {
        text: control.displayText
        font: control.font
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        leftPadding: control.leftPadding + (control.showColorIndicator ? 5 : 0)
        rightPadding: control.rightPadding + (control.indicator ? control.indicator.width : 0) + 5
        color: !control.enabled ? KZR_Globals.disabled_text
            : control.is_valid ? KZR_Globals.strong_text
            : Qt.alpha(KZR_Globals.strong_text, 0.6)
    }

    indicator: Text {
        text: "\uf107"
        font.family: KZR_Globals.font_fa7_solid_name
        font.pixelSize: control.font.pixelSize
        color: !control.enabled ? KZR_Globals.disabled_text
            : control.pressed ? KZR_Globals.combo_indicator_pressed
            : KZR_Globals.primary_text
        x: control.width - width - control.rightPadding
        y: control.topPadding + (control.availableHeight - height) / 2 - font.pixelSize / 32
    }

    background: KZR_InputFrame {
        id: frame
        enabled: control.enabled
        focused: control.frame_focused
        hovered: control.hovered || control.editor_hovered

        Behavior on color {
            id: frame_fade
            enabled: false
            ColorAnimation {
                id: frame_fade_animation
                objectName: "frame_fade_animation"
                duration: Math.trunc(60 * KZR_Globals.animation_speed_factor)
            }
        }
    }

    popup: Popup {
        y: control.height + 4
        width: control.width
        padding: 4
        implicitHeight: Math.min(280, list.implicitHeight + topPadding + bottomPadding)
        implicitWidth: list.implicitWidth + leftPadding + rightPadding

        background: KZR_Snapped_rectangle {
            color: KZR_Globals.panel_primary_background
            radius: KZR_Globals.control_radius + 2
            border_color: KZR_Globals.separator_line_emphasis
            border_width: 1
        }

        contentItem: ListView {
            id: list
            objectName: "combo_list"
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            implicitWidth: contentWidth
            implicitHeight: contentHeight
            model: control.delegateModel
            currentIndex: control.highlightedIndex
            ScrollIndicator.vertical: ScrollIndicator {}
        }
    }

    delegate: ItemDelegate {
        id: combo_delegate

        required property int index
        required property var modelData

        readonly property var delegateEntry: typeof control.model?.get === "function" ? control.model.get(index)
            : Array.isArray(control.model) ? control.model[index]
            : modelData
        readonly property var delegateTextValue: value_for_role(control.textRole)
        readonly property var delegateColorValue: value_for_role(control.delegateColorRole)
        readonly property var delegateColorKeyValue: value_for_role(control.color_key_role)
        readonly property var delegateHighlightColorValue: value_for_role("highlightColor")
        readonly property var delegateText: delegateTextValue !== undefined ? delegateTextValue : modelData

        function value_for_role(roleName) {
            if (!roleName || delegateEntry === undefined || delegateEntry === null)
                return undefined
            return delegateEntry[roleName]
        }

        objectName: "combo_delegate_" + index
        width: parent ? parent.width : control.width ? control.width : 0
        highlighted: control.highlightedIndex === index
        hoverEnabled: control.hoverEnabled
        leftPadding: control.leftPadding + (control.showColorIndicator ? 5 : 0)
        rightPadding: control.rightPadding

        contentItem: Text {
            objectName: "combo_delegate_text"
            readonly property bool itemDisabled: control.is_index_disabled(combo_delegate.index)
            readonly property color baseColor: combo_delegate.highlighted && combo_delegate.delegateHighlightColorValue !== undefined
                ? combo_delegate.delegateHighlightColorValue
                : combo_delegate.delegateColorValue !== undefined ? combo_delegate.delegateColorValue
                : KZR_Globals.strong_text
            text: combo_delegate.delegateText === undefined || combo_delegate.delegateText === null
                ? "" : combo_delegate.delegateText
            color: itemDisabled ? Qt.alpha(baseColor, 0.6) : baseColor
            font: control.font
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            leftPadding: 2
        }

        background: Rectangle {
            id: bg
            objectName: "combo_delegate_background"
            color: combo_delegate.highlighted ? KZR_Globals.combo_popup_item_highlight : KZR_Globals.combo_popup_item_idle

            Rectangle {
                objectName: "combo_delegate_stripe"
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                width: 5
                visible: control.showColorIndicator
                color: control.showColorIndicator
                    ? KZR_Theme_Utils.get_provider_color(combo_delegate.delegateColorKeyValue !== undefined
                        ? combo_delegate.delegateColorKeyValue : combo_delegate.delegateText, control.colorCategory)
                    : "transparent"
            }
        }
    }
}
