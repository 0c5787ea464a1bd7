.pragma library

// The stateless half of key resolution: everything that is a function of the layout data alone.
// The data is the only oracle; nothing here invents a mapping it does not hold.

var k_token_terminator = "\u001f";
var k_compose_resolved = "resolved";
var k_compose_held = "held";
var k_compose_unmatched = "unmatched";

// The compose data uses a space as a sequence element, so the space bar reaches the compose
// machine as that character.
var k_keysym_characters = { "space": " " };
var k_keysym_modifiers = { "Shift_L": "shift", "Control_L": "ctrl", "Alt_L": "alt" };

function fail(message) {
    throw new Error("kzr_keyboard: " + message);
}

function token_spelling(token) {
    if (token.dead !== undefined)
        return "dead:" + token.dead + k_token_terminator;
    return "text:" + token.text + k_token_terminator;
}

function sequence_key(tokens) {
    var key = "";
    for (var i = 0; i < tokens.length; ++i)
        key += token_spelling(tokens[i]);
    return key;
}

function level(shift_armed) {
    return shift_armed ? "shift" : "base";
}

function has_altgr_level(key) {
    return key.hasOwnProperty("altgr");
}

function projected_key(layout, identities, position, terminal_symbol, projection) {
    var native;
    if (terminal_symbol) {
        var identity = identities[position];
        native = identity ? { base: { text: identity.base }, shift: { text: identity.shift } } : undefined;
    } else {
        native = layout.keys.hasOwnProperty(position) ? layout.keys[position] : undefined;
    }
    if (native === undefined || !projection)
        return native;
    var key = {};
    for (var name in native)
        key[name] = native[name];
    if (projection.fixed_level) {
        var fixed = native[projection.fixed_level];
        for (var level_name in key)
            key[level_name] = fixed;
    } else if (projection.reverse_shift) {
        key.base = native.shift;
        key.shift = native.base;
    }
    if (projection.altgr_levels) {
        for (var altgr_level in projection.altgr_levels) {
            var target = projection.altgr_levels[altgr_level];
            var source = layout.keys[target.position];
            key[altgr_level] = source ? source[target.level] : null;
        }
    }
    return key;
}

function needs_iso_key(layout) {
    var iso = layout.keys["B00"];
    if (!iso)
        return false;
    var elsewhere = {};
    for (var position in layout.keys) {
        if (position === "B00")
            continue;
        var key = layout.keys[position];
        for (var name in key) {
            if (key[name])
                elsewhere[token_spelling(key[name])] = true;
        }
    }
    for (var level_name in iso) {
        if (iso[level_name] && !elsewhere[token_spelling(iso[level_name])])
            return true;
    }
    return false;
}

function token_characters(dead_keys, token) {
    if (token.dead !== undefined) {
        var dead = dead_keys[token.dead];
        return dead ? dead.keycap : "";
    }
    return token.text;
}

function sequence_characters(dead_keys, tokens) {
    var text = "";
    for (var i = 0; i < tokens.length; ++i)
        text += token_characters(dead_keys, tokens[i]);
    return text;
}

function index_identities(document) {
    var out = {};
    for (var i = 0; i < document.character_positions.length; ++i) {
        var record = document.character_positions[i];
        out[record.position] = { base: record.identity.base, shift: record.identity.shift };
    }
    return out;
}

function index_furniture(document) {
    var out = {};
    for (var i = 0; i < document.furniture.length; ++i)
        out[document.furniture[i].key] = document.furniture[i].keysym;
    return out;
}

function build_compose_index(layout) {
    var results = {};
    var prefixes = {};
    var rows = layout.compose || [];
    for (var i = 0; i < rows.length; ++i) {
        var sequence = rows[i].sequence;
        results[sequence_key(sequence)] = rows[i].result;
        for (var n = 1; n < sequence.length; ++n)
            prefixes[sequence_key(sequence.slice(0, n))] = true;
    }
    return { results: results, prefixes: prefixes };
}

function compose_step(index, pending, token) {
    var key = sequence_key(pending.concat([token]));
    if (index.results.hasOwnProperty(key))
        return { status: k_compose_resolved, text: index.results[key] };
    if (index.prefixes.hasOwnProperty(key))
        return { status: k_compose_held, text: "" };
    return { status: k_compose_unmatched, text: "" };
}

function resolve_token(index, dead_keys, pending, token) {
    var step = compose_step(index, pending, token);
    if (step.status === k_compose_resolved)
        return { composition_prefix: "", text: step.text, pending: [] };
    if (step.status === k_compose_held)
        return { composition_prefix: "", text: "", pending: pending.concat([token]) };
    var prefix = sequence_characters(dead_keys, pending);
    if (compose_step(index, [], token).status === k_compose_held)
        return { composition_prefix: prefix, text: "", pending: [token] };
    return { composition_prefix: prefix, text: token_characters(dead_keys, token), pending: [] };
}

function has_control_code(identity) {
    if (typeof identity !== "string" || identity.length !== 1)
        return false;
    var code = identity.toUpperCase().charCodeAt(0);
    return code === 0x3F || (code >= 0x40 && code <= 0x5F);
}

function character_for_keysym(keysym) {
    return k_keysym_characters.hasOwnProperty(keysym) ? k_keysym_characters[keysym] : "";
}

function modifier_for_keysym(keysym) {
    return k_keysym_modifiers.hasOwnProperty(keysym) ? k_keysym_modifiers[keysym] : "";
}

// What a key is legended with: the two levels that the next press would type.
function keycap(layout, identities, position, terminal_symbol, projection, altgr_armed) {
    var key = projected_key(layout, identities, position, terminal_symbol, projection);
    if (key === undefined)
        fail("'" + position + "' is not a character position");
    var levels = altgr_armed && !terminal_symbol && has_altgr_level(key) ? ["altgr", "shift_altgr"] : ["base", "shift"];
    var dead_keys = layout.dead_keys || {};
    function legend(token) {
        if (!token)
            return "";
        if (token.display !== undefined)
            return token.display;
        return token_characters(dead_keys, token);
    }
    var base = key[levels[0]];
    var shift = key[levels[1]];
    return {
        base: legend(base), shift: legend(shift),
        base_dead: !!base && base.dead !== undefined, shift_dead: !!shift && shift.dead !== undefined
    };
}

function layout_catalogue(entries) {
    var out = [];
    for (var i = 0; i < entries.length; ++i) {
        out.push(Object.freeze({
            id: entries[i].id, name: entries[i].name, locales: Object.freeze(entries[i].locales.slice())
        }));
    }
    return Object.freeze(out);
}

function layout_for_locale(catalogue, locale_name) {
    var name = String(locale_name || "").replace(/_/g, "-").toLowerCase();
    if (!name)
        return "";
    var best = "";
    var best_length = -1;
    for (var i = 0; i < catalogue.length; ++i) {
        var locales = catalogue[i].locales;
        for (var l = 0; l < locales.length; ++l) {
            var range = String(locales[l]).toLowerCase();
            if ((name === range || name.indexOf(range + "-") === 0) && range.length > best_length) {
                best = catalogue[i].id;
                best_length = range.length;
            }
        }
    }
    return best;
}
