.pragma library
.import "SessionStatusPresentation.js" as SessionStatusPresentation

// What a session's status is and how it is worded. Every surface that shows a status reads one
// result of compose_status, so no surface can say what another does not: a class (glyph, colour,
// notice rank), a label (one word), a detail (the full sentence), the evidence behind it and a
// fingerprint that moves exactly when the notice does.

const _ended_lifecycles = ["closed", "failed", "cancelled", "interrupted"]
const _ended_processes = ["exited_success", "exited_failed", "exited_cancelled"]
const _fact_defaults = {
    phase: "unknown",
    phase_evidence: "none",
    attention: "none",
    attention_evidence: "none",
    attention_kind_evidence: "none",
    last_turn_outcome: "none",
    outcome_evidence: "none",
    capability_mode: "terminal_only"
}

function _text(value) {
    return value === undefined || value === null ? "" : String(value)
}

function _snapshot_value(snapshot, name, fallback) {
    const value = snapshot ? snapshot[name] : undefined
    return value === undefined || value === null ? fallback : String(value)
}

function _snapshot_fact(snapshot, name) {
    return _snapshot_value(snapshot, name,
        Object.prototype.hasOwnProperty.call(_fact_defaults, name) ? _fact_defaults[name] : "")
}

// A fact of the context, with the default its kind of fact takes.
function _fact(context, name) {
    const fallback = Object.prototype.hasOwnProperty.call(_fact_defaults, name) ? _fact_defaults[name] : ""
    if (!context || typeof context.semantic_value !== "function")
        return fallback
    return context.semantic_value(name, fallback)
}

function process_is_live(snapshot) {
    const process = snapshot ? snapshot.process : undefined
    return process === "starting" || process === "alive"
}

function session_is_live(snapshot) {
    return process_is_live(snapshot) && snapshot.lifecycle_ended !== true
}

function session_has_ended(snapshot) {
    if (!snapshot)
        return false
    return _ended_lifecycles.indexOf(snapshot.lifecycle) >= 0
        || _ended_processes.indexOf(snapshot.process) >= 0
        || !!snapshot.start_failed || !!snapshot.terminal_crashed
}

function unknown_quiet_applies(snapshot) {
    return process_is_live(snapshot)
        && _snapshot_value(snapshot, "output_liveness", "") === "quiet"
        && _snapshot_fact(snapshot, "phase") === "unknown"
        && ["phase_evidence", "attention", "attention_evidence", "last_turn_outcome", "outcome_evidence"]
            .every(name => _snapshot_fact(snapshot, name) === "none")
}

function status_label(kind) {
    return SessionStatusPresentation.status_label(kind)
}

function status_label_is_failure(label) {
    return label === "Failed" || label === "Error"
}

function with_evidence(text, evidence) {
    return evidence === "inferred" ? text + " (inferred)" : text
}

function reported_text(value) {
    return terminal_status_presentation(_text(value)).plain
}

function unavailable_process_status() {
    return { kind: "unavailable", detail: "Corvantic has no process report for this Session right now." }
}

function lifecycle_status_kind(lifecycle) {
    switch (lifecycle) {
    case "interrupted":
        return "session_interrupted"
    case "closed":
        return "session_closed"
    case "cancelled":
        return "session_cancelled"
    case "failed":
        return "session_failed"
    default:
        return ""
    }
}

function semantic_availability_is_unknown(context) {
    return _fact(context, "phase") === "unknown"
        && ["phase_evidence", "attention", "attention_evidence", "last_turn_outcome", "outcome_evidence"]
            .every(name => _fact(context, name) === "none")
}

function unknown_quiet_notice_applies(context) {
    return context.lifecycle_process_is_live === true && context.terminal_activity_state === "quiet"
        && semantic_availability_is_unknown(context)
}

function lifecycle_label_applies(context) {
    return typeof context.session_metadata_available === "function" && context.session_metadata_available() === true
        && context.lifecycle_process_is_live === true
        && _fact(context, "capability_mode") !== "terminal_only"
}

function compose_turn_outcome_detail(context) {
    switch (_fact(context, "last_turn_outcome")) {
    case "failed":
        return with_evidence("The last turn failed", _fact(context, "outcome_evidence"))
    case "interrupted":
        return with_evidence("The last turn was interrupted", _fact(context, "outcome_evidence"))
    default:
        return ""
    }
}

function compose_since_outcome_clause(context) {
    switch (_fact(context, "phase")) {
    case "awaiting_input":
        return with_evidence("; the agent is ready for input", _fact(context, "phase_evidence"))
    case "working":
        return with_evidence("; the agent is working again", _fact(context, "phase_evidence"))
    default:
        return ""
    }
}

function readiness_is_idle(readiness) {
    return !!readiness && readiness.version === 1 && readiness.eligible === true
        && readiness.attended === true && _text(readiness.result_token) !== ""
}

function status_result(notice_class, kind, detail, evidence, facts) {
    const label = _text(status_label(kind))
    const shown = detail === label ? "" : _text(detail)
    return {
        class: notice_class,
        label: label,
        detail: shown,
        evidence: evidence,
        fingerprint: JSON.stringify([notice_class, label, shown, evidence, facts])
    }
}

function attended_result_status(context) {
    const token = context.readiness ? context.readiness.result_token : undefined
    return status_result("idle", "idle", "Idle", "none", [_fact(context, "process_revision"), token])
}

function compose_semantic_status(context) {
    if (_fact(context, "attention") === "permission_required")
        return { kind: "permission_required",
            detail: with_evidence("The agent needs your attention", _fact(context, "attention_evidence")) }
    const phase = _fact(context, "phase")
    if (phase === "awaiting_input") {
        const outcome = _fact(context, "last_turn_outcome")
        if (outcome === "failed" || outcome === "interrupted")
            return { kind: outcome === "failed" ? "turn_failed" : "turn_interrupted",
                detail: compose_turn_outcome_detail(context) + compose_since_outcome_clause(context) }
        if (readiness_is_idle(context.readiness))
            return { kind: "idle", detail: "Idle" }
        return { kind: "ready_for_input", detail: with_evidence("Ready for input", _fact(context, "phase_evidence")) }
    }
    if (phase === "working")
        return { kind: "working", detail: with_evidence("Working", _fact(context, "phase_evidence")) }
    return { kind: "semantic_unknown", detail: "The provider can report status but has not yet." }
}

function _process_status(context) {
    return context.process_status ? context.process_status : unavailable_process_status()
}

function compose_failure_report(context) {
    const last_error = reported_text(context.session_last_error)
    if (last_error !== "")
        return last_error
    if (context.terminal_process_event_received === true)
        return reported_text(_process_status(context).detail)
    return reported_text(_fact(context, "diagnostic"))
}

function compose_process_status(context) {
    const lifecycle_kind = lifecycle_status_kind(_fact(context, "lifecycle"))
    const status = _process_status(context)
    const reported = { kind: status.kind, detail: reported_text(status.detail) }
    const authoritative = context.manager_process_is_authoritative === true
    const event_received = context.terminal_process_event_received === true
    const fact = context.terminal_process_fact
    if (lifecycle_kind === "session_interrupted")
        return { kind: lifecycle_kind, detail: "" }
    if (context.ordinary_child_exit === true
        && (lifecycle_kind === "session_closed" || lifecycle_kind === "session_failed"))
        return { kind: "process_exited", detail: reported.detail }
    if (lifecycle_kind === "session_failed") {
        const report = compose_failure_report(context)
        return { kind: "session_failed", detail: "The Session failed." + (report !== "" ? "\n" + report : "") }
    }
    if (lifecycle_kind !== "")
        return { kind: lifecycle_kind, detail: "" }
    if (context.process_status_unavailable === true)
        return unavailable_process_status()
    if (context.status_is_error === true) {
        if (!authoritative)
            return reported
        if (event_received && reported_text(context.session_last_error) === "")
            return reported
        const report = compose_failure_report(context)
        return { kind: "process_failed", detail: report !== "" ? report : "Terminal process failed." }
    }
    if (authoritative && (fact === "exited_success" || fact === "exited_cancelled")) {
        if (event_received)
            return reported
        return { kind: fact === "exited_cancelled" ? "process_stopped" : "process_exited", detail: "" }
    }
    if (lifecycle_label_applies(context))
        return compose_semantic_status(context)
    return reported
}

function compose_status(context) {
    const live = context.lifecycle_process_is_live === true
    const activity = context.terminal_activity_state
    const authoritative = context.manager_process_is_authoritative === true
    const fact = context.terminal_process_fact
    const process_facts = [fact, _fact(context, "process_revision")]
    const outcome_detail = live ? compose_turn_outcome_detail(context) : ""
    const since_clause = compose_since_outcome_clause(context)
    const finished = authoritative ? (fact === "exited_success" || context.ordinary_child_exit === true)
        : activity === "finished"
    const idle = readiness_is_idle(context.readiness)
    const with_outcome = result => {
        if (outcome_detail !== "")
            result.detail = result.detail + "\n" + outcome_detail + since_clause
        return result
    }
    const after_process = extra => process_facts.concat(extra)
    const attention = _fact(context, "attention")
    const phase = _fact(context, "phase")
    const semantic_unknown = semantic_availability_is_unknown(context)

    if (live && context.root_lifecycle_degraded === true) {
        const semantic = compose_semantic_status(context)
        const detail = "Agent status is unavailable (observation lost)."
            + (semantic.kind !== "semantic_unknown" ? " Last reported: " + semantic.detail + "." : "")
        const result = status_result("status_unavailable", "unavailable", detail, "none",
            after_process([_fact(context, "capability_revision")]))
        return semantic.kind === "turn_failed" || semantic.kind === "turn_interrupted" ? result : with_outcome(result)
    }
    const attention_kind = _fact(context, "attention_kind")
    if (live && attention_kind !== "" && !(_fact(context, "untyped_attention_pending") === "true"
        && attention === "permission_required" && attention_kind !== "permission")) {
        if (attention_kind === "conversational_hint" && idle)
            return attended_result_status(context)
        const evidence = attention_kind === "conversational_hint" ? "inferred" : _fact(context, "attention_kind_evidence")
        const detail = attention_kind === "permission" ? with_evidence("Permission required", evidence)
            : attention_kind === "interactive_question" ? with_evidence("A question is awaiting your answer", evidence)
            : "May be waiting for your reply (inferred from the conversation)"
        return with_outcome(status_result(attention_kind, attention_kind, detail, evidence,
            after_process([attention_kind, _fact(context, "attention_revision")])))
    }
    if (live && attention === "permission_required") {
        const evidence = _fact(context, "attention_evidence")
        return with_outcome(status_result("permission_required", "permission_required",
            with_evidence("The agent needs your attention", evidence), evidence,
            after_process([_fact(context, "attention_revision")])))
    }
    if (outcome_detail !== "") {
        const outcome = _fact(context, "last_turn_outcome")
        const result = status_result(outcome, outcome === "failed" ? "turn_failed" : "turn_interrupted",
            outcome_detail, _fact(context, "outcome_evidence"), after_process([_fact(context, "outcome_revision")]))
        result.detail = result.detail + since_clause
        return result
    }
    const quiet_facts = [activity, _fact(context, "phase_revision"), _fact(context, "attention_revision"),
        _fact(context, "outcome_revision")]
    if (live && phase === "awaiting_input") {
        if (idle)
            return attended_result_status(context)
        const evidence = _fact(context, "phase_evidence")
        return status_result("ready_for_input", "ready_for_input", with_evidence("Ready for input", evidence),
            evidence, after_process([_fact(context, "phase_revision")]))
    }
    if (unknown_quiet_notice_applies(context))
        return status_result("unknown_quiet", "quiet", "No recent terminal output.", "none", after_process(quiet_facts))
    if (live && phase === "working") {
        const evidence = _fact(context, "phase_evidence")
        return status_result("working", "working", with_evidence("Working", evidence), evidence,
            after_process([_fact(context, "phase_revision")]))
    }
    if (live && semantic_unknown && (activity === "active" || activity === "starting")) {
        if (activity === "active")
            return status_result("live_output", "output", "", "none", after_process(quiet_facts))
        const starting = compose_process_status(context)
        return status_result("live_output", starting.kind, starting.detail, "none", after_process(quiet_facts))
    }
    const process = compose_process_status(context)
    if (authoritative && fact === "exited_cancelled")
        return status_result("interrupted", process.kind, process.detail, "confirmed", process_facts)
    if (context.process_status_unavailable === true && (context.status_is_error === true || finished))
        return status_result("status_unavailable", process.kind, process.detail, "none", process_facts)
    if (context.status_is_error === true)
        return status_result("terminal_error", process.kind, process.detail, "confirmed", authoritative
            ? process_facts
            : [activity, context.start_failed, context.terminal_crashed, context.worker_end_cause,
                context.startup_error_text, context.session_last_error])
    if (finished)
        return status_result("finished", process.kind, process.detail, "confirmed",
            authoritative ? process_facts : [activity])
    return status_result("none", process.kind, process.detail, "none", [])
}

function owner_process_status(process) {
    if (process === "starting")
        return { kind: "starting", detail: "" }
    if (process === "alive")
        return { kind: "running", detail: "" }
    return unavailable_process_status()
}

const _implied_processes = {
    closed: "exited_success",
    failed: "exited_failed",
    cancelled: "exited_cancelled",
    interrupted: "exited_cancelled"
}

// The status of a session that no terminal presents, from the owner's snapshot alone.
function owner_terminal_notice(snapshot) {
    const facts = snapshot ? snapshot : ({})
    const lifecycle = _snapshot_value(facts, "lifecycle", "")
    const process = facts.process !== undefined && facts.process !== null ? String(facts.process)
        : Object.prototype.hasOwnProperty.call(_implied_processes, lifecycle) ? _implied_processes[lifecycle] : ""
    const event = facts.terminal_process_event ? facts.terminal_process_event : ({})
    const ordinary_exit = event.kind === "terminal_process_exited" && event.reason_text === "exited"
    const is_error = process === "exited_failed" && !ordinary_exit
    const live = process === "alive" || process === "starting"
    const has_event = _text(event.kind) !== ""
    const profile = facts.capability_profile ? facts.capability_profile : ({})
    const degraded = ["root_turn_start", "root_turn_completion", "confirmed_phase_status", "attention",
        "paired_attention"].some(name => profile[name] === "degraded")
    const output_liveness = facts.output_liveness
    return compose_status({
        terminal_process_fact: process,
        lifecycle_process_is_live: live,
        manager_process_is_authoritative: process !== "",
        terminal_activity_state: output_liveness !== undefined && output_liveness !== null
            ? String(output_liveness) : live ? "starting" : "",
        root_lifecycle_degraded: degraded,
        status_is_error: is_error,
        ordinary_child_exit: ordinary_exit,
        readiness: facts.readiness,
        process_status_unavailable: false,
        terminal_process_event_received: has_event,
        session_last_error: facts.session_last_error,
        process_status: has_event ? terminal_process_status(event.kind, event, is_error ? "error" : "finished")
            : owner_process_status(process),
        semantic_value: (name, fallback) => _snapshot_value(facts, name, fallback),
        session_metadata_available: () => _snapshot_value(facts, "session_id", "") !== ""
    })
}

const _structured_states = {
    pending: ["working", "starting"],
    reserved: ["working", "starting"],
    resolving: ["working", "starting"],
    running: ["working", "working"],
    completed: ["finished", "structured_completed"],
    closed: ["finished", "session_closed"],
    failed: ["failed", "session_failed"],
    interrupted: ["interrupted", "session_interrupted"],
    cancelled: ["interrupted", "session_cancelled"]
}

// A structured session reports its state directly; its status needs no composing.
function structured_status(state, error) {
    const state_text = _text(state)
    const entry = Object.prototype.hasOwnProperty.call(_structured_states, state_text)
        ? _structured_states[state_text] : ["none", "unavailable"]
    const label = _text(status_label(entry[1]))
    // "Finished" claims only that the stream ended with a complete result and no error.
    if (state_text === "completed")
        return { class: entry[0], label: label, detail: "" }
    const words = state_text.replace(/_/g, " ")
    const shown_state = words === "" ? label : words.charAt(0).toUpperCase() + words.slice(1)
    const error_text = _text(error)
    const detail = error_text !== "" ? shown_state + ": " + error_text : shown_state
    return { class: entry[0], label: label, detail: detail === label ? "" : detail }
}

// What the worker reported when the process ended.
function terminal_process_status(kind, payload, state) {
    const facts = payload ? payload : ({})
    const reason = _text(facts.reason_text)
    if (kind === "terminal_process_start_failed" || reason === "failed_to_start") {
        const message = facts.backend_error_message
        return { kind: "start_failed", detail: typeof message === "string" && message !== ""
            ? "Terminal process failed to start: " + message : "Terminal process failed to start." }
    }
    if (reason.startsWith("worker_") && typeof facts.report === "string" && facts.report !== "")
        return { kind: "process_stopped", detail: facts.report }
    const exit_code = facts.exit_code !== undefined ? Number(facts.exit_code) : 0
    if (reason === "exited")
        return { kind: "process_exited",
            detail: exit_code === 0 ? "" : "Terminal process exited with code " + exit_code + "." }
    if (reason === "interrupted")
        return { kind: "process_interrupted", detail: "" }
    if (reason === "terminated" && state !== "finished")
        return { kind: "process_terminated", detail: "Terminal process terminated." }
    return { kind: "process_stopped", detail: "" }
}

const _scan_limit = 4096
// 1024 units less the opening and closing span tags.
const _encoded_limit = 1024 - "<span>".length - "</span>".length

function _is_high(unit) {
    return unit >= 0xd800 && unit <= 0xdbff
}

function _is_low(unit) {
    return unit >= 0xdc00 && unit <= 0xdfff
}

function _escaped(character) {
    switch (character) {
    case "&":
        return "&amp;"
    case "<":
        return "&lt;"
    case ">":
        return "&gt;"
    case "\"":
        return "&quot;"
    default:
        return character
    }
}

// Backend text made safe to show: only strings, bounded, control units and lone surrogates
// replaced, white space collapsed, and an escaped form for rich-text labels.
function terminal_status_presentation(value) {
    const empty = { plain: "", display: "" }
    if (typeof value !== "string" || value.length === 0)
        return empty
    let end = Math.min(value.length, _scan_limit)
    let truncated = value.length > _scan_limit
    if (truncated && _is_high(value.charCodeAt(end - 1)) && _is_low(value.charCodeAt(end)))
        end -= 1
    let normalised = ""
    for (let i = 0; i < end; ++i) {
        const unit = value.charCodeAt(i)
        if (_is_high(unit)) {
            if (i + 1 < end && _is_low(value.charCodeAt(i + 1))) {
                normalised += value.substring(i, i + 2)
                ++i
            } else {
                normalised += "\ufffd"
            }
        } else if (_is_low(unit)) {
            normalised += "\ufffd"
        } else if (unit < 0x20 || unit === 0x7f) {
            normalised += " "
        } else {
            normalised += value.charAt(i)
        }
    }
    const text = normalised.replace(/\s+/g, " ").replace(/^ /, "").replace(/ $/, "")
    if (text.length === 0)
        return empty
    const plain = []
    const encoded = []
    let encoded_length = 0
    for (let i = 0; i < text.length; ++i) {
        const pair = _is_high(text.charCodeAt(i)) && i + 1 < text.length && _is_low(text.charCodeAt(i + 1))
        const character = pair ? text.substring(i, i + 2) : text.charAt(i)
        const escaped = _escaped(character)
        if (encoded_length + escaped.length > _encoded_limit) {
            truncated = true
            break
        }
        plain.push(character)
        encoded.push(escaped)
        encoded_length += escaped.length
        if (pair)
            ++i
    }
    if (truncated) {
        while (encoded.length > 0 && encoded_length + 1 > _encoded_limit) {
            plain.pop()
            encoded_length -= encoded.pop().length
        }
        plain.push("\u2026")
        encoded.push("\u2026")
    }
    return { plain: plain.join(""), display: "<span>" + encoded.join("") + "</span>" }
}
