import QtQml
import "key_resolution.js" as Resolution
import "key_transaction.js" as Transaction
import "../../data/layout_data.js" as Layout_data

// The resolution engine of the on-screen keyboard: a press and the armed state go in, one
// resolved result comes out. It holds the only state a keystroke needs.
QtObject {
    id: resolver

    property string layout_id: ""
    readonly property var layout_catalogue: Resolution.layout_catalogue(Layout_data.catalogue.layouts)
    readonly property var layout_ids: internal_state.layout_ids
    readonly property string layout_name: internal_state.layout_name
    readonly property bool loaded: internal_state.loaded
    readonly property bool shift_armed: internal_state.shift_armed
    readonly property bool ctrl_armed: internal_state.ctrl_armed
    readonly property bool alt_armed: internal_state.alt_armed
    readonly property bool altgr_armed: internal_state.altgr_armed
    readonly property bool has_altgr: internal_state.layout_metadata !== null
                                      && internal_state.layout_metadata.has_altgr === true
    readonly property bool needs_iso_key: internal_state.needs_iso_key
    readonly property string typing_profile: internal_state.layout_metadata !== null
                                             ? (internal_state.layout_metadata.typing_profile || "") : ""
    readonly property var pending_sequence: internal_state.pending_sequence
    readonly property string preedit_text: internal_state.preedit

    property QtObject internal_state: QtObject {
        property bool loaded: false
        property int revision: 0
        property var hangul: Transaction.initial_state().hangul
        property string preedit: ""
        property var identities: ({})
        property var furniture: ({})
        property var indexes: ({})
        property var layout_ids: []
        property string layout_name: ""
        property var layout: null
        property var layout_metadata: null
        property bool needs_iso_key: false
        property var compose_index: null
        property bool shift_armed: false
        property bool ctrl_armed: false
        property bool alt_armed: false
        property bool altgr_armed: false
        property var pending: []
        property var pending_sequence: []
        property string active_id: ""

        function load() {
            const identities = Resolution.index_identities(Layout_data.positions);
            const furniture = Resolution.index_furniture(Layout_data.positions);
            const ids = Layout_data.catalogue.layouts.map(entry => entry.id);
            internal_state.identities = identities;
            internal_state.furniture = furniture;
            internal_state.layout_ids = ids;
            if (resolver.layout_id === "")
                resolver.layout_id = ids[0];
            activate_layout();
            internal_state.loaded = true;
        }

        function activate_layout() {
            const id = resolver.layout_id;
            const entry = Layout_data.catalogue.layouts.find(candidate => candidate.id === id);
            const layout = Layout_data.layouts.hasOwnProperty(id) ? Layout_data.layouts[id] : undefined;
            if (entry === undefined || layout === undefined || id === "generated_by")
                throw new Error("kzr_keyboard: the catalogue lists no layout '" + id + "'");
            if (!internal_state.indexes.hasOwnProperty(id)) {
                const indexes = Object.assign({}, internal_state.indexes);
                indexes[id] = Resolution.build_compose_index(layout);
                internal_state.indexes = indexes;
            }
            internal_state.layout = layout;
            internal_state.layout_metadata = entry;
            internal_state.compose_index = internal_state.indexes[id];
            internal_state.needs_iso_key = Resolution.needs_iso_key(layout);
            internal_state.layout_name = entry.name;
            internal_state.active_id = id;
            // A dead key in progress belongs to the layout that is going away.
            internal_state.altgr_armed = false;
            resolver.cancel_composition();
        }

        function ensure_loaded() {
            if (!internal_state.loaded)
                load();
            else if (internal_state.active_id !== resolver.layout_id)
                activate_layout();
            return internal_state.layout;
        }

        function ensure_catalogue() {
            if (!internal_state.loaded)
                load();
            return internal_state.layout_ids;
        }

        function set_pending(tokens) {
            const dead_keys = internal_state.layout.dead_keys || {};
            internal_state.pending = tokens.slice();
            internal_state.pending_sequence = tokens.map(token => Resolution.token_characters(dead_keys, token));
        }
    }

    function context() {
        const metadata = internal_state.layout_metadata;
        return {
            layout: internal_state.layout,
            identities: internal_state.identities,
            furniture: internal_state.furniture,
            compose_index: internal_state.compose_index,
            has_altgr: metadata.has_altgr === true,
            composer: metadata.composer || ""
        };
    }

    function layout_for_locale(locale_name) {
        return Resolution.layout_for_locale(layout_catalogue, locale_name);
    }

    function prepare_key(operation, value, projection) {
        internal_state.ensure_loaded();
        const state = {
            shift_armed: internal_state.shift_armed, ctrl_armed: internal_state.ctrl_armed,
            alt_armed: internal_state.alt_armed, altgr_armed: internal_state.altgr_armed,
            pending: internal_state.pending, hangul: internal_state.hangul
        };
        const candidate = Transaction.prepare(context(), state, operation, value, projection);
        candidate.revision = internal_state.revision;
        return candidate;
    }

    function adopt_key(candidate) {
        internal_state.ensure_loaded();
        if (!candidate || candidate.revision !== internal_state.revision)
            return false;
        internal_state.revision += 1;
        const state = candidate.state;
        internal_state.shift_armed = state.shift_armed;
        internal_state.ctrl_armed = state.ctrl_armed;
        internal_state.alt_armed = state.alt_armed;
        internal_state.altgr_armed = state.altgr_armed;
        internal_state.set_pending(state.pending);
        internal_state.hangul = state.hangul;
        internal_state.preedit = candidate.preedit;
        return true;
    }

    function resolve_direct(operation, value) {
        const candidate = prepare_key(operation, value, null);
        adopt_key(candidate);
        return candidate.result;
    }

    function press_position(position) {
        return resolve_direct("position", position);
    }

    function press_key(key) {
        return resolve_direct("key", key);
    }

    function press_altgr() {
        return resolve_direct("altgr", "");
    }

    function cancel_composition() {
        internal_state.revision += 1;
        internal_state.shift_armed = false;
        internal_state.ctrl_armed = false;
        internal_state.alt_armed = false;
        internal_state.altgr_armed = false;
        internal_state.pending = [];
        internal_state.pending_sequence = [];
        internal_state.hangul = Transaction.initial_state().hangul;
        internal_state.preedit = "";
    }

    function position_keycap(position, terminal_symbol, projection) {
        const layout = internal_state.ensure_loaded();
        return Resolution.keycap(layout, internal_state.identities, position, terminal_symbol, projection,
                                 internal_state.altgr_armed);
    }

    function keycap(position, projection) {
        return position_keycap(position, false, projection);
    }

    function terminal_keycap(position, projection) {
        return position_keycap(position, true, projection);
    }

    function cycle_layout() {
        const ids = internal_state.ensure_catalogue();
        const index = ids.indexOf(layout_id);
        layout_id = ids[(index + 1) % ids.length];
        internal_state.ensure_loaded();
        return layout_id;
    }

    onLayout_idChanged: {
        if (internal_state.loaded && layout_id !== internal_state.active_id)
            internal_state.activate_layout();
    }

    Component.onCompleted: {
        if (!internal_state.loaded)
            internal_state.load();
    }
}
