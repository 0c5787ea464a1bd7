import QtQuick
import QtQuick.Window
import KZR_Framework
import KZR_Logger

// A leaf of the middle layout holding panels as tabs: of its presentable panels it presents the
// selected one (or its nearest presentable neighbour), filling the stack under a tab strip.
Item {
    id: stack

    default property alias stack_children: panel_host.data
    property var unmovable: true
    property bool is_layout_internal: true
    property QtObject layout_root: parent && parent.layout_root ? parent.layout_root : null
    property QtObject host_window: Window.window
    property bool horizontal: parent && parent.horizontal !== undefined ? !!parent.horizontal : true
    property string stack_id: objectName
    property string logical_visibility_property: "layout_visible"
    readonly property bool add_menu_available:
        is_function(layout_root, "stack_add_menu_actions_provider")
    property var slot_sizing: null
    property var child_records: []
    readonly property var children_items: child_items_from_records(child_records)
    property int selected_tab_index: 0
    property int presented_tab_index: -1
    property int tab_count: 0
    property int visible_tab_count: 0
    property int logical_visible_count: 0
    readonly property bool logical_visible: visible_tab_count > 0
    readonly property bool collapsed: visible_tab_count === 0
    readonly property var selected_panel: record_item_at(child_records, selected_tab_index)
    readonly property var presented_panel: record_item_at(child_records, presented_tab_index)
    readonly property real tab_strip_height: tab_strip.visible ? tab_strip.height : 0
    property bool syncing_host_children: false
    property bool adjusting_layout: false
    property bool relayout_requested: false
    property var owned_window_focus_item: null
    property real drop_preview_scale: 1
    property real drop_preview_scale_x: 1
    property real drop_preview_scale_y: 1
    property real drop_preview_translate_x: 0
    property real drop_preview_translate_y: 0
    property bool drop_preview_source_highlighted: false
    // Until the drop reveal style exists, the accent tint that the splitters' hover uses.
    readonly property color drop_preview_source_highlight_color: KZR_Globals.splitter_hover
    readonly property int tab_motion_duration: Math.round(100 * KZR_Globals.animation_speed_factor)
    readonly property int tab_title_fade_duration: tab_motion_duration
    property bool tab_animations_ready: false
    property var pending_tab_title_blink: null

    readonly property int max_layout_passes: 32
    readonly property int max_blink_value: 2147483647

    clip: true
    visible: logical_visible
    transform: [
        Scale {
            origin.x: stack.width / 2
            origin.y: stack.height / 2
            xScale: stack.drop_preview_scale * stack.drop_preview_scale_x
            yScale: stack.drop_preview_scale * stack.drop_preview_scale_y
        },
        Translate {
            x: stack.drop_preview_translate_x
            y: stack.drop_preview_translate_y
        }
    ]

    function fail(message) {
        Logger.debug_info(message)
        throw new Error(message)
    }

    function is_function(object, name) {
        return !!object && typeof object[name] === "function"
    }

    function call_root(name, argument) {
        if (is_function(layout_root, name))
            return argument === undefined ? layout_root[name]() : layout_root[name](argument)
        return undefined
    }

    function record_item_at(records, index) {
        return index >= 0 && index < records.length ? records[index].item : null
    }

    // Records

    function child_items_from_records(records) {
        const items = []
        for (let i = 0; i < records.length; ++i)
            items.push(records[i].item)
        return items
    }
    function record_index_for_item(item) {
        for (let i = 0; i < child_records.length; ++i) {
            if (child_records[i].item === item)
                return i
        }
        return -1
    }
    function record_for_item(item) {
        const index = record_index_for_item(item)
        return index === -1 ? null : child_records[index]
    }

    function panel_identifier(item) {
        return item && item.objectName ? item.objectName : "<anonymous>"
    }

    function panel_title(item, index) {
        if (item && item.title !== undefined && item.title !== null) {
            const title = String(item.title).trim()
            if (title !== "")
                return title
        }
        if (item && item.objectName)
            return item.objectName
        return "Panel " + (index + 1)
    }

    function panel_closeable(item) {
        return !!item && !!item.tab_closeable && typeof item.request_tab_close === "function"
    }

    function logical_visibility_property_name(item) {
        if (!item)
            return ""
        if (item[logical_visibility_property] !== undefined)
            return logical_visibility_property
        if (item.should_be_visible !== undefined)
            return "should_be_visible"
        return ""
    }

    function panel_logical_visible(item) {
        const name = logical_visibility_property_name(item)
        if (name !== "")
            return !!item[name]
        const record = record_for_item(item)
        return record ? record.logical_visible : true
    }
    function panel_layout_available(item) {
        if (!item || item.layout_available === undefined)
            return true
        return !!item.layout_available
    }
    function panel_presentable(item) {
        return !!item && panel_logical_visible(item) && panel_layout_available(item)
    }

    function panel_contains_item(panel, item) {
        for (let current = item; current; current = current.parent) {
            if (current === panel)
                return true
        }
        return false
    }

    function connect_logical_visibility_record(item) {
        const name = logical_visibility_property_name(item)
        let handler = null
        if (name !== "" && item[name + "Changed"]) {
            handler = function () { stack.logical_visibility_changed(item) }
            item[name + "Changed"].connect(handler)
        }
        let availability_handler = null
        if (item.layout_available !== undefined && item.layout_availableChanged) {
            availability_handler = function () { stack.layout_availability_changed(item) }
            item.layout_availableChanged.connect(availability_handler)
        }
        let focus_item = declared_focus_descendant(item, item, true)
        if (!focus_item)
            focus_item = declared_focus_descendant(item, item, false)
        return {
            item: item,
            logical_visibility_property_name: name,
            logical_visibility_handler: handler,
            layout_availability_handler: availability_handler,
            focus_item: focus_item,
            logical_visible: name !== "" ? !!item[name] : true
        }
    }

    function disconnect_logical_visibility_record(record) {
        if (!record || !record.item)
            return
        const item = record.item
        const name = record.logical_visibility_property_name
        if (record.logical_visibility_handler && name !== "" && item[name + "Changed"])
            item[name + "Changed"].disconnect(record.logical_visibility_handler)
        if (record.layout_availability_handler && item.layout_availableChanged)
            item.layout_availableChanged.disconnect(record.layout_availability_handler)
    }

    function logical_visibility_record_with_value(record, visible) {
        return {
            item: record.item,
            logical_visibility_property_name: record.logical_visibility_property_name,
            logical_visibility_handler: record.logical_visibility_handler,
            layout_availability_handler: record.layout_availability_handler,
            focus_item: record.focus_item,
            logical_visible: !!visible
        }
    }

    // Managing panels

    function add(item, to_front) {
        if (!item)
            fail("KZR_ML_TabStack: cannot add a null panel.")
        if (record_index_for_item(item) !== -1) {
            relayout()
            return
        }
        syncing_host_children = true
        try {
            item.parent = panel_host
            add_managed_child(item, to_front === true)
        } finally {
            syncing_host_children = false
        }
        relayout()
    }

    function add_managed_child(item, to_front) {
        const remembered = selected_panel
        const record = connect_logical_visibility_record(item)
        const records = child_records.slice()
        if (to_front)
            records.unshift(record)
        else
            records.push(record)
        child_records = records
        const row = { tab_object: item, state_object: tab_state_component.createObject(stack, { panel: item }) }
        if (to_front)
            tab_headers.insert(0, row)
        else
            tab_headers.append(row)
        const index = remembered ? record_index_for_item(remembered) : -1
        selected_tab_index = index === -1 ? 0 : index
    }

    function remove(item, clear_parent) {
        const index = record_index_for_item(item)
        if (index === -1)
            fail("KZR_ML_TabStack: attempted to remove an unmanaged panel " + panel_identifier(item) + ".")
        remove_managed_item_at(index, clear_parent)
    }

    function remove_managed_item_at(index, clear_parent) {
        const panel = index >= 0 && index < child_records.length ? child_records[index].item : null
        const remembered = selected_panel
        const state = tab_headers.get(index).state_object
        tab_headers.remove(index, 1)
        if (state)
            state.destroy()
        if (pending_tab_title_blink && pending_tab_title_blink.panel === panel)
            pending_tab_title_blink = null
        disconnect_logical_visibility_record(child_records[index])
        const records = child_records.slice()
        records.splice(index, 1)
        child_records = records
        if (clear_parent !== false && panel) {
            syncing_host_children = true
            try {
                panel.parent = null
                panel.visible = true
            } finally {
                syncing_host_children = false
            }
        }
        if (records.length === 0) {
            selected_tab_index = 0
        } else {
            const kept = remembered && remembered !== panel ? record_index_for_item(remembered) : -1
            selected_tab_index = kept !== -1 ? kept : Math.min(index, records.length - 1)
        }
        relayout()
        if (records.length === 0 && is_function(layout_root, "remove_empty_stack")
                && layout_root.layout_internal_mutation_active !== true) {
            const root = layout_root
            Qt.callLater(function () { root.remove_empty_stack(stack) })
        }
    }

    function reorder_items(ordered_items) {
        const count = ordered_items ? ordered_items.length : 0
        if (count !== child_records.length)
            fail("KZR_ML_TabStack: reorder_items length mismatch.")
        const used = {}
        const records = []
        for (let k = 0; k < count; ++k) {
            const index = record_index_for_item(ordered_items[k])
            if (index === -1 || used[index])
                fail("KZR_ML_TabStack: reorder_items received an unknown panel.")
            used[index] = true
            records.push(child_records[index])
        }
        const remembered = selected_panel
        child_records = records
        for (let target = 0; target < records.length; ++target) {
            if (tab_headers.get(target).tab_object === records[target].item)
                continue
            for (let row = target + 1; row < tab_headers.count; ++row) {
                if (tab_headers.get(row).tab_object === records[target].item) {
                    tab_headers.move(row, target, 1)
                    break
                }
            }
        }
        const index = remembered ? record_index_for_item(remembered) : -1
        selected_tab_index = index === -1 ? 0 : index
        relayout()
    }

    function sync_host_children() {
        if (syncing_host_children)
            return
        syncing_host_children = true
        try {
            const hosted = Array.prototype.slice.call(panel_host.children)
            for (let i = child_records.length - 1; i >= 0; --i) {
                if (hosted.indexOf(child_records[i].item) === -1)
                    remove_managed_item_at(i, false)
            }
            for (let i = 0; i < hosted.length; ++i) {
                const child = hosted[i]
                if (child.is_layout_internal !== undefined || record_index_for_item(child) !== -1)
                    continue
                add_managed_child(child, false)
            }
        } finally {
            syncing_host_children = false
        }
        relayout()
    }

    // Visibility and presentation

    function set_panel_logical_visible(item, visible) {
        const name = logical_visibility_property_name(item)
        if (name !== "") {
            item[name] = !!visible
            relayout()
            return
        }
        const index = record_index_for_item(item)
        if (index === -1)
            fail("KZR_ML_TabStack: panel " + panel_identifier(item) + " is not managed by this stack.")
        if (child_records[index].logical_visible === !!visible)
            return
        const records = child_records.slice()
        records[index] = logical_visibility_record_with_value(child_records[index], visible)
        child_records = records
        relayout()
        call_root("save_layout_after_user_change")
    }

    function logical_visibility_changed(item) {
        if (record_index_for_item(item) === -1)
            return
        relayout()
        call_root("save_layout_after_user_change")
    }

    function layout_availability_changed(item) {
        if (record_index_for_item(item) === -1)
            return
        relayout()
    }

    function refresh_counts() {
        let logical = 0
        let presentable = 0
        for (let i = 0; i < child_records.length; ++i) {
            const item = child_records[i].item
            if (panel_logical_visible(item))
                ++logical
            if (panel_presentable(item))
                ++presentable
        }
        tab_count = child_records.length
        logical_visible_count = logical
        visible_tab_count = presentable
    }

    function clamp_selected_tab_index() {
        const clamped = child_records.length === 0
            ? 0 : Math.max(0, Math.min(child_records.length - 1, selected_tab_index))
        if (clamped !== selected_tab_index)
            selected_tab_index = clamped
    }

    function compute_presented_tab_index() {
        const count = child_records.length
        if (count === 0 || visible_tab_count === 0)
            return -1
        const selected = selected_tab_index
        if (selected >= 0 && selected < count && panel_presentable(child_records[selected].item))
            return selected
        for (let i = selected + 1; i < count; ++i) {
            if (panel_presentable(child_records[i].item))
                return i
        }
        for (let i = Math.min(selected, count) - 1; i >= 0; --i) {
            if (panel_presentable(child_records[i].item))
                return i
        }
        return -1
    }

    function sync_panel_presentation() {
        for (let i = 0; i < child_records.length; ++i) {
            const panel = child_records[i].item
            if (!panel)
                continue
            panel.x = 0
            panel.y = 0
            panel.width = width
            panel.height = height
            const presented = i === presented_tab_index
            if (!presented)
                clear_panel_focus(panel)
            panel.visible = presented
        }
    }

    function relayout() {
        if (adjusting_layout) {
            relayout_requested = true
            return
        }
        let passes = 0
        try {
            do {
                if (passes >= max_layout_passes)
                    throw new Error("KZR_ML_TabStack: visibility-dependent layout did not converge for "
                                    + stack_id + ".")
                relayout_requested = false
                adjusting_layout = true
                try {
                    refresh_counts()
                    clamp_selected_tab_index()
                    const presented = compute_presented_tab_index()
                    if (presented !== presented_tab_index)
                        presented_tab_index = presented
                    sync_panel_presentation()
                } finally {
                    adjusting_layout = false
                }
                ++passes
            } while (relayout_requested)
        } finally {
            adjusting_layout = false
            relayout_requested = false
        }
    }

    function bubble_to_parent_adjustment() {
        if (is_function(parent, "adjust_children_size"))
            parent.adjust_children_size()
    }

    // Tabs

    function activate_tab(index) {
        if (index < 0 || index >= child_records.length || !panel_presentable(child_records[index].item))
            return false
        if (selected_tab_index !== index)
            selected_tab_index = index
        relayout()
        if (presented_tab_index !== index)
            return false
        call_root("stack_tab_activated", stack)
        return activate_presented_panel_focus(Qt.MouseFocusReason)
    }

    function request_tab_close(index, anchor_item) {
        if (index < 0 || index >= child_records.length)
            fail("KZR_ML_TabStack: close requested for invalid tab index " + index + ".")
        const panel = child_records[index].item
        if (!panel_closeable(panel))
            return false
        panel.request_tab_close(anchor_item)
        return true
    }

    function request_tab_title_blink(panel, loops, interval) {
        const valid = function (value) {
            return Number.isInteger(value) && value >= 1 && value <= max_blink_value
        }
        if (!panel || panel !== presented_panel || !panel_presentable(panel) || !visible
                || !valid(loops) || !valid(interval))
            return false
        pending_tab_title_blink = { panel: panel, loops: loops, interval: interval }
        tab_strip.schedule_presented_tab_reveal()
        return true
    }

    function begin_tab_drag(index, position) {
        if (index < 0 || index >= child_records.length || !panel_presentable(child_records[index].item))
            return false
        if (!is_function(layout_root, "begin_panel_drag"))
            return false
        return layout_root.begin_panel_drag(child_records[index].item, position) === true
    }

    function tab_local_rect(item) {
        const index = record_index_for_item(item)
        if (index === -1)
            return null
        const delegate = tab_repeater.itemAt(index)
        if (!delegate || !delegate.visible || delegate.width <= 0 || delegate.height <= 0)
            return null
        const origin = delegate.mapToItem(stack, 0, 0)
        const viewport = tab_viewport.mapToItem(stack, 0, 0)
        const left = Math.max(viewport.x, origin.x)
        const right = Math.min(viewport.x + tab_viewport.width, origin.x + delegate.width)
        if (!(right > left))
            return null
        return { x: left, y: origin.y, width: right - left, height: delegate.height }
    }

    // Focus memory

    function declared_focus_descendant(panel, item, require_explicit_focus) {
        if (!item)
            return null
        const children = item.children
        for (let i = 0; children && i < children.length; ++i) {
            const found = declared_focus_descendant(panel, children[i], require_explicit_focus)
            if (found)
                return found
        }
        if (item === panel || !item.visible || !item.enabled)
            return null
        const declared = require_explicit_focus ? item.focus === true : item.activeFocusOnTab === true
        return declared ? item : null
    }

    function focus_item_is_usable(panel, item) {
        return !!item && panel_contains_item(panel, item) && item.visible && item.enabled
    }

    function panel_focus_item(panel) {
        const record = record_for_item(panel)
        if (record && record.focus_item && record.focus_item !== panel
                && focus_item_is_usable(panel, record.focus_item))
            return record.focus_item
        return declared_focus_descendant(panel, panel, true)
            || declared_focus_descendant(panel, panel, false) || panel
    }

    function remembered_panel_focus_item(panel) {
        const record = record_for_item(panel)
        if (record && record.focus_item && record.focus_item !== panel
                && panel_contains_item(panel, record.focus_item))
            return record.focus_item
        return null
    }

    function remember_panel_focus_item(panel, focus_item) {
        const record = record_for_item(panel)
        if (!record || focus_item === panel || !focus_item_is_usable(panel, focus_item))
            return false
        record.focus_item = focus_item
        return true
    }

    function remember_active_panel_focus() {
        if (!host_window) {
            owned_window_focus_item = null
            return
        }
        const focused = host_window.activeFocusItem
        if (!focused)
            return
        owned_window_focus_item = null
        for (let i = 0; i < child_records.length; ++i) {
            if (panel_contains_item(child_records[i].item, focused)) {
                child_records[i].focus_item = focused
                owned_window_focus_item = focused
                call_root("stack_tab_activated", stack)
                return
            }
        }
    }

    function clear_panel_focus(panel) {
        if (!host_window)
            return
        const focused = host_window.activeFocusItem
        let owned = null
        if (focused)
            owned = panel_contains_item(panel, focused) ? focused : null
        else if (owned_window_focus_item && panel_contains_item(panel, owned_window_focus_item))
            owned = owned_window_focus_item
        if (!owned)
            return
        const record = record_for_item(panel)
        if (record)
            record.focus_item = owned
        owned_window_focus_item = null
        stack.forceActiveFocus(Qt.OtherFocusReason)
        stack.focus = false
    }

    function activate_presented_panel_focus(reason) {
        const panel = presented_panel
        if (!panel || !panel.visible || !panel.enabled)
            return false
        panel_focus_item(panel).forceActiveFocus(reason)
        return true
    }

    // Reactions

    onWidthChanged: {
        relayout()
        tab_strip.schedule_presented_tab_reveal()
    }
    onHeightChanged: relayout()
    onSelected_tab_indexChanged: {
        relayout()
        call_root("stack_selected_tab_changed", stack)
        call_root("save_layout_after_user_change")
    }
    onPresented_tab_indexChanged: tab_strip.schedule_presented_tab_reveal()
    onPresented_panelChanged: {
        if (pending_tab_title_blink && pending_tab_title_blink.panel !== presented_panel)
            pending_tab_title_blink = null
    }
    onVisibleChanged: {
        if (!visible)
            pending_tab_title_blink = null
    }
    onLogical_visibleChanged: {
        if (is_function(parent, "set_child_logical_visible") && parent.children_items
                && parent.children_items.indexOf(stack) !== -1)
            parent.set_child_logical_visible(stack, logical_visible)
        else
            bubble_to_parent_adjustment()
    }
    Component.onCompleted: {
        sync_host_children()
        relayout()
        tab_animations_ready = true
    }

    ListModel {
        id: tab_headers
        dynamicRoles: true
    }

    // The least visual state of a tab: which panel it belongs to.
    Component {
        id: tab_state_component
        QtObject {
            property var panel: null
        }
    }

    Connections {
        target: stack.host_window
        function onActiveFocusItemChanged() {
            stack.remember_active_panel_focus()
            const blink = stack.pending_tab_title_blink
            const focused = stack.host_window ? stack.host_window.activeFocusItem : null
            if (blink && focused && !stack.panel_contains_item(blink.panel, focused))
                stack.pending_tab_title_blink = null
        }
    }

    Item {
        id: panel_host
        objectName: "panel_host"
        anchors.fill: parent
        z: 0
        onChildrenChanged: stack.sync_host_children()
    }

    Rectangle {
        objectName: "source_highlight"
        anchors.fill: parent
        z: 500
        color: stack.drop_preview_source_highlight_color
        opacity: stack.drop_preview_source_highlighted && stack.layout_root
                 && stack.layout_root.drop_overlay
                 ? stack.layout_root.drop_overlay.reveal_progress : 0
        visible: opacity > 0
    }

    // The least strip the stack needs: one header per presentable panel, which activates and
    // closes its tab.
    Item {
        id: tab_strip
        objectName: "tab_strip"
        z: 1000
        width: stack.width
        height: 24
        visible: stack.visible_tab_count > 0

        function schedule_presented_tab_reveal() {}

        Item {
            id: tab_viewport
            objectName: "tab_viewport"
            anchors.fill: parent
            clip: true

            Row {
                Repeater {
                    id: tab_repeater
                    model: tab_headers

                    delegate: KZR_ML_TabHeader {
                        id: tab_header
                        required property int index
                        required property var tab_object
                        objectName: "tab_header_" + index
                        visible: stack.panel_presentable(tab_object)
                        width: visible ? implicitWidth : 0
                        height: visible ? implicitHeight : 0
                        selected: index === stack.presented_tab_index
                        closeable: stack.panel_closeable(tab_object)
                        title: stack.panel_title(tab_object, index)
                        tab_tint: tab_object && tab_object.tab_tint !== undefined
                                  ? tab_object.tab_tint : "transparent"
                        tab_icon_source: tab_object && tab_object.tab_icon_source !== undefined
                                         ? tab_object.tab_icon_source : ""
                        tip: tab_object && tab_object.tab_tip !== undefined
                             ? String(tab_object.tab_tip) : ""
                        tip_paths: tab_object && tab_object.tab_tip_paths !== undefined
                                   ? tab_object.tab_tip_paths : []
                        onActivated: stack.activate_tab(index)
                        onClose_requested: function (anchor_item) {
                            stack.request_tab_close(index, anchor_item)
                        }
                    }
                }
            }
        }
    }
}
