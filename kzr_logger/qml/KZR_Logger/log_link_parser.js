.pragma library

// Finds the first link of a log message (web URL, file URL, Windows or POSIX path) and the href
// that opens it. Positions and character tests are on UTF-16 code units.

function find_first_link(message) {
    return _find_first_link(message)
}

function _find_first_link(message) {
    if (message === undefined || message === null || message === "")
        return null
    message = String(message)
    var best = null
    function consider(candidate) {
        if (!candidate || !candidate.raw)
            return
        var raw = candidate.raw
        if (candidate.type === "http" || candidate.type === "fileUrl")
            raw = _strip_trailing_characters(raw, false)
        if (raw === "")
            return
        var href
        try {
            if (candidate.type === "http")
                href = raw
            else if (candidate.type === "fileUrl")
                href = _normalize_file_url(raw)
            else if (candidate.type === "winPath")
                href = _windows_path_to_href(raw)
            else
                href = "file://" + _encode_path_segments(raw)
        } catch (error) {
            // A lone surrogate cannot be percent-encoded: such a candidate is no link.
            return
        }
        if (best === null || candidate.index < best.index)
            best = { index: candidate.index, raw: raw, href: href, type: candidate.type }
    }

    var url_expression = /(https?:\/\/[^\s<>"']+|file:\/\/[^\s<>"']+)/gi
    var match = url_expression.exec(message)
    if (match) {
        var type = match[0].toLowerCase().indexOf("http") === 0 ? "http" : "fileUrl"
        consider({ index: match.index, raw: match[0], type: type })
    }
    consider(_find_windows_path_candidate(message))
    consider(_find_posix_path_candidate(message))
    if (best === null)
        return null
    return { raw: best.raw, href: best.href, type: best.type }
}

function _is_ascii_letter(ch) {
    return ch !== undefined && ch.length === 1 && ((ch >= "A" && ch <= "Z") || (ch >= "a" && ch <= "z"))
}

function _is_ascii_digit(ch) {
    return ch !== undefined && ch.length === 1 && ch >= "0" && ch <= "9"
}

function _is_path_name_char(ch) {
    if (ch === undefined || ch === null || ch.length === 0)
        return false
    var code = ch.charCodeAt(0)
    if (code < 32)
        return false
    return " \\/:<>\"|?*".indexOf(ch) < 0
}

function _is_quote(ch) {
    return ch === "\"" || ch === "'" || ch === "`"
}

function _may_start_posix_path(previous) {
    return previous !== undefined && previous.length === 1 && " \t\r\n\"'`([{=".indexOf(previous) >= 0
}

function _find_windows_path_candidate(message) {
    if (!message)
        return null
    var i = 0
    while (i < message.length) {
        var ch = message[i]
        if (ch === "\\" && i + 1 < message.length && message[i + 1] === "\\") {
            if (i + 2 >= message.length || !_is_path_name_char(message[i + 2])) {
                i += 2
                continue
            }
            var unc = _extract_windows_path(message, i)
            if (unc !== "")
                return { index: i, raw: unc, type: "winPath" }
            i += 2
            continue
        }
        if (_is_ascii_letter(ch) && i + 2 < message.length && message[i + 1] === ":"
                && (message[i + 2] === "\\" || message[i + 2] === "/")
                && (i === 0 || !(_is_ascii_letter(message[i - 1]) || _is_ascii_digit(message[i - 1])))) {
            var drive = _extract_windows_path(message, i)
            if (drive !== "")
                return { index: i, raw: drive, type: "winPath" }
        }
        i += 1
    }
    return null
}

function _extract_windows_path(message, startIndex) {
    var quoted = _extract_quoted_path(message, startIndex)
    if (quoted)
        return quoted
    var end = startIndex
    var hasDotAfterLastSlash = false
    while (end < message.length) {
        var ch = message[end]
        if (ch === "\r" || ch === "\n")
            break
        if (ch === "\\" || ch === "/") {
            hasDotAfterLastSlash = false
            end += 1
        } else if (ch === ":" && end === startIndex + 1) {
            end += 1
        } else if (ch === ".") {
            hasDotAfterLastSlash = true
            end += 1
        } else if (ch === " ") {
            var lookahead = end
            while (lookahead < message.length && message[lookahead] === " ")
                lookahead += 1
            if (lookahead >= message.length)
                break
            var next = message[lookahead]
            if (next === "\\" || next === "/") {
                end = lookahead
                continue
            }
            if (hasDotAfterLastSlash)
                break
            if (next === "." || _is_path_name_char(next)) {
                end = lookahead
                continue
            }
            break
        } else if (_is_path_name_char(ch)) {
            end += 1
        } else {
            break
        }
    }
    return _strip_trailing_characters(message.substring(startIndex, end), false)
}

function _find_posix_path_candidate(message) {
    if (!message)
        return null
    for (var i = 0; i < message.length; ++i) {
        if (message[i] !== "/")
            continue
        if (i > 0 && !_may_start_posix_path(message[i - 1]))
            continue
        if (message[i + 1] === "/")
            continue
        var path = _extract_posix_path(message, i)
        var pieces = path.split("/").filter(function (piece) { return piece !== "" })
        if (pieces.length >= 2)
            return { index: i, raw: path, type: "posixPath" }
    }
    return null
}

function _extract_posix_path(message, startIndex) {
    var quoted = _extract_quoted_path(message, startIndex)
    if (quoted)
        return quoted
    return _extract_unquoted_posix_path(message, startIndex)
}

function _extract_unquoted_posix_path(message, startIndex) {
    var end = startIndex + 1
    while (end < message.length) {
        var ch = message[end]
        if (/\s/.test(ch))
            break
        if (ch !== "/" && !_is_path_name_char(ch))
            break
        end += 1
    }
    return _strip_trailing_characters(message.substring(startIndex, end), true)
}

function _extract_quoted_path(message, startIndex) {
    if (startIndex < 1)
        return null
    var quote = message[startIndex - 1]
    if (!_is_quote(quote))
        return null
    for (var i = startIndex + 1; i < message.length; ++i) {
        var ch = message[i]
        if (ch === "\u0000" || ch === "\r" || ch === "\n")
            return null
        if (ch === quote)
            return message.substring(startIndex, i)
    }
    return null
}

function _strip_trailing_characters(segment, stripBackticks) {
    if (!segment)
        return ""
    var end = segment.length
    while (end > 0) {
        var ch = segment[end - 1]
        if (ch === " " || ch === "\t" || ",;!?\"'.".indexOf(ch) >= 0 || (ch === "`" && stripBackticks === true)) {
            end -= 1
        } else if (ch === ")" && _has_unmatched_closing_delimiter(segment, end, "(", ")")) {
            end -= 1
        } else if (ch === "]" && _has_unmatched_closing_delimiter(segment, end, "[", "]")) {
            end -= 1
        } else if (ch === "}" && _has_unmatched_closing_delimiter(segment, end, "{", "}")) {
            end -= 1
        } else {
            break
        }
    }
    return segment.substring(0, end)
}

function _has_unmatched_closing_delimiter(segment, end, opener, closer) {
    var total = 0
    for (var i = 0; i < end; ++i) {
        if (segment[i] === opener)
            total += 1
        else if (segment[i] === closer)
            total -= 1
    }
    return total < 0
}

function _normalize_file_url(url) {
    if (!url)
        return ""
    if (!/^file:\/\//i.test(url))
        return url
    var rest = url.substring(7).replace(/\\/g, "/")
    return "file://" + _encode_uri_preserving_escapes(rest)
}

function _encode_uri_preserving_escapes(value) {
    var escape = /%[0-9A-Fa-f]{2}/g
    var result = ""
    var last = 0
    var match
    while ((match = escape.exec(value)) !== null) {
        result += encodeURI(value.substring(last, match.index)) + match[0]
        last = match.index + match[0].length
    }
    return result + encodeURI(value.substring(last))
}

function _windows_path_to_href(path) {
    if (!path)
        return ""
    var slashed = path.replace(/\\/g, "/")
    if (/^[A-Za-z]:\//.test(slashed))
        return "file:///" + slashed.substring(0, 2) + _encode_path_segments(slashed.substring(2))
    if (slashed.indexOf("//") === 0)
        return "file://" + _encode_path_segments(slashed.substring(2))
    return "file://" + _encode_path_segments(slashed)
}

function _encode_path_segments(path) {
    return path.split("/").map(function (piece) { return encodeURIComponent(piece) }).join("/")
}
