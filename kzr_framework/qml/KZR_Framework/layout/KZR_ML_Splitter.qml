import QtQuick
import KZR_Framework

// The handle between two neighbouring children of a split layout: a drag moves their boundary
// directly and keeps their factors in step with their extents.
KZR_Splitter {
    id: ml_splitter

    property bool is_layout_internal: true
    property int left_item_index: -1
    property int right_item_index: -1
    property QtObject layout_root: null
    readonly property var drop_overlay: layout_root && layout_root.drop_overlay
                                        ? layout_root.drop_overlay : null
    readonly property bool drop_preview_input_blocked:
        drop_overlay ? drop_overlay.reveal_scene_sampling_active === true : false
    readonly property real drop_preview_reveal_progress:
        drop_overlay && drop_overlay.reveal_progress !== undefined ? drop_overlay.reveal_progress : 0

    // Each neighbour keeps at least this much along the axis.
    readonly property real minimum_child_extent: 10

    input_blocked: drop_preview_input_blocked
    reveal_progress: drop_preview_reveal_progress
    adjustment_handler: adjust_layout_items

    function adjust_layout_items(difference) {
        const first_index = left_item_index
        const second_index = right_item_index
        if (second_index < 0)
            return false
        const layout = parent
        if (!layout || !layout.children_items || !layout.factors
                || typeof layout.child_logical_visible !== "function")
            return false
        const first = first_index >= 0 ? layout.children_items[first_index] : null
        const second = layout.children_items[second_index]
        if (!first || !second || !layout.child_logical_visible(first)
                || !layout.child_logical_visible(second))
            return false
        const first_extent = horizontal ? first.width : first.height
        const second_extent = horizontal ? second.width : second.height
        if (first_extent + difference < minimum_child_extent
                || second_extent - difference < minimum_child_extent)
            return false
        const full_size = first_extent + second_extent
        const factor_sum = Number(layout.factors[first_index]) + Number(layout.factors[second_index])
        const first_factor = (first_extent + difference) / full_size * factor_sum
        layout.set_child_factors(first_index, first_factor, second_index, factor_sum - first_factor)
        if (horizontal) {
            first.width += difference
            second.width -= difference
            second.x += difference
            x += difference
        } else {
            first.height += difference
            second.height -= difference
            second.y += difference
            y += difference
        }
        return true
    }

    onDrag_finished: {
        if (layout_root && typeof layout_root.save_layout_after_user_change === "function")
            layout_root.save_layout_after_user_change()
    }
}
