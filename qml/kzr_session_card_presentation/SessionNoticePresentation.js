.pragma library

// The colours of a session's notice, chosen by the class of its composed status.

function palette() {
    return {
        working: "#2478ff",
        ready: "#c026d3",
        attention: "#f5e1bc",
        permission: "#ff974d",
        error: "#af545c",
        interrupted: "#7c5f44",
        neutral: "#858585"
    }
}

function _palette_key(notice_class) {
    switch (notice_class) {
    case "working":
    case "live_output":
        return "working"
    case "ready_for_input":
        return "ready"
    case "idle":
    case "unknown_quiet":
    case "status_unavailable":
        return "attention"
    case "permission":
    case "permission_required":
    case "interactive_question":
    case "conversational_hint":
        return "permission"
    case "failed":
    case "terminal_error":
        return "error"
    case "interrupted":
        return "interrupted"
    default:
        return "neutral"
    }
}

function notice_color(notice_class, colors) {
    const chosen = colors ? colors : palette()
    return chosen[_palette_key(notice_class)]
}

function notice_indicator(notice_class, colors) {
    return {
        color: notice_color(notice_class, colors),
        visible: notice_class !== "none",
        opacity: notice_class === "finished" ? 0.48 : 1
    }
}
