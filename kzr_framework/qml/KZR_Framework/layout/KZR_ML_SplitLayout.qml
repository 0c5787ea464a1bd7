import QtQuick
import QtQuick.Window
import KZR_Framework
import KZR_Logger
import "factor_repair.js" as FactorRepair

// A split node of the middle layout: lays its logically visible children side by side (or one
// above the other) by their factors, with a splitter on every boundary between neighbours.
Item {
    id: layout

    property bool horizontal: true
    property var unmovable
    property var sizing_delegate: null
    property var slot_sizing: null
    property var delegate_target_factors: []
    property QtObject layout_root: parent && parent.layout_root ? parent.layout_root : null
    property QtObject host_window: parent && parent.host_window ? parent.host_window : Window.window
    property bool requires_layout_mutation_guard: false
    readonly property bool drop_preview_child_clipping_suspended:
        layout_root && layout_root.drop_overlay
            ? layout_root.drop_overlay.reveal_scene_sampling_active === true : false

    property var child_records: []
    readonly property var children_items: child_items_from_records(child_records)
    property var factors: []
    property var splitters: []
    property bool logical_visible: false
    property int tab_count: 0
    property int titled_tab_count: 0
    property int anon_child_counter: 0
    property var children_old: []

    property bool adjusting_children_size: false
    property bool pending_relayout: false
    property bool publishing_factors: false
    property bool pruning_unmanaged_children: false
    property bool running_first_setup: false

    readonly property int max_layout_passes: 32
    readonly property real splitter_half_thickness: 5

    visible: logical_visible

    function fail(message) {
        Logger.debug_info(message)
        throw new Error(message)
    }

    function is_function(object, name) {
        return !!object && typeof object[name] === "function"
    }

    // Records and their arrays

    function record_index_for_item(item) {
        for (let i = 0; i < child_records.length; ++i) {
            if (child_records[i].item === item)
                return i
        }
        return -1
    }
    function child_items_from_records(records) {
        const items = []
        for (let i = 0; i < records.length; ++i)
            items.push(records[i].item)
        return items
    }
    function factor_values_from_records(records) {
        const values = []
        for (let i = 0; i < records.length; ++i)
            values.push(records[i].factor)
        return values
    }
    function record_with_factor(record, factor) {
        return {
            item: record.item,
            factor: factor,
            logical_visible: record.logical_visible,
            owns_logical_visibility: record.owns_logical_visibility,
            sources_direct_panel_presentability: record.sources_direct_panel_presentability,
            logical_visibility_handler: record.logical_visibility_handler
        }
    }
    function record_with_logical_visibility(record, visible) {
        return {
            item: record.item,
            factor: record.factor,
            logical_visible: !!visible,
            owns_logical_visibility: record.owns_logical_visibility,
            sources_direct_panel_presentability: record.sources_direct_panel_presentability,
            logical_visibility_handler: record.logical_visibility_handler
        }
    }

    function child_sources_direct_panel_presentability(item) {
        return !!item && item.logical_visible === undefined && item.layout_visible !== undefined
            && item.layout_available !== undefined
    }
    function direct_panel_presentable(item) {
        return !!item && !!item.layout_visible && !!item.layout_available
    }
    function initial_logical_visibility_for_declarative_child(item) {
        if (item && item.logical_visible !== undefined)
            return !!item.logical_visible
        if (child_sources_direct_panel_presentability(item))
            return direct_panel_presentable(item)
        return true
    }

    function create_child_record(item, factor, initial_logical_visible) {
        const owner = !!item && item.logical_visible !== undefined
        const source = !owner && child_sources_direct_panel_presentability(item)
        let handler = null
        if (owner || source) {
            handler = function () {
                if (record_index_for_item(item) === -1)
                    return
                set_child_logical_visible(item,
                    owner ? item.logical_visible : direct_panel_presentable(item))
            }
            if (owner) {
                item.logical_visibleChanged.connect(handler)
            } else {
                item.layout_visibleChanged.connect(handler)
                item.layout_availableChanged.connect(handler)
            }
        }
        return {
            item: item,
            factor: factor,
            logical_visible: source ? direct_panel_presentable(item) : !!initial_logical_visible,
            owns_logical_visibility: owner,
            sources_direct_panel_presentability: source,
            logical_visibility_handler: handler
        }
    }

    function disconnect_child_record(record) {
        if (!record || !record.item || !record.logical_visibility_handler)
            return
        const item = record.item
        const handler = record.logical_visibility_handler
        if (record.owns_logical_visibility) {
            if (item.logical_visibleChanged)
                item.logical_visibleChanged.disconnect(handler)
        } else if (record.sources_direct_panel_presentability) {
            if (item.layout_visibleChanged)
                item.layout_visibleChanged.disconnect(handler)
            if (item.layout_availableChanged)
                item.layout_availableChanged.disconnect(handler)
        }
    }

    // Factors

    function publish_factor_values() {
        publishing_factors = true
        try {
            factors = factor_values_from_records(child_records)
        } finally {
            publishing_factors = false
        }
    }

    function adopt_published_factor_values() {
        if (publishing_factors || !factors || factors.length !== child_records.length)
            return
        let records = null
        for (let i = 0; i < child_records.length; ++i) {
            if (child_records[i].factor !== factors[i]) {
                if (records === null)
                    records = child_records.slice()
                records[i] = record_with_factor(child_records[i], factors[i])
            }
        }
        if (records !== null)
            child_records = records
    }

    function set_factor_values(values) {
        if (!values || values.length !== child_records.length)
            fail("KZR_ML_SplitLayout: factor count does not match child count.")
        let records = null
        for (let i = 0; i < child_records.length; ++i) {
            if (child_records[i].factor !== values[i]) {
                if (records === null)
                    records = child_records.slice()
                records[i] = record_with_factor(child_records[i], values[i])
            }
        }
        if (records === null)
            return false
        child_records = records
        publish_factor_values()
        return true
    }

    function set_factor_values_at_indices(indices, values) {
        if (!indices || !values || indices.length !== values.length)
            fail("KZR_ML_SplitLayout: factor index/value count mismatch.")
        let records = null
        for (let k = 0; k < indices.length; ++k) {
            const i = indices[k]
            const current = records !== null ? records[i] : child_records[i]
            if (!current || current.factor === values[k])
                continue
            if (records === null)
                records = child_records.slice()
            records[i] = record_with_factor(current, values[k])
        }
        if (records === null)
            return false
        child_records = records
        publish_factor_values()
        return true
    }

    function set_child_factors(first_index, first_factor, second_index, second_factor) {
        return set_factor_values_at_indices([first_index, second_index],
                                            [first_factor, second_factor])
    }

    function normalize_factors() {
        FactorRepair.repair_factors(layout, true)
        let sum = 0
        for (let i = 0; i < child_records.length; ++i)
            sum += child_records[i].factor
        if (!(sum > 0))
            return
        const values = []
        for (let i = 0; i < child_records.length; ++i)
            values.push(child_records[i].factor / sum)
        set_factor_values(values)
    }

    // Logical visibility

    function logical_child_indices() {
        const indices = []
        for (let i = 0; i < child_records.length; ++i) {
            if (child_records[i].item && child_records[i].logical_visible)
                indices.push(i)
        }
        return indices
    }

    function child_logical_visible(item) {
        const index = record_index_for_item(item)
        return index !== -1 && child_records[index].logical_visible === true
    }

    function set_child_logical_visible(item, visible) {
        const index = record_index_for_item(item)
        if (index === -1)
            fail("KZR_ML_SplitLayout: cannot set logical visibility for an unmanaged child.")
        const value = !!visible
        if (child_records[index].logical_visible === value) {
            apply_plain_child_presentation(child_records[index])
            return false
        }
        const records = child_records.slice()
        records[index] = record_with_logical_visibility(child_records[index], value)
        child_records = records
        apply_plain_child_presentation(records[index])
        refresh_logical_visibility()
        adjust_children_size()
        return true
    }

    function apply_plain_child_presentation(record) {
        if (record && record.item && !record.owns_logical_visibility)
            record.item.visible = record.logical_visible
    }

    function refresh_logical_visibility() {
        let any = false
        for (let i = 0; i < child_records.length; ++i) {
            if (child_records[i].item && child_records[i].logical_visible) {
                any = true
                break
            }
        }
        if (logical_visible !== any)
            logical_visible = any
    }

    // Layout passes

    function create_layout_pass_snapshot() {
        return {
            children_items: child_items_from_records(child_records),
            factor_values: factor_values_from_records(child_records),
            logical_indices: logical_child_indices(),
            splitters: splitters.slice(),
            horizontal: horizontal,
            available_width: width,
            available_height: height
        }
    }

    function adjust_children_size() {
        if (adjusting_children_size) {
            pending_relayout = true
            return
        }
        let passes = 0
        try {
            do {
                if (passes >= max_layout_passes)
                    throw new Error("KZR_ML_SplitLayout: visibility-dependent layout did not converge for "
                                    + objectName + ".")
                pending_relayout = false
                adjusting_children_size = true
                try {
                    adjust_children_size_impl()
                } finally {
                    adjusting_children_size = false
                }
                ++passes
            } while (pending_relayout)
        } finally {
            adjusting_children_size = false
            pending_relayout = false
        }
    }

    function adjust_children_size_impl() {
        prune_unmanaged_children()
        const snapshot = create_layout_pass_snapshot()
        const logical = snapshot.logical_indices
        let values = snapshot.factor_values
        let delegated = false
        if (is_function(sizing_delegate, "assign_node_factors")) {
            const result = sizing_delegate.assign_node_factors(layout, logical, snapshot)
            if (result !== undefined) {
                if (!result || result.length !== child_records.length)
                    fail("KZR_ML_SplitLayout: sizing delegate returned an invalid factor count.")
                values = Array.prototype.slice.call(result)
                delegated = true
            }
        }
        values = FactorRepair.repair_factor_values_at_indices(values, logical).values
        const logical_values = []
        for (let k = 0; k < logical.length; ++k)
            logical_values.push(values[logical[k]])
        set_factor_values_at_indices(logical, logical_values)
        if (delegated)
            delegate_target_factors = values.slice()

        const items = snapshot.children_items
        const participating = {}
        for (let k = 0; k < logical.length; ++k)
            participating[logical[k]] = true
        for (let i = 0; i < items.length; ++i) {
            if (participating[i] || !items[i])
                continue
            if (horizontal)
                items[i].width = 0
            else
                items[i].height = 0
        }

        let sum = 0
        for (let k = 0; k < logical.length; ++k)
            sum += values[logical[k]]
        if (sum === 0) {
            for (let s = 0; s < splitters.length; ++s)
                hide_splitter(splitters[s])
            return
        }

        const available_width = snapshot.available_width
        const available_height = snapshot.available_height
        let pos = 0
        for (let k = 0; k < logical.length; ++k) {
            const item = items[logical[k]]
            const share = values[logical[k]] / sum
            if (horizontal) {
                item.width = share * available_width
                item.height = available_height
                item.x = pos
                item.y = 0
                pos += item.width
            } else {
                item.height = share * available_height
                item.width = available_width
                item.x = 0
                item.y = pos
                pos += item.height
            }
        }

        let s = 0
        let prev = -1
        for (let k = 0; k < logical.length; ++k) {
            const idx = logical[k]
            if (k > 0 && s < splitters.length) {
                const splitter = splitters[s]
                const item = items[idx]
                splitter.left_item_index = prev
                splitter.right_item_index = idx
                splitter.visible = true
                if (horizontal) {
                    splitter.x = item.x - splitter_half_thickness
                    splitter.y = 0
                    splitter.height = available_height
                } else {
                    splitter.x = 0
                    splitter.y = item.y - splitter_half_thickness
                    splitter.width = available_width
                }
                ++s
            }
            prev = idx
        }
        for (; s < splitters.length; ++s)
            hide_splitter(splitters[s])
    }

    function hide_splitter(splitter) {
        splitter.visible = false
        splitter.left_item_index = -1
        splitter.right_item_index = -1
    }

    // Managing children

    function assert_mutation_allowed(operation_name) {
        if (!requires_layout_mutation_guard)
            return
        if (layout_root && layout_root.layout_internal_mutation_active === true)
            return
        fail("KZR_ML_SplitLayout: external " + operation_name
             + " is not allowed for middle-layout leaf " + objectName
             + "; use layout_root shared placement helpers.")
    }

    function list_insert(list, value, to_front) {
        if (to_front)
            list.unshift(value)
        else
            list.push(value)
    }
    function list_remove(list, index) {
        list.splice(index, 1)
    }

    function add(item, factor, to_front, initial_logical_visible) {
        assert_mutation_allowed("add")
        ensure_object_name(item)
        const first = child_records.length === 0
        const splitter = first ? null : create_splitter()
        bind_managed_child_clip(item)
        const stored_factor = first && !(factor > 0) ? 1 : factor
        const initial = initial_logical_visible === undefined ? true : !!initial_logical_visible
        const record = create_child_record(item, stored_factor, initial)
        const records = child_records.slice()
        list_insert(records, record, to_front)
        child_records = records
        publish_factor_values()
        apply_plain_child_presentation(record)
        if (!first) {
            list_insert(splitters, splitter, to_front)
            normalize_factors()
        }
        refresh_tab_counts()
        refresh_logical_visibility()
        adjust_children_size()
    }

    function remove(itemToRemove) {
        assert_mutation_allowed("remove")
        const index = children_items.indexOf(itemToRemove)
        if (index === -1) {
            Logger.debug_info("KZR_ML_SplitLayout: Attempted to remove an item that does not exist "
                              + "in its children_items list.")
            return
        }
        remove_managed_item_at(index, true)
    }

    function remove_managed_item_at(index, clear_parent) {
        const record = child_records[index]
        disconnect_child_record(record)
        const records = child_records.slice()
        list_remove(records, index)
        child_records = records
        publish_factor_values()
        if (splitters.length > 0) {
            const position = index === 0 ? 0 : index - 1
            if (position < splitters.length) {
                const splitter = splitters[position]
                neutralize_removed_splitter(splitter)
                list_remove(splitters, position)
                splitter.destroy()
            }
        }
        if (clear_parent && record && record.item)
            record.item.parent = null
        refresh_tab_counts()
        refresh_logical_visibility()
        adjust_children_size()
    }

    function neutralize_removed_splitter(splitter) {
        splitter.visible = false
        splitter.left_item_index = -1
        splitter.right_item_index = -1
        splitter.x = 0
        splitter.y = 0
        splitter.width = 0
        splitter.height = 0
    }

    function prune_unmanaged_children() {
        if (pruning_unmanaged_children)
            return
        pruning_unmanaged_children = true
        try {
            const visual = Array.prototype.slice.call(children)
            for (let i = child_records.length - 1; i >= 0; --i) {
                const item = child_records[i].item
                if (!item || visual.indexOf(item) === -1)
                    remove_managed_item_at(i, false)
            }
        } finally {
            pruning_unmanaged_children = false
        }
    }

    function reorder_items(ordered_items) {
        assert_mutation_allowed("reorder_items")
        const count = ordered_items ? ordered_items.length : 0
        if (count !== child_records.length) {
            const error = new Error("KZR_ML_SplitLayout: reorder_items length mismatch.")
            const depth = layout_root && layout_root.layout_mutation_depth !== undefined
                ? layout_root.layout_mutation_depth : "unavailable"
            Logger.debug_info(error.message + " layout=" + objectName + " orientation="
                              + (horizontal ? "horizontal" : "vertical") + " ordered_count="
                              + count + " managed_count=" + child_records.length
                              + " mutation_depth=" + depth + " stack=" + error.stack)
            throw error
        }
        const used = {}
        const records = []
        for (let k = 0; k < count; ++k) {
            const index = record_index_for_item(ordered_items[k])
            if (index === -1 || used[index])
                fail("KZR_ML_SplitLayout: reorder_items received an unknown item.")
            used[index] = true
            records.push(child_records[index])
        }
        child_records = records
        publish_factor_values()
        refresh_tab_counts()
        adjust_children_size()
    }

    // Internal objects

    function create_internal(file_name) {
        const component = Qt.createComponent(Qt.resolvedUrl(file_name))
        if (component.status !== Component.Ready)
            fail("KZR_ML_SplitLayout: failed to load " + file_name + ": " + component.errorString())
        const object = component.createObject(layout)
        if (object === null)
            fail("KZR_ML_SplitLayout: failed to create " + file_name + ": " + component.errorString())
        return object
    }

    function create_splitter() {
        const splitter = create_internal("KZR_ML_Splitter.qml")
        splitter.horizontal = horizontal
        splitter.layout_root = layout_root
        splitter.host_window = host_window
        return splitter
    }

    function ensure_object_name(item) {
        if (item && item.objectName === "") {
            item.objectName = objectName + "_anon_" + anon_child_counter
            anon_child_counter += 1
        }
    }

    function managed_child_uses_own_drop_preview_clip(item) {
        return is_function(layout_root, "is_tab_stack") && layout_root.is_tab_stack(item) === true
    }

    function bind_managed_child_clip(item) {
        if (!item || managed_child_uses_own_drop_preview_clip(item))
            return
        item.clip = Qt.binding(function () { return !layout.drop_preview_child_clipping_suspended })
    }

    function first_setup() {
        if (running_first_setup)
            return
        const can_wrap = is_function(layout_root, "wrap_declarative_leaf_child")
        if (requires_layout_mutation_guard && !can_wrap) {
            Qt.callLater(first_setup)
            return
        }
        running_first_setup = true
        try {
            const visual = Array.prototype.slice.call(children)
            for (let i = 0; i < visual.length; ++i) {
                const child = visual[i]
                if (child.is_layout_internal !== undefined || children_old.indexOf(child) !== -1)
                    continue
                const factor = child_records.length > 0 ? 1 / child_records.length : 1
                if (requires_layout_mutation_guard && can_wrap)
                    layout_root.wrap_declarative_leaf_child(layout, child, factor)
                else
                    add(child, factor, false, initial_logical_visibility_for_declarative_child(child))
            }
            children_old = visual
        } finally {
            running_first_setup = false
        }
    }

    // Tab strip

    function refresh_tab_counts() {
        tab_count = child_records.length
        recount_titled_tabs()
    }

    function recount_titled_tabs() {
        let titled = 0
        for (let i = 0; i < child_records.length; ++i) {
            const item = child_records[i].item
            if (item && item.title !== undefined)
                ++titled
        }
        titled_tab_count = titled
    }

    onFactorsChanged: adopt_published_factor_values()
    onWidthChanged: adjust_children_size()
    onHeightChanged: adjust_children_size()
    onVisibleChanged: adjust_children_size()
    onChildrenChanged: {
        prune_unmanaged_children()
        if (requires_layout_mutation_guard)
            first_setup()
    }
    onLogical_visibleChanged: {
        if (is_function(parent, "set_child_logical_visible") && parent.children_items
                && parent.children_items.indexOf(layout) !== -1)
            parent.set_child_logical_visible(layout, logical_visible)
    }
    onLayout_rootChanged: {
        for (let i = 0; i < splitters.length; ++i)
            splitters[i].layout_root = layout_root
    }
    onHost_windowChanged: {
        for (let i = 0; i < splitters.length; ++i)
            splitters[i].host_window = host_window
    }
    Component.onCompleted: {
        first_setup()
        adjust_children_size()
        children_old = Array.prototype.slice.call(children)
    }

    Item {
        id: tab_strip_container
        objectName: "tab_strip_container"
        property bool is_layout_internal: true
        anchors.fill: parent
        z: 1000
        visible: layout.titled_tab_count > 0

        Repeater {
            id: tab_strip_repeater
            model: layout.tab_count

            delegate: Item {
                id: tab_delegate
                objectName: "tab_delegate_" + index
                required property int index
                readonly property var tab_item: index >= 0 && index < layout.children_items.length
                                                ? layout.children_items[index] : null
                readonly property bool has_title: !!tab_item && tab_item.title !== undefined
                readonly property bool is_selected: has_title
                readonly property bool tab_closeable: has_title && tab_item.tab_closeable !== undefined
                                                      ? !!tab_item.tab_closeable : false
                readonly property string tab_title: has_title ? String(tab_item.title) : ""
                readonly property color tab_tint: tab_item && tab_item.tab_tint !== undefined
                                                  ? tab_item.tab_tint : "transparent"
                readonly property url tab_icon_source:
                    tab_item && tab_item.tab_icon_source !== undefined ? tab_item.tab_icon_source : ""

                function request_close(anchor_item) {
                    if (tab_closeable && tab_item && typeof tab_item.request_tab_close === "function")
                        tab_item.request_tab_close(anchor_item)
                }

                x: tab_item ? tab_item.x : 0
                y: tab_item ? tab_item.y : 0
                visible: has_title
                width: visible ? tab_button.implicitWidth : 0
                height: visible ? tab_button.implicitHeight : 0

                KZR_ML_TabHeader {
                    id: tab_button
                    objectName: "tab_button"
                    z: 2
                    anchors.fill: parent
                    selected: tab_delegate.is_selected
                    closeable: tab_delegate.tab_closeable
                    title: tab_delegate.tab_title
                    tab_tint: tab_delegate.tab_tint
                    tab_icon_source: tab_delegate.tab_icon_source
                    onClose_requested: function (anchor_item) {
                        tab_delegate.request_close(anchor_item)
                    }
                }
            }
        }
    }
}
