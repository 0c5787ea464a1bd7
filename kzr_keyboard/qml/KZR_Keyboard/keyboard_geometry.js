.pragma library

// Where each key sits on each arrangement and page, how wide it is and what furniture is
// legended with. What a press means is the resolver's business, not this file's.

var k_page_action = "page";
var k_unconfirmed_readout = "unconfirmed";
var k_unrepeatable_keys = ["LFSH", "LCTL", "LALT"];
var k_default_key_maximum_height = 64;
var k_row_tolerance = 1e-9;

var k_furniture_labels = {
    "ESC": "Esc", "TAB": "⇥", "BKSP": "⌫", "RTRN": "⏎", "SPCE": "", "LFSH": "⇧", "LCTL": "Ctrl",
    "LALT": "Alt", "UP": "↑", "DOWN": "↓", "LEFT": "←", "RGHT": "→", "INS": "Ins", "DELE": "Del",
    "HOME": "Home", "END": "End", "PGUP": "Pg↑", "PGDN": "Pg↓",
    "FK01": "F1", "FK02": "F2", "FK03": "F3", "FK04": "F4", "FK05": "F5", "FK06": "F6",
    "FK07": "F7", "FK08": "F8", "FK09": "F9", "FK10": "F10", "FK11": "F11", "FK12": "F12"
};
var k_localized_furniture_labels = { "de": { "LCTL": "Strg" } };

// Drawn from the carried face, so they do not depend on the platform's font coverage.
var k_symbol_labels = ["TAB", "BKSP", "RTRN", "LFSH", "UP", "DOWN", "LEFT", "RGHT", "PGUP", "PGDN"];

var k_arrangement_names = ["portrait_5", "landscape_16", "landscape_15", "landscape_14", "landscape_fn",
                           "landscape_f_split"];
var k_arrangements = {
    "portrait_5": { row_units: 11, key_aspect: 1.50, pages: ["main", "fn"], profile_pages: ["main", "fn", "symbols"] },
    "landscape_16": { row_units: 16, key_aspect: 1.10, pages: ["main"] },
    "landscape_15": { row_units: 15, key_aspect: 1.10, pages: ["main"] },
    "landscape_14": { row_units: 14, key_aspect: 1.10, pages: ["main"] },
    "landscape_fn": { row_units: 15, key_aspect: 0.7520687316301152, pages: ["main", "fn"] },
    "landscape_f_split": { row_units: 18, key_aspect: 0.9127704620189492, pages: ["main"] }
};

var k_page_labels = { "symbols": "?123", "fn": "Fn", "main": "ABC" };

function block(row, first, last) {
    return { row: row, first: first, last: last };
}

// Native letter blocks of the localized portrait board: upper, home and lower rows.
var k_typing_profiles = {
    "de": { upper: [block("D", 1, 11)], home: [block("C", 1, 11)], lower: [block("B", 1, 7)] },
    "fr": { upper: [block("D", 1, 10)], home: [block("C", 1, 11)], lower: [block("B", 1, 6)] },
    "es": { upper: [block("D", 1, 10)], home: [block("C", 1, 10), block("D", 13, 13)], lower: [block("B", 1, 7)] },
    "ru": { upper: [block("D", 1, 12)], home: [block("C", 1, 11)], lower: [block("E", 0, 0), block("B", 1, 9)] },
    "ko": { upper: [block("D", 1, 10)], home: [block("C", 1, 9)], lower: [block("B", 1, 7)] },
    "il": { upper: [block("D", 1, 10)], home: [block("C", 1, 10)], lower: [block("B", 1, 9)] }
};

var k_german_altgr_levels = {
    "C02": { "altgr": { position: "E11", level: "shift" }, "shift_altgr": { position: "E01", level: "shift" } },
    "B07": { "altgr": { position: "B10", level: "base" }, "shift_altgr": { position: "B10", level: "shift" } }
};

function fail(message) {
    throw new Error("kzr_keyboard: " + message);
}

function arrangement(name) {
    var entry = k_arrangements.hasOwnProperty(name) ? k_arrangements[name] : undefined;
    if (entry === undefined)
        fail("'" + name + "' is not an arrangement");
    return entry;
}

function check_profile(profile) {
    if (profile && !k_typing_profiles.hasOwnProperty(profile))
        fail("unknown typing profile '" + profile + "'");
}

function pages(name, profile) {
    var entry = arrangement(name);
    check_profile(profile);
    return (profile && entry.profile_pages ? entry.profile_pages : entry.pages).slice();
}

function row_units(name) {
    return arrangement(name).row_units;
}

function key_aspect(name) {
    return arrangement(name).key_aspect;
}

function default_key_aspects() {
    var out = {};
    for (var i = 0; i < k_arrangement_names.length; ++i)
        out[k_arrangement_names[i]] = k_arrangements[k_arrangement_names[i]].key_aspect;
    return out;
}

function height_scale(name) {
    return name === "portrait_5" ? 0.9 : 1;
}

function default_key_spacing(pitch) {
    return Math.max(2, Math.round(0.09 * pitch));
}

function default_content_margin(pitch) {
    return Math.max(3, Math.round(0.16 * pitch));
}

function next_page(name, page, profile) {
    var list = pages(name, profile);
    if (name === "portrait_5" && profile)
        return page === "fn" ? "main" : "fn";
    var index = list.indexOf(page);
    if (index < 0)
        fail("'" + page + "' is not a page of the '" + name + "' arrangement");
    return list[(index + 1) % list.length];
}

function page_label(name, page, profile) {
    return k_page_labels[next_page(name, page, profile)];
}

function furniture_label(key, layout_id) {
    var localized = k_localized_furniture_labels[layout_id];
    if (localized && localized.hasOwnProperty(key))
        return localized[key];
    return k_furniture_labels.hasOwnProperty(key) ? k_furniture_labels[key] : "";
}

function furniture_group(key) {
    if (/^FK(0[1-9]|1[0-2])$/.test(key))
        return "function";
    if (["LEFT", "UP", "RGHT", "DOWN"].indexOf(key) >= 0)
        return "arrow";
    if (["INS", "DELE", "HOME", "END", "PGUP", "PGDN"].indexOf(key) >= 0)
        return "navigation";
    return "";
}

function symbol_label(key) {
    return k_symbol_labels.indexOf(key) >= 0;
}

function repeats(slot) {
    return !slot.action && k_unrepeatable_keys.indexOf(slot.key) < 0;
}

// Slot constructors. A slot is complete once build_row places it.
function base_slot(units) {
    return {
        position: "", terminal_symbol: false, reverse_shift: false, fixed_level: undefined, key: "",
        action: "", readout: "", label: "", symbol: false, repeats: true,
        units: units === undefined ? 1 : units, offset: 0, hit_left: 0
    };
}

function two_digits(index) {
    return (index < 10 ? "0" : "") + index;
}

function character_slot(position, units, options) {
    var slot = base_slot(units);
    slot.position = position;
    if (options) {
        for (var name in options)
            slot[name] = options[name];
    }
    return slot;
}

function character_slots(row, first, last) {
    var out = [];
    for (var i = first; i <= last; ++i)
        out.push(character_slot(row + two_digits(i)));
    return out;
}

function terminal_slot(position, units, options) {
    var slot = character_slot(position, units, options);
    slot.terminal_symbol = true;
    return slot;
}

function action_slot(action, label, units) {
    var slot = base_slot(units);
    slot.action = action;
    slot.label = label || "";
    return slot;
}

function furniture_slot(key, units) {
    var slot = base_slot(units);
    slot.key = key;
    slot.label = furniture_label(key, "");
    slot.symbol = symbol_label(key);
    return slot;
}

function function_slots(first, last, units) {
    var out = [];
    for (var i = first; i <= last; ++i)
        out.push(furniture_slot("FK" + two_digits(i), units));
    return out;
}

function page_slot(units) {
    return action_slot(k_page_action, "", units);
}

function readout_slot(name, units) {
    var slot = base_slot(units);
    slot.readout = name;
    return slot;
}

function gap(units) {
    return { gap: true, units: units };
}

function flatten(entries) {
    var out = [];
    for (var i = 0; i < entries.length; ++i) {
        if (Array.isArray(entries[i]))
            out = out.concat(flatten(entries[i]));
        else
            out.push(entries[i]);
    }
    return out;
}

function build_row(name, entries, height_units) {
    var flat = flatten(entries);
    var slots = [];
    var offset = 0;
    for (var i = 0; i < flat.length; ++i) {
        var entry = flat[i];
        if (!entry.gap) {
            entry.offset = offset;
            entry.repeats = repeats(entry);
            slots.push(Object.freeze(entry));
        }
        offset += entry.units;
    }
    var expected = row_units(name);
    if (Math.abs(offset - expected) > k_row_tolerance)
        fail("a row of the " + name + " arrangement measures " + offset + " units, not " + expected);
    return Object.freeze({ slots: Object.freeze(slots), height_units: height_units === undefined ? 1 : height_units });
}

function readout_row(name) {
    return build_row(name, [readout_slot(k_unconfirmed_readout, row_units(name))], 1 / 3);
}

function check_page(name, page, profile) {
    if (pages(name, profile).indexOf(page) < 0)
        fail("'" + page + "' is not a page of the '" + name + "' arrangement");
}

function portrait_5_rows(page) {
    var name = "portrait_5";
    var rows = [readout_row(name),
                build_row(name, [character_slots("E", 1, 10), page_slot(1)])];
    if (page === "main") {
        var home = character_slots("C", 1, 10);
        home[0].hit_left = 0.5;
        rows.push(build_row(name, [character_slots("D", 1, 10), character_slot("E11")]));
        rows.push(build_row(name, [gap(0.5), home, gap(0.5)]));
        rows.push(build_row(name, [furniture_slot("LFSH", 1.25), character_slots("B", 1, 7), character_slot("B10"),
                                   furniture_slot("BKSP", 1.75)]));
        rows.push(build_row(name, [furniture_slot("LCTL", 1.5), character_slot("B08"), furniture_slot("LALT"),
                                   furniture_slot("SPCE", 4.75), character_slot("B09"), furniture_slot("RTRN", 1.75)]));
    } else {
        rows = rows.concat(portrait_fn_rows(name, false));
    }
    return rows;
}

// The function page's rows 3 to 6; on a localized board every character is a terminal symbol.
function portrait_fn_rows(name, localized) {
    function character(position) {
        if (localized && position === "B08")
            position = "B10";
        return localized ? terminal_slot(position) : character_slot(position);
    }
    return [
        build_row(name, [furniture_slot("ESC"), furniture_slot("INS"), furniture_slot("HOME"), furniture_slot("PGUP"),
                         function_slots(1, 5), character("D11"), character("D12")]),
        build_row(name, [furniture_slot("TAB"), furniture_slot("DELE"), furniture_slot("END"), furniture_slot("PGDN"),
                         function_slots(6, 12)]),
        build_row(name, [furniture_slot("LFSH", 1.25), character("E00"), character("E11"), furniture_slot("LEFT"),
                         furniture_slot("UP"), furniture_slot("RGHT"), character("D13"), character("C10"),
                         character("C11"), furniture_slot("BKSP", 1.75)]),
        build_row(name, [furniture_slot("LCTL", 1.5), character("B08"), furniture_slot("LALT"), character("E12"),
                         furniture_slot("DOWN"), furniture_slot("SPCE", 2.75), character("B09"),
                         furniture_slot("RTRN", 1.75)])
    ];
}

function block_positions(blocks) {
    var out = [];
    for (var b = 0; b < blocks.length; ++b) {
        for (var i = blocks[b].first; i <= blocks[b].last; ++i)
            out.push(blocks[b].row + two_digits(i));
    }
    return out;
}

function scaled_characters(entries, units) {
    var out = [];
    for (var i = 0; i < entries.length; ++i)
        out.push(character_slot(entries[i], units / entries.length));
    return out;
}

function unit_characters(entries) {
    var out = [];
    for (var i = 0; i < entries.length; ++i)
        out.push(character_slot(entries[i]));
    return out;
}

function localized_portrait_rows(page, profile, has_altgr) {
    var name = "portrait_5";
    var german = profile === "de";
    var blocks = k_typing_profiles[profile];
    if (page === "fn") {
        var digits = [];
        for (var d = 1; d <= 10; ++d)
            digits.push(terminal_slot("E" + two_digits(d)));
        return [readout_row(name), build_row(name, [digits, page_slot(1)])].concat(portrait_fn_rows(name, true));
    }

    var symbols = page === "symbols";
    var rows = [readout_row(name)];
    var page_place = german && symbols ? terminal_slot("B10", 1, { fixed_level: "shift" }) : page_slot(1);
    rows.push(build_row(name, [character_slots("E", 1, 10), page_place]));

    if (!symbols) {
        rows.push(build_row(name, scaled_characters(block_positions(blocks.upper), 11)));
        if (german) {
            rows.push(build_row(name, scaled_characters(block_positions(blocks.home), 11)));
        } else {
            var home = scaled_characters(block_positions(blocks.home), 10.5);
            home[0].hit_left = 0.5;
            rows.push(build_row(name, [gap(0.5), home]));
        }
        var lower = german ? [unit_characters(block_positions(blocks.lower)), terminal_slot("B08")]
                           : scaled_characters(block_positions(blocks.lower), 8);
        rows.push(build_row(name, [furniture_slot("LFSH", 1.25), lower, furniture_slot("BKSP", 1.75)]));
    } else if (german) {
        rows.push(build_row(name, [character_slots("D", 1, 10), character_slot("D12")]));
        rows.push(build_row(name, [character_slot("C01"), character_slot("E11"), character_slots("C", 3, 9),
                                   character_slot("E12"), character_slot("D13")]));
        rows.push(build_row(name, [furniture_slot("LFSH", 1.25), character_slots("B", 1, 7),
                                   character_slot("B08", 1, { reverse_shift: true }), furniture_slot("BKSP", 1.75)]));
    } else {
        rows.push(build_row(name, [character_slot("E00", 2.75), character_slot("E11", 2.75), character_slot("E12", 2.75),
                                   character_slot("B00", 2.75)]));
        rows.push(build_row(name, [character_slot("D11", 2.2), character_slot("D12", 2.2), character_slot("D13", 2.2),
                                   character_slot("C10", 2.2), character_slot("C11", 2.2)]));
        var symbol_lower = [];
        for (var i = 7; i <= 10; ++i)
            symbol_lower.push(character_slot("B" + two_digits(i), 2));
        rows.push(build_row(name, [furniture_slot("LFSH", 1.25), symbol_lower, furniture_slot("BKSP", 1.75)]));
    }

    var bottom = [furniture_slot("LCTL", 1.5)];
    if (!german)
        bottom.push(terminal_slot("B08"));
    bottom.push(german && symbols ? character_slot("B00") : furniture_slot("LALT"));
    if (!german && has_altgr)
        bottom.push(action_slot("altgr", "AltGr"));
    bottom.push(action_slot("symbols", symbols ? "ABC" : "?123"));
    bottom.push(furniture_slot("SPCE", !german && has_altgr ? 2.75 : 3.75));
    if (german)
        bottom.push(action_slot("altgr", "AltGr"));
    bottom.push(german && symbols ? character_slot("B09") : terminal_slot("B09"));
    bottom.push(furniture_slot("RTRN", 1.75));
    rows.push(build_row(name, bottom));

    if (german)
        rows = rows.map(attach_german_altgr_levels);
    return rows;
}

function attach_german_altgr_levels(row) {
    var changed = false;
    var slots = row.slots.map(function(slot) {
        if (slot.terminal_symbol || !k_german_altgr_levels.hasOwnProperty(slot.position))
            return slot;
        changed = true;
        var copy = {};
        for (var field in slot)
            copy[field] = slot[field];
        copy.altgr_levels = k_german_altgr_levels[slot.position];
        return Object.freeze(copy);
    });
    return changed ? Object.freeze({ slots: Object.freeze(slots), height_units: row.height_units }) : row;
}

function landscape_16_rows() {
    var name = "landscape_16";
    return [
        build_row(name, [furniture_slot("ESC", 2), function_slots(1, 12), furniture_slot("DELE"), furniture_slot("INS")]),
        build_row(name, [character_slots("E", 0, 12), furniture_slot("BKSP", 2), furniture_slot("HOME")]),
        build_row(name, [furniture_slot("TAB", 1.5), character_slots("D", 1, 12), character_slot("D13", 1.5),
                         furniture_slot("PGUP")]),
        build_row(name, [furniture_slot("LCTL", 1.75), character_slots("C", 1, 11), furniture_slot("RTRN", 2.25),
                         furniture_slot("PGDN")]),
        build_row(name, [furniture_slot("LFSH", 2.25), character_slots("B", 1, 10), gap(1.75), furniture_slot("UP"),
                         furniture_slot("END")]),
        build_row(name, [furniture_slot("LCTL", 1.5), furniture_slot("LALT", 1.5), furniture_slot("SPCE", 10),
                         furniture_slot("LEFT"), furniture_slot("DOWN"), furniture_slot("RGHT")])
    ];
}

function landscape_15_rows() {
    var name = "landscape_15";
    return [
        build_row(name, [furniture_slot("ESC"), function_slots(1, 12), furniture_slot("DELE"), furniture_slot("INS")]),
        build_row(name, [character_slots("E", 0, 12), furniture_slot("BKSP", 2)]),
        build_row(name, [furniture_slot("TAB", 1.5), character_slots("D", 1, 12), character_slot("D13", 1.5)]),
        build_row(name, [furniture_slot("LCTL", 1.75), character_slots("C", 1, 11), furniture_slot("RTRN", 2.25)]),
        build_row(name, [furniture_slot("LFSH", 2.25), character_slots("B", 1, 10), gap(0.75), furniture_slot("UP"), gap(1)]),
        build_row(name, [furniture_slot("LCTL", 1.5), furniture_slot("LALT", 1.5), furniture_slot("SPCE", 5),
                         furniture_slot("HOME"), furniture_slot("PGUP"), furniture_slot("PGDN"), furniture_slot("END"),
                         furniture_slot("LEFT"), furniture_slot("DOWN"), furniture_slot("RGHT")])
    ];
}

function landscape_14_rows() {
    var name = "landscape_14";
    return [
        build_row(name, [furniture_slot("ESC"), function_slots(1, 12), furniture_slot("DELE")]),
        build_row(name, [character_slots("E", 0, 12), furniture_slot("BKSP")]),
        build_row(name, [furniture_slot("TAB"), character_slots("D", 1, 13)]),
        build_row(name, [furniture_slot("LCTL"), character_slots("C", 1, 11), furniture_slot("RTRN", 2)]),
        build_row(name, [furniture_slot("LFSH", 1.5), character_slots("B", 1, 10), gap(0.5), furniture_slot("UP"), gap(1)]),
        build_row(name, [furniture_slot("LCTL", 1.25), furniture_slot("LALT", 1.25), furniture_slot("SPCE", 3.5),
                         furniture_slot("HOME"), furniture_slot("PGUP"), furniture_slot("PGDN"), furniture_slot("END"),
                         furniture_slot("INS"), furniture_slot("LEFT"), furniture_slot("DOWN"), furniture_slot("RGHT")])
    ];
}

function space_block(has_altgr) {
    return has_altgr ? [furniture_slot("SPCE", 7.5), action_slot("altgr", "AltGr")] : [furniture_slot("SPCE", 8.5)];
}

// The 14-unit core rows of the function arrangements, fresh slots on every call.
function core_rows(has_altgr, needs_iso_key) {
    var lower = needs_iso_key ? [furniture_slot("LFSH"), character_slots("B", 0, 10)]
                              : [furniture_slot("LFSH", 1.5), character_slots("B", 1, 10), gap(0.5)];
    return [
        [character_slots("E", 0, 12), furniture_slot("BKSP")],
        [furniture_slot("TAB"), character_slots("D", 1, 13)],
        [gap(1.25), character_slots("C", 1, 11), furniture_slot("RTRN", 1.75)],
        [lower, furniture_slot("UP"), gap(1)],
        [furniture_slot("LCTL", 1.25), furniture_slot("LALT", 1.25), space_block(has_altgr), furniture_slot("LEFT"),
         furniture_slot("DOWN"), furniture_slot("RGHT")]
    ];
}

function landscape_function_rows(name, page, has_altgr, needs_iso_key) {
    var core = core_rows(has_altgr, needs_iso_key);
    var rows = [readout_row(name)];
    if (name === "landscape_f_split") {
        var wings = [
            [[furniture_slot("ESC"), gap(1)], [furniture_slot("HOME"), furniture_slot("END")]],
            [function_slots(1, 2), [furniture_slot("DELE"), furniture_slot("PGUP")]],
            [function_slots(3, 4), [furniture_slot("INS"), furniture_slot("PGDN")]],
            [function_slots(5, 6), function_slots(9, 10)],
            [function_slots(7, 8), function_slots(11, 12)]
        ];
        for (var i = 0; i < core.length; ++i)
            rows.push(build_row(name, [wings[i][0], core[i], wings[i][1]]));
        return rows;
    }
    var lower = needs_iso_key ? [furniture_slot("LFSH"), character_slots("B", 0, 10)]
                              : [furniture_slot("LFSH", 1.75), character_slots("B", 1, 10), gap(0.25)];
    var bottom_start = [furniture_slot("LCTL", 1.25), furniture_slot("LALT", 1.25), page_slot(1), space_block(has_altgr)];
    if (page === "main") {
        rows.push(build_row(name, [furniture_slot("ESC"), core[0]]));
        rows.push(build_row(name, [core[1], furniture_slot("DELE")]));
        rows.push(build_row(name, [core[2], furniture_slot("PGUP")]));
        rows.push(build_row(name, [lower, gap(1), furniture_slot("UP"), furniture_slot("PGDN")]));
        rows.push(build_row(name, [bottom_start, furniture_slot("LEFT"), furniture_slot("DOWN"), furniture_slot("RGHT")]));
    } else {
        rows.push(build_row(name, [furniture_slot("ESC"), function_slots(1, 12), character_slot("E12"),
                                   furniture_slot("BKSP")]));
        rows.push(build_row(name, [core[1], furniture_slot("DELE")]));
        rows.push(build_row(name, [core[2], gap(1)]));
        rows.push(build_row(name, [lower, furniture_slot("INS"), furniture_slot("HOME"), furniture_slot("PGUP")]));
        rows.push(build_row(name, [bottom_start, furniture_slot("DELE"), furniture_slot("END"), furniture_slot("PGDN")]));
    }
    return rows;
}

function rows(name, page, profile, has_altgr, needs_iso_key) {
    arrangement(name);
    check_profile(profile);
    check_page(name, page, profile);
    if (name === "landscape_fn" || name === "landscape_f_split")
        return landscape_function_rows(name, page, !!has_altgr, !!needs_iso_key);
    if (name === "portrait_5")
        return profile ? localized_portrait_rows(page, profile, !!has_altgr) : portrait_5_rows(page);
    if (name === "landscape_15")
        return landscape_15_rows();
    if (name === "landscape_14")
        return landscape_14_rows();
    return landscape_16_rows();
}

function arrangement_metrics(name, width, maximum_height, profile, has_altgr, needs_iso_key) {
    var units = row_units(name);
    var pitch = width / units;
    var spacing = default_key_spacing(pitch);
    var margin = default_content_margin(pitch);
    var scale = height_scale(name);
    var unit = Math.max(0, (width - 2 * margin + spacing) / units);
    var maximum_key_height = k_default_key_maximum_height;
    var smallest_key_units = Infinity;
    var smallest_row_height = Infinity;
    var list = pages(name, profile);
    for (var p = 0; p < list.length; ++p) {
        var page_rows = rows(name, list[p], profile, has_altgr, needs_iso_key);
        var height_units = 0;
        for (var r = 0; r < page_rows.length; ++r) {
            var row = page_rows[r];
            height_units += row.height_units;
            var key_row = false;
            for (var s = 0; s < row.slots.length; ++s) {
                if (row.slots[s].readout)
                    continue;
                key_row = true;
                smallest_key_units = Math.min(smallest_key_units, row.slots[s].units);
            }
            if (key_row)
                smallest_row_height = Math.min(smallest_row_height, row.height_units);
        }
        var furniture_height = (2 * margin + (page_rows.length - 1) * spacing) * scale;
        maximum_key_height = Math.min(maximum_key_height,
                                      Math.max(0, (maximum_height - furniture_height) / (height_units * scale)));
    }
    return {
        key_width: Math.max(0, smallest_key_units * unit - spacing),
        key_height: smallest_row_height * Math.min(unit * key_aspect(name), maximum_key_height) * scale,
        key_maximum_height: maximum_key_height
    };
}
