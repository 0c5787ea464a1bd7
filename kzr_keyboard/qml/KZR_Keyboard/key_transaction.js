.pragma library
.import "key_resolution.js" as Resolution
.import "hangul_composition.js" as Hangul

// One press resolved against an isolated copy of the resolver's state. Nothing a host can see
// changes until the candidate is admitted and adopted, so a refused key leaves modifiers armed and
// compositions open exactly as they were.

function fail(message) {
    throw new Error("kzr_keyboard: " + message);
}

function initial_state() {
    return { shift_armed: false, ctrl_armed: false, alt_armed: false, altgr_armed: false, pending: [],
             hangul: Hangul.initial_state() };
}

function Work(context, state) {
    this.context = context;
    this.state = {
        shift_armed: !!state.shift_armed, ctrl_armed: !!state.ctrl_armed, alt_armed: !!state.alt_armed,
        altgr_armed: !!state.altgr_armed, pending: (state.pending || []).slice(),
        hangul: state.hangul || Hangul.initial_state()
    };
    this.composition_prefix = "";
}

Work.prototype.dead_keys = function() {
    return this.context.layout.dead_keys || {};
};

Work.prototype.flush_pending = function() {
    this.composition_prefix += Resolution.sequence_characters(this.dead_keys(), this.state.pending);
    this.composition_prefix += Hangul.flush(this.state.hangul).commit;
    this.state.pending = [];
    this.state.hangul = Hangul.initial_state();
};

Work.prototype.armed = function() {
    return { shift: this.state.shift_armed, ctrl: this.state.ctrl_armed, alt: this.state.alt_armed,
             altgr: this.state.altgr_armed };
};

Work.prototype.toggle = function(modifier) {
    var name = modifier + "_armed";
    this.state[name] = !this.state[name];
};

Work.prototype.consume_modifiers = function() {
    this.state.shift_armed = false;
    this.state.ctrl_armed = false;
    this.state.alt_armed = false;
    this.state.altgr_armed = false;
};

Work.prototype.make_result = function(fields, modifiers) {
    return {
        composition_prefix: this.composition_prefix,
        kind: fields.kind,
        text: fields.text || "",
        position: fields.position || "",
        identity: fields.identity || "",
        keysym: fields.keysym || "",
        modifiers: { shift: !!modifiers.shift, ctrl: !!modifiers.ctrl, alt: !!modifiers.alt },
        pending: this.state.pending.map(function(token) {
            return Resolution.token_characters(this.dead_keys(), token);
        }, this),
        reason: fields.reason || ""
    };
};

Work.prototype.compose = function(token) {
    var step = Resolution.resolve_token(this.context.compose_index, this.dead_keys(), this.state.pending, token);
    this.composition_prefix += step.composition_prefix;
    this.state.pending = step.pending;
    return step;
};

Work.prototype.resolve_position = function(position, terminal_symbol, native_level, projection) {
    var context = this.context;
    var key = Resolution.projected_key(context.layout, context.identities, position, terminal_symbol, projection);
    if (key === undefined)
        fail("'" + position + "' is not a character position");
    var modifiers = this.armed();
    var identities = context.identities[position];
    var identity = modifiers.shift ? identities.shift : identities.base;
    var level = native_level;
    if (!level) {
        if (modifiers.altgr && !terminal_symbol && Resolution.has_altgr_level(key))
            level = modifiers.shift ? "shift_altgr" : "altgr";
        else
            level = Resolution.level(modifiers.shift);
    }
    var symbol = key[level] || null;

    if (modifiers.ctrl) {
        if (symbol && symbol.text !== undefined && symbol.text.length === 1 && symbol.text.charCodeAt(0) <= 0x7F)
            identity = symbol.text;
        this.flush_pending();
        this.consume_modifiers();
        if (!Resolution.has_control_code(identity))
            return this.make_result({ kind: "none", reason: "no_control_code", position: position, identity: identity },
                                    modifiers);
        return this.make_result({ kind: "chord", position: position, identity: identity }, modifiers);
    }

    var korean = context.composer === "hangul";
    if (korean && modifiers.alt) {
        this.flush_pending();
        this.consume_modifiers();
        return this.make_result({ kind: "text", text: identity, position: position, identity: identity }, modifiers);
    }

    if (!symbol) {
        this.flush_pending();
        this.consume_modifiers();
        return this.make_result({ kind: "none", reason: "no_symbol", position: position, identity: identity }, modifiers);
    }

    if (korean) {
        var step = terminal_symbol || symbol.text === undefined ? Hangul.flush(this.state.hangul)
                                                                : Hangul.step(this.state.hangul, symbol.text);
        this.state.hangul = step.state;
        if (!terminal_symbol && step.handled) {
            this.consume_modifiers();
            return this.make_result({ kind: step.preedit.length > 0 ? "pending" : "text", text: step.commit,
                                      position: position, identity: identity }, modifiers);
        }
        this.composition_prefix += step.commit;
    }

    var composed = this.compose(symbol);
    this.consume_modifiers();
    return this.make_result({ kind: composed.pending.length > 0 ? "pending" : "text", text: composed.text,
                              position: position, identity: identity }, modifiers);
};

Work.prototype.press_key = function(key) {
    var keysym = this.context.furniture.hasOwnProperty(key) ? this.context.furniture[key] : undefined;
    if (keysym === undefined)
        fail("'" + key + "' is not a furniture key");
    var modifier = Resolution.modifier_for_keysym(keysym);
    if (modifier) {
        this.toggle(modifier);
        return this.make_result({ kind: "modifier", keysym: keysym }, this.armed());
    }
    var modifiers = this.armed();
    var nothing_armed = !modifiers.shift && !modifiers.ctrl && !modifiers.alt && !modifiers.altgr;
    if (keysym === "BackSpace" && nothing_armed && this.context.composer === "hangul") {
        var erased = Hangul.backspace(this.state.hangul);
        if (erased.handled) {
            this.state.hangul = erased.state;
            return this.make_result({ kind: "pending", keysym: keysym }, modifiers);
        }
    }
    var character = Resolution.character_for_keysym(keysym);
    if (character && !modifiers.ctrl) {
        this.composition_prefix += Hangul.flush(this.state.hangul).commit;
        this.state.hangul = Hangul.initial_state();
        var composed = this.compose({ text: character });
        this.consume_modifiers();
        return this.make_result({ kind: composed.pending.length > 0 ? "pending" : "text", text: composed.text,
                                  keysym: keysym }, modifiers);
    }
    this.flush_pending();
    this.consume_modifiers();
    return this.make_result({ kind: "key", keysym: keysym }, modifiers);
};

function prepare(context, state, operation, value, projection) {
    var work = new Work(context, state);
    var result;
    if (operation === "position") {
        result = work.resolve_position(value, false, undefined, projection);
    } else if (operation === "terminal") {
        result = work.resolve_position(value, true, undefined, projection);
    } else if (operation === "german_sharp_s") {
        if (context.layout.id !== "de")
            fail("the sharp-S alternate requires the German layout");
        result = work.state.shift_armed ? work.resolve_position("C02", false, "shift_altgr", null)
                                        : work.resolve_position("E11", false, "base", null);
    } else if (operation === "key") {
        result = work.press_key(value);
    } else if (operation === "altgr") {
        if (!context.has_altgr)
            fail("the active layout has no AltGr level");
        work.toggle("altgr");
        result = work.make_result({ kind: "modifier", keysym: "ISO_Level3_Shift" }, work.armed());
    } else if (operation === "flush") {
        work.flush_pending();
        var text = work.composition_prefix;
        work.composition_prefix = "";
        work.consume_modifiers();
        result = work.make_result({ kind: text.length > 0 ? "text" : "none", text: text }, {});
    } else {
        fail("unknown transaction operation '" + operation + "'");
    }
    return {
        result: result,
        state: { shift_armed: work.state.shift_armed, ctrl_armed: work.state.ctrl_armed,
                 alt_armed: work.state.alt_armed, altgr_armed: work.state.altgr_armed,
                 pending: work.state.pending, hangul: work.state.hangul },
        preedit: Hangul.preedit(work.state.hangul)
    };
}
