.pragma library

// The two title lines of a terminal: a name the person gave wins over the agent's title, which
// wins over the terminal's own; the next one down is the second line.
function resolve(default_title, agent_title, user_title, native_title) {
    const text = value => value === undefined || value === null ? "" : String(value)
    const candidates = [text(user_title).trim(), text(agent_title), text(native_title)]
        .filter(candidate => candidate.trim() !== "")
    return {
        primary: candidates.length > 0 ? candidates[0] : text(default_title),
        secondary: candidates.length > 1 ? candidates[1] : ""
    }
}
