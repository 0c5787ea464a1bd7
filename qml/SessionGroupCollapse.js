.pragma library

// Which session groups fold, and the folding map (group → collapsed) every session list keeps
// through the application controller. The controller comes in as an argument: a script library
// cannot see the page's context properties.

function collapsible(group) {
    return group === "resumable" || group === "non_resumable"
}

// A group missing from the map takes its default: the foldable groups start folded.
function expanded(collapsed_groups, group) {
    const stored = collapsed_groups !== null && collapsed_groups !== undefined
        ? collapsed_groups[group] : undefined
    if (stored === undefined)
        return !collapsible(group)
    return !stored
}

function toggled(collapsed_groups, group) {
    const next = {}
    if (collapsed_groups !== null && collapsed_groups !== undefined) {
        for (const key in collapsed_groups)
            next[key] = collapsed_groups[key]
    }
    next[group] = expanded(collapsed_groups, group)
    return next
}

function load(application, scope) {
    if (application === null || application === undefined
            || typeof application.session_group_collapse_state !== "function")
        return {}
    return application.session_group_collapse_state(scope)
}

function save(application, scope, collapsed_groups) {
    if (application === null || application === undefined
            || typeof application.set_session_group_collapse_state !== "function")
        return
    application.set_session_group_collapse_state(scope, collapsed_groups)
}
