.pragma library
.import "qrc:/qml/kzr_session_card_presentation/SessionNoticePresentation.js" as SessionNoticePresentation

// One word per status kind, keyed by the fact behind it, so every surface names the same fact
// with the same word; what a word leaves out goes into the status's detail.
const status_labels = {
    // what the provider reports about its agent
    permission: "Needs you",
    interactive_question: "Needs you",
    permission_required: "Needs you",
    conversational_hint: "Needs you",
    ready_for_input: "Ready",
    idle: "Idle",
    working: "Working",
    semantic_unknown: "Unknown",
    // what the terminal's output alone shows: it names no agent phase
    output: "",
    quiet: "Quiet",
    // the last turn of a live session
    turn_failed: "Failed",
    turn_interrupted: "Interrupted",
    // how the owner ended the session
    session_interrupted: "Interrupted",
    session_closed: "Closed",
    session_cancelled: "Cancelled",
    session_failed: "Failed",
    // what the terminal's process and worker last reported
    preparing: "Preparing",
    starting: "Starting",
    running: "Running",
    unavailable: "Unavailable",
    attach_conflict: "Error",
    start_failed: "Error",
    ended_before_ready: "Error",
    worker_crashed: "Error",
    process_failed: "Error",
    process_terminated: "Error",
    worker_stopped: "Stopped",
    process_stopped: "Stopped",
    process_interrupted: "Interrupted",
    process_exited: "Exited",
    // a structured session whose provider reported a complete result
    structured_completed: "Finished"
}

function status_label(kind) {
    return Object.prototype.hasOwnProperty.call(status_labels, kind) ? status_labels[kind] : undefined
}

function palette() {
    return SessionNoticePresentation.palette()
}

function notice_color(notice_class, colors) {
    return SessionNoticePresentation.notice_color(notice_class, colors)
}

function notice_indicator(notice_class, colors) {
    return SessionNoticePresentation.notice_indicator(notice_class, colors)
}
