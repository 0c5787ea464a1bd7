pragma ComponentBehavior: Bound

import QtQuick
import "keyboard_geometry.js" as Geometry
import "keyboard_typography.js" as Typography

// The visible on-screen terminal keyboard. Every press goes through one private resolver; the
// host admits each result through submit_key before the keyboard adopts the state it leads to.
Item {
    id: keyboard

    // Layout and result.
    property alias layout_id: key_resolver.layout_id
    readonly property var layout_ids: key_resolver.layout_ids
    readonly property string layout_name: key_resolver.layout_name
    readonly property bool shift_armed: key_resolver.shift_armed
    readonly property bool ctrl_armed: key_resolver.ctrl_armed
    readonly property bool alt_armed: key_resolver.alt_armed
    readonly property bool altgr_armed: key_resolver.altgr_armed
    readonly property var pending_sequence: key_resolver.pending_sequence
    property string unconfirmed_text: ""
    readonly property bool shows_unconfirmed: rows.some(row => row.slots.some(slot => slot.readout !== ""))
    signal key_resolved(var result)
    property var submit_key: null
    readonly property string preedit_text: key_resolver.preedit_text
    signal layout_switch_requested(int direction)
    property string language_label: layout_name
    property real language_swipe_distance: 0.6 * key_unit

    // Form factor and metrics.
    property string arrangement: "portrait_5"
    readonly property var arrangements: Geometry.k_arrangement_names.slice()
    readonly property var pages: Geometry.pages(arrangement, key_resolver.typing_profile)
    readonly property string page: pages[Math.max(0, Math.min(d.page_index, pages.length - 1))]
    readonly property real row_units: Geometry.row_units(arrangement)
    property real key_aspect: Geometry.key_aspect(arrangement)
    readonly property real key_pitch: Math.max(0, width / row_units)
    property real key_spacing: Geometry.default_key_spacing(key_pitch)
    property real content_margin: Geometry.default_content_margin(key_pitch)
    property real key_radius: Math.max(3, Math.round(0.11 * key_pitch))
    property real key_maximum_height: 64
    readonly property real key_unit: Math.max(0, (width - 2 * content_margin + key_spacing) / row_units)
    readonly property real height_scale: Geometry.height_scale(arrangement)
    readonly property real vertical_margin: content_margin * height_scale
    readonly property real vertical_spacing: key_spacing * height_scale
    readonly property real key_height: Math.min(key_unit * key_aspect, key_maximum_height) * height_scale
    readonly property real key_face: Math.min(key_unit, key_height)
    property real typography_width_dp: width
    readonly property var default_typography_scales: Typography.default_scales(arrangement, typography_width_dp)
    implicitWidth: row_units * 48
    implicitHeight: 2 * vertical_margin + row_height_units * key_height
                    + Math.max(0, (rows.length - 1) * vertical_spacing)
    readonly property bool has_readout_row: rows.length > 0 && rows[0].slots.some(slot => slot.readout !== "")
    readonly property real occlusion_top: has_readout_row ? vertical_margin + rows[0].height_units * key_height : 0

    // Type sizes: a base from the key face, a default with the role's scale, a writable size.
    readonly property int base_glyph_font_size: Math.max(9, Math.round(0.44 * key_face))
    readonly property int default_glyph_font_size: Math.round(base_glyph_font_size * default_typography_scales.letters / 100)
    property int glyph_font_size: default_glyph_font_size
    readonly property int base_label_font_size: Math.max(8, Math.round(0.30 * key_face))
    readonly property int default_label_font_size: Math.round(base_label_font_size * default_typography_scales.words / 100)
    property int label_font_size: default_label_font_size
    property real symbol_glyph_scale: 1.6
    readonly property int base_symbol_glyph_font_size: Math.max(9, Math.round(base_glyph_font_size * symbol_glyph_scale))
    readonly property int default_symbol_glyph_font_size: Math.round(base_symbol_glyph_font_size
                                                                     * default_typography_scales.symbols / 100)
    property int symbol_glyph_font_size: default_symbol_glyph_font_size
    readonly property int base_hint_font_size: Math.max(8, Math.round(0.32 * key_face))
    readonly property int default_hint_font_size: Math.round(base_hint_font_size * default_typography_scales.hints / 100)
    property int hint_font_size: default_hint_font_size
    readonly property real base_readout_font_size: has_readout_row
        ? Math.min(base_glyph_font_size, 0.8 * key_height * rows[0].height_units) : base_glyph_font_size
    readonly property int default_readout_font_size: Math.max(1, Math.round(base_readout_font_size
                                                                             * default_typography_scales.pending / 100))
    property int readout_font_size: default_readout_font_size
    // Every word label is drawn at the smallest size at which all of them fit their caps.
    readonly property int effective_label_font_size: {
        rows_repeater.items_revision;
        let size = label_font_size;
        for (let i = 0; i < rows_repeater.count; ++i) {
            const row = rows_repeater.itemAt(i);
            if (row !== null)
                size = Math.min(size, row.feasible_label_font_size);
        }
        return size;
    }

    // Timing.
    property int press_feedback_ms: 90
    property int key_repeat_delay_ms: 450
    property int key_repeat_interval_ms: 80

    // Faces. A hidden text that names no family gives the platform's own face; an empty family
    // would be a different font.
    property string legend_font_family: platform_face.font.family
    property string hint_font_family: legend_font_family
    property string readout_font_family: legend_font_family
    readonly property string symbol_font_family: typeof kzr_keyboard_symbol_font_family === "string"
                                                 && kzr_keyboard_symbol_font_family !== ""
                                                 ? kzr_keyboard_symbol_font_family : legend_font_family

    // Colours: three near-neutral fills and one saturated signal for armed keys.
    property color surface_color: "#14171c"
    property color key_color: "#333b46"
    property color furniture_key_color: "#1c2129"
    property color fn_function_color: Qt.tint(furniture_key_color, "#665c7896")
    property color fn_arrow_color: Qt.tint(furniture_key_color, "#666b918c")
    property color fn_navigation_color: Qt.tint(furniture_key_color, "#66877799")
    property color key_pressed_color: "#495260"
    property color key_armed_color: "#2f6df6"
    property color key_shadow_color: "#0b0d10"
    property color glyph_color: "#e8ecf2"
    property color armed_glyph_color: "#ffffff"
    property color hint_color: "#aab3c0"
    property color dead_key_color: "#f0b45f"
    property color unconfirmed_text_color: Qt.tint(key_armed_color, Qt.rgba(glyph_color.r, glyph_color.g, glyph_color.b, 0.45))

    // Internals.
    readonly property var rows: Geometry.rows(arrangement, page, key_resolver.typing_profile, key_resolver.has_altgr,
                                              key_resolver.needs_iso_key)
    readonly property real row_height_units: rows.reduce((sum, row) => sum + row.height_units, 0)
    // Gated on the resolver having loaded and activated this layout, so that the binding never
    // provokes the load or the activation (both write state the binding would then depend on).
    readonly property var legends: key_resolver.loaded && key_resolver.layout_name !== ""
                                   && key_resolver.internal_state.active_id === layout_id
                                   ? build_legends(layout_id, rows, key_resolver.altgr_armed) : ({})

    QtObject {
        id: d
        property string pending_position: ""
        property Item pending_key: null
        property int page_index: 0
    }

    KeyResolver {
        id: key_resolver
    }

    onArrangementChanged: d.page_index = 0
    onLayout_idChanged: {
        d.page_index = 0;
        d.pending_position = "";
    }

    function submit_candidate(candidate) {
        if (typeof submit_key !== "function")
            throw new Error("kzr_keyboard: Keyboard.submit_key admission callback is required");
        const result = candidate.result;
        const outgoing = result.text !== "" || result.composition_prefix !== "" || result.kind === "key"
                         || result.kind === "chord";
        if (outgoing && submit_key(result) !== true)
            return false;
        if (!key_resolver.adopt_key(candidate))
            return false;
        key_resolved(result);
        return true;
    }

    function flush_composition() {
        const accepted = submit_candidate(key_resolver.prepare_key("flush", "", null));
        if (accepted)
            d.pending_position = "";
        return accepted;
    }

    function cancel_composition() {
        key_resolver.cancel_composition();
        d.pending_position = "";
    }

    function arrangement_metrics(name, available_width, maximum_board_height) {
        return Geometry.arrangement_metrics(name, available_width, maximum_board_height, key_resolver.typing_profile,
                                            key_resolver.has_altgr, key_resolver.needs_iso_key);
    }

    function build_legends(active_layout_id, current_rows, altgr) {
        const out = {};
        for (const row of current_rows) {
            for (const slot of row.slots) {
                if (!slot.position)
                    continue;
                if (slot.terminal_symbol)
                    out["terminal:" + slot.position] = key_resolver.terminal_keycap(slot.position, slot);
                else
                    out[slot.position] = key_resolver.keycap(slot.position, slot);
            }
        }
        return out;
    }

    function activate_slot(slot, hold_alternate) {
        if (slot.action === "symbols") {
            d.page_index = page === "symbols" ? 0 : pages.indexOf("symbols");
            return true;
        }
        if (slot.action === "altgr")
            return submit_candidate(key_resolver.prepare_key("altgr", "", null));
        if (slot.action !== "") {
            d.page_index = pages.indexOf(Geometry.next_page(arrangement, page, key_resolver.typing_profile));
            return true;
        }
        const rows_before = rows;
        const layout_before = layout_id;
        let operation = "key";
        let value = slot.key;
        if (hold_alternate) {
            operation = "german_sharp_s";
            value = "";
        } else if (slot.position !== "") {
            operation = slot.terminal_symbol ? "terminal" : "position";
            value = slot.position;
        }
        const candidate = key_resolver.prepare_key(operation, value, slot);
        if (!submit_candidate(candidate))
            return false;
        const result = candidate.result;
        d.pending_position = result.pending.length > 0 ? slot.position : "";
        // A symbol, space, erase or return typed from the symbols page goes back to the letters.
        if (rows === rows_before && layout_id === layout_before && page === "symbols" && result.kind !== "none"
                && (slot.position !== "" || ["SPCE", "BKSP", "RTRN"].indexOf(slot.key) >= 0))
            d.page_index = 0;
        return true;
    }

    Text {
        id: platform_face
        visible: false
        text: "a"
    }

    Rectangle {
        y: keyboard.occlusion_top
        width: keyboard.width
        height: Math.max(0, keyboard.height - keyboard.occlusion_top)
        color: keyboard.surface_color
    }

    Column {
        x: keyboard.content_margin
        y: keyboard.vertical_margin
        width: Math.max(0, keyboard.width - 2 * keyboard.content_margin)
        spacing: keyboard.vertical_spacing

        Repeater {
            id: rows_repeater
            property int items_revision: 0
            model: keyboard.rows
            onItemAdded: ++items_revision
            onItemRemoved: ++items_revision

            delegate: Item {
                id: row_item
                required property var modelData
                width: parent ? parent.width : 0
                height: keyboard.key_height * modelData.height_units
                readonly property int feasible_label_font_size: {
                    keys_repeater.items_revision;
                    let size = keyboard.label_font_size;
                    for (let i = 0; i < keys_repeater.count; ++i) {
                        const key = keys_repeater.itemAt(i);
                        if (key !== null)
                            size = Math.min(size, key.feasible_label_font_size);
                    }
                    return size;
                }

                Repeater {
                    id: keys_repeater
                    property int items_revision: 0
                    model: row_item.modelData.slots
                    onItemAdded: ++items_revision
                    onItemRemoved: ++items_revision

                    delegate: Item {
                        id: cap
                        required property var modelData
                        readonly property var slot: modelData
                        objectName: "keyboard_key_" + (slot.readout ? "readout" : slot.action ? slot.action
                                                       : slot.key ? slot.key
                                                       : (slot.terminal_symbol ? "terminal_" : "") + slot.position)
                        x: slot.offset * keyboard.key_unit
                        width: Math.max(0, slot.units * keyboard.key_unit - keyboard.key_spacing)
                        height: row_item.height

                        readonly property bool is_furniture: slot.key !== ""
                        readonly property bool is_action: slot.action !== ""
                        readonly property bool is_letter: slot.position !== ""
                        readonly property bool is_readout: slot.readout !== ""
                        readonly property bool is_space: slot.key === "SPCE"
                        readonly property var legend: is_letter
                            ? (keyboard.legends[(slot.terminal_symbol ? "terminal:" : "") + slot.position] || null) : null
                        readonly property string furniture_group: is_furniture ? Geometry.furniture_group(slot.key) : ""
                        readonly property bool function_colours: keyboard.page === "fn"
                            || keyboard.arrangement === "landscape_fn" || keyboard.arrangement === "landscape_f_split"
                        readonly property color resting_color: function_colours && furniture_group === "function"
                            ? keyboard.fn_function_color
                            : function_colours && furniture_group === "arrow" ? keyboard.fn_arrow_color
                            : function_colours && furniture_group === "navigation" ? keyboard.fn_navigation_color
                            : (is_letter || is_space) ? keyboard.key_color : keyboard.furniture_key_color
                        readonly property bool armed: (slot.key === "LFSH" && keyboard.shift_armed)
                            || (slot.key === "LCTL" && keyboard.ctrl_armed) || (slot.key === "LALT" && keyboard.alt_armed)
                            || (slot.action === "altgr" && keyboard.altgr_armed)
                            || (is_letter && d.pending_position === slot.position && keyboard.pending_sequence.length > 0)
                        readonly property bool dead: legend !== null
                            && (keyboard.shift_armed ? legend.shift_dead : legend.base_dead)
                        readonly property string glyph: is_action
                            ? (slot.action === "page" ? Geometry.page_label(keyboard.arrangement, keyboard.page,
                                                                            key_resolver.typing_profile) : slot.label)
                            : is_space ? keyboard.language_label
                            : is_furniture ? Geometry.furniture_label(slot.key, keyboard.layout_id)
                            : legend !== null ? (keyboard.shift_armed ? legend.shift : legend.base) : ""
                        readonly property string hint: legend !== null && legend.base.toLowerCase() !== legend.shift.toLowerCase()
                            ? (keyboard.shift_armed ? legend.base : legend.shift) : ""
                        readonly property bool has_hold_alternate: keyboard.layout_id === "de"
                            && keyboard.arrangement === "portrait_5" && keyboard.page === "main"
                            && slot.position === "C02" && !slot.terminal_symbol
                            && !keyboard.ctrl_armed && !keyboard.alt_armed && !keyboard.altgr_armed
                        readonly property bool symbol_legend: slot.symbol
                        readonly property bool word_label: (is_action || is_furniture) && !(slot.symbol && glyph.length === 1)
                        readonly property string legend_family: symbol_legend ? keyboard.symbol_font_family
                                                                              : keyboard.legend_font_family
                        readonly property bool lit: press_active || feedback_hold.running
                        readonly property int feasible_label_font_size: word_label && glyph !== ""
                            ? label_probe.fontInfo.pixelSize : keyboard.label_font_size

                        property bool press_active: false
                        property int press_point_id: -1
                        property bool space_typing: false
                        property bool space_committed: false
                        property bool space_moved: false
                        property bool alternate_press: false
                        property bool alternate_held: false
                        property bool alternate_committed: false
                        property int swipe_direction: 0
                        property real press_x: 0
                        property real press_y: 0

                        function release_deferral() {
                            if (d.pending_key === cap)
                                d.pending_key = null;
                        }

                        function cancel_press() {
                            press_active = false;
                            repeat_delay.stop();
                            repeat_interval.stop();
                            release_deferral();
                        }

                        function submit_space() {
                            space_typing = true;
                            const accepted = keyboard.activate_slot(slot, false);
                            if (accepted)
                                space_committed = true;
                            return accepted;
                        }

                        function submit_alternate() {
                            const accepted = keyboard.activate_slot(slot, alternate_held);
                            if (accepted)
                                alternate_committed = true;
                            return accepted;
                        }

                        // Types a deferred press now. A failed admission still ends the deferral and
                        // its timers, so a stale hold cannot fire later; the release retries.
                        function settle_press() {
                            repeat_delay.stop();
                            repeat_interval.stop();
                            release_deferral();
                            if (alternate_press)
                                return alternate_committed || submit_alternate();
                            if (is_space)
                                return space_committed || submit_space();
                            return true;
                        }

                        function begin_press(point) {
                            if (press_active || is_readout)
                                return;
                            if (d.pending_key !== null && d.pending_key !== cap) {
                                const rows_before = keyboard.rows;
                                const layout_before = keyboard.layout_id;
                                if (!d.pending_key.settle_press() || keyboard.rows !== rows_before
                                        || keyboard.layout_id !== layout_before)
                                    return;
                            }
                            press_active = true;
                            press_point_id = point.pointId;
                            press_x = point.x;
                            press_y = point.y;
                            space_typing = false;
                            space_committed = false;
                            space_moved = false;
                            alternate_press = has_hold_alternate;
                            alternate_held = false;
                            alternate_committed = false;
                            swipe_direction = 0;
                            feedback_hold.restart();
                            if (slot.repeats)
                                repeat_delay.start();
                            if (is_space || alternate_press)
                                d.pending_key = cap;
                            else
                                keyboard.activate_slot(slot, false);
                        }

                        function move_press(point) {
                            if (!press_active || !is_space || space_typing)
                                return;
                            const dx = point.x - press_x;
                            const dy = point.y - press_y;
                            const distance = keyboard.language_swipe_distance;
                            if (Math.abs(dy) >= distance && Math.abs(dy) >= Math.abs(dx)) {
                                cancel_press();
                                return;
                            }
                            if (Math.abs(dx) >= distance) {
                                release_deferral();
                                space_moved = true;
                                repeat_delay.stop();
                            }
                            swipe_direction = Math.abs(dx) >= distance && Math.abs(dx) > Math.abs(dy) ? (dx > 0 ? 1 : -1) : 0;
                        }

                        function end_press() {
                            if (!press_active)
                                return;
                            press_active = false;
                            repeat_delay.stop();
                            repeat_interval.stop();
                            release_deferral();
                            if (alternate_press && !alternate_committed) {
                                alternate_held = false;
                                submit_alternate();
                            } else if (is_space && !space_committed) {
                                if (swipe_direction !== 0 && !space_typing)
                                    keyboard.layout_switch_requested(swipe_direction);
                                else if (!space_moved)
                                    submit_space();
                            }
                        }

                        onVisibleChanged: if (!visible) cancel_press()
                        onEnabledChanged: if (!enabled) cancel_press()
                        Component.onDestruction: release_deferral()

                        Connections {
                            target: cap.Window.window
                            function onActiveChanged() {
                                if (cap.Window.window && !cap.Window.window.active)
                                    cap.cancel_press();
                            }
                        }

                        Timer {
                            id: feedback_hold
                            interval: keyboard.press_feedback_ms
                        }

                        Timer {
                            id: repeat_delay
                            interval: keyboard.key_repeat_delay_ms
                            onTriggered: {
                                if (!cap.press_active)
                                    return;
                                if (cap.alternate_press) {
                                    if (!cap.alternate_committed) {
                                        cap.alternate_held = true;
                                        cap.release_deferral();
                                        cap.submit_alternate();
                                    }
                                    return;
                                }
                                if (cap.is_space) {
                                    cap.release_deferral();
                                    cap.submit_space();
                                }
                                if (cap.press_active)
                                    repeat_interval.start();
                            }
                        }

                        Timer {
                            id: repeat_interval
                            interval: keyboard.key_repeat_interval_ms
                            repeat: true
                            onTriggered: {
                                const rows_before = keyboard.rows;
                                const layout_before = keyboard.layout_id;
                                if (d.pending_key !== null && d.pending_key !== cap && !d.pending_key.settle_press())
                                    return;
                                if (!cap.press_active || keyboard.rows !== rows_before || keyboard.layout_id !== layout_before)
                                    return;
                                if (cap.is_space)
                                    cap.submit_space();
                                else
                                    keyboard.activate_slot(cap.slot, false);
                            }
                        }

                        MultiPointTouchArea {
                            id: cap_touch
                            enabled: !cap.is_readout
                            x: -cap.slot.hit_left * keyboard.key_unit
                            width: cap.width - x
                            height: cap.height
                            minimumTouchPoints: 1
                            maximumTouchPoints: 10

                            function owner_point(points) {
                                for (const point of points) {
                                    if (point.pointId === cap.press_point_id)
                                        return point;
                                }
                                return null;
                            }

                            onPressed: points => {
                                if (!cap.press_active && points.length > 0)
                                    cap.begin_press(points[0]);
                            }
                            onUpdated: points => {
                                const point = owner_point(points);
                                if (point !== null)
                                    cap.move_press(point);
                            }
                            onReleased: points => {
                                if (owner_point(points) !== null)
                                    cap.end_press();
                            }
                            onCanceled: points => {
                                if (owner_point(points) !== null)
                                    cap.cancel_press();
                            }
                        }

                        Rectangle {
                            visible: !cap.is_readout && !cap.lit
                            y: 2
                            width: cap.width
                            height: Math.max(0, cap.height - 2)
                            radius: keyboard.key_radius
                            color: keyboard.key_shadow_color
                        }

                        Rectangle {
                            id: face
                            visible: !cap.is_readout
                            y: cap.lit ? 2 : 0
                            width: cap.width
                            height: Math.max(0, cap.height - 2)
                            radius: keyboard.key_radius
                            color: cap.lit ? keyboard.key_pressed_color : cap.armed ? keyboard.key_armed_color
                                                                                    : cap.resting_color

                            Text {
                                objectName: "legend"
                                anchors.centerIn: parent
                                anchors.verticalCenterOffset: cap.hint !== "" ? Math.round(0.12 * face.height) : 0
                                width: Math.max(0, face.width - 6)
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                textFormat: Text.PlainText
                                text: cap.glyph
                                elide: cap.word_label ? Text.ElideNone : Text.ElideRight
                                font.family: cap.legend_family
                                font.pixelSize: cap.word_label ? keyboard.effective_label_font_size
                                              : cap.symbol_legend ? keyboard.symbol_glyph_font_size : keyboard.glyph_font_size
                                color: cap.armed ? keyboard.armed_glyph_color : cap.dead ? keyboard.dead_key_color
                                     : cap.is_space ? keyboard.hint_color : keyboard.glyph_color
                            }

                            Text {
                                objectName: "hint"
                                visible: cap.hint !== ""
                                anchors.top: parent.top
                                anchors.right: parent.right
                                anchors.margins: Math.round(0.6 * keyboard.key_radius)
                                textFormat: Text.PlainText
                                text: cap.hint
                                font.family: keyboard.hint_font_family
                                font.pixelSize: keyboard.hint_font_size
                                color: cap.armed ? keyboard.armed_glyph_color : keyboard.hint_color
                            }

                            Text {
                                objectName: "hold_alternate"
                                visible: cap.has_hold_alternate
                                anchors.bottom: parent.bottom
                                anchors.right: parent.right
                                anchors.margins: Math.round(0.6 * keyboard.key_radius)
                                textFormat: Text.PlainText
                                text: keyboard.shift_armed ? "ẞ" : "ß"
                                font.family: keyboard.hint_font_family
                                font.pixelSize: keyboard.hint_font_size
                                color: cap.armed ? keyboard.armed_glyph_color : keyboard.hint_color
                            }
                        }

                        Text {
                            id: label_probe
                            visible: false
                            width: Math.max(1, face.width - 6)
                            height: face.height
                            textFormat: Text.PlainText
                            text: cap.glyph
                            font.family: cap.legend_family
                            font.pixelSize: keyboard.label_font_size
                            fontSizeMode: Text.HorizontalFit
                            minimumPixelSize: 1
                        }

                        Item {
                            id: readout
                            objectName: "keyboard_readout"
                            visible: cap.is_readout
                            readonly property int text_padding: Math.round(0.6 * keyboard.key_radius)
                            readonly property int inset: Math.round(1.4 * keyboard.key_radius)
                            readonly property real font_size: keyboard.readout_font_size > 0 ? keyboard.readout_font_size
                                : Math.min(keyboard.glyph_font_size, 0.8 * cap.height)
                            x: inset
                            width: Math.max(0, cap.width - 2 * inset)
                            height: cap.height

                            Rectangle {
                                visible: unconfirmed_label.text !== "" || preedit_label.text !== ""
                                x: unconfirmed_label.x - readout.text_padding
                                width: unconfirmed_label.width + preedit_label.width + 2 * readout.text_padding
                                height: Math.min(readout.height, Math.max(unconfirmed_label.height, preedit_label.height))
                                anchors.verticalCenter: parent.verticalCenter
                                radius: keyboard.key_radius
                                color: Qt.rgba(keyboard.surface_color.r, keyboard.surface_color.g, keyboard.surface_color.b,
                                               keyboard.surface_color.a * 0.65)
                            }

                            Text {
                                id: unconfirmed_label
                                objectName: "keyboard_readout_unconfirmed"
                                x: readout.text_padding
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.max(0, Math.min(implicitWidth,
                                                            readout.width - 2 * readout.text_padding - preedit_label.width))
                                textFormat: Text.PlainText
                                text: keyboard.unconfirmed_text
                                elide: Text.ElideLeft
                                font.family: keyboard.readout_font_family
                                font.pixelSize: Math.max(1, readout.font_size)
                                color: keyboard.unconfirmed_text_color
                            }

                            Text {
                                id: preedit_label
                                objectName: "keyboard_readout_preedit"
                                x: unconfirmed_label.x + unconfirmed_label.width
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.max(0, Math.min(implicitWidth, readout.width - 2 * readout.text_padding))
                                textFormat: Text.PlainText
                                text: keyboard.preedit_text
                                elide: Text.ElideLeft
                                font.family: keyboard.readout_font_family
                                font.pixelSize: Math.max(1, readout.font_size)
                                font.underline: true
                                color: keyboard.glyph_color
                            }
                        }
                    }
                }
            }
        }
    }
}
