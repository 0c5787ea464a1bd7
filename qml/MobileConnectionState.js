.pragma library

// Copy for a section that has nothing to show, by the mirror's connection state. Presentation
// only: it says nothing about which states the transport can reach.

function _welcome_steps() {
    return [
        "Tap the \u22ee button in the top-right and select Pair desktop. This opens the pairing scanner.",
        "On your desktop, open Pair companion and select Local or Relay. If you select Local, choose the network matching the companion\u2019s advice.",
        "When Corvantic shows the QR code, point this device\u2019s camera at it."
    ]
}

function _kind(connection_state) {
    const state = connection_state === undefined || connection_state === null ? "" : String(connection_state)
    switch (state) {
    case "connecting":
    case "searching":
    case "offline":
    case "revoked":
    case "superseded":
        return state
    case "online":
        return "online_empty"
    default:
        return "unpaired"
    }
}

function _text(value) {
    return value === undefined || value === null ? "" : String(value)
}

function empty_state(connection_state, copy) {
    const page = copy !== undefined && copy !== null ? copy : ({})
    const kind = _kind(connection_state)
    const content_name = _text(page.content_name) !== "" ? _text(page.content_name) : "content"
    switch (kind) {
    case "connecting":
    case "offline":
        // Retry attempts belong in the connection header; an empty section stays still.
        return { kind: kind, title: "Not connected", detail: "" }
    case "searching":
        return { kind: kind, title: "Looking for your desktop",
            detail: "Searching for your paired Corvantic desktop." }
    case "revoked":
        return { kind: kind, title: "Pairing revoked",
            detail: "Pair this companion again to view " + content_name + "." }
    case "superseded":
        return { kind: kind, title: "Connection replaced",
            detail: "Reconnect this companion to view " + content_name + "." }
    case "online_empty":
        return { kind: kind, title: _text(page.online_title), detail: _text(page.online_detail) }
    default:
        return { kind: "unpaired", title: "Welcome to Corvantic Companion",
            detail: "Connect this app to Corvantic on your desktop to view repositories, sessions, terminal activity, and usage.",
            welcome_steps: _welcome_steps() }
    }
}
