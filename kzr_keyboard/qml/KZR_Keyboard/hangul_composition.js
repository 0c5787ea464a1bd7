.pragma library

// Modern Hangul syllables from jamo typed one at a time (two-set layout). Every function returns a
// new candidate; the caller adopts its state only once the host has taken what it commits.

var k_syllable_base = 0xAC00;
var k_vowel_base = 0x314F;
var k_vowel_count = 21;
var k_tail_count = 28;

var k_leads = [0x3131, 0x3132, 0x3134, 0x3137, 0x3138, 0x3139, 0x3141, 0x3142, 0x3143, 0x3145,
               0x3146, 0x3147, 0x3148, 0x3149, 0x314A, 0x314B, 0x314C, 0x314D, 0x314E];

// Index 0 is "no final".
var k_tails = [0, 0x3131, 0x3132, 0x3133, 0x3134, 0x3135, 0x3136, 0x3137, 0x3139, 0x313A, 0x313B,
               0x313C, 0x313D, 0x313E, 0x313F, 0x3140, 0x3141, 0x3142, 0x3144, 0x3145, 0x3146,
               0x3147, 0x3148, 0x314A, 0x314B, 0x314C, 0x314D, 0x314E];

var k_vowel_pairs = [[8, 0, 9], [8, 1, 10], [8, 20, 11], [13, 4, 14], [13, 5, 15], [13, 20, 16],
                     [18, 20, 19]];

var k_tail_pairs = [[1, 19, 3], [4, 22, 5], [4, 27, 6], [8, 1, 9], [8, 16, 10], [8, 17, 11],
                    [8, 19, 12], [8, 25, 13], [8, 26, 14], [8, 27, 15], [17, 19, 18]];

function make_state(lead, vowel, tail, history) {
    return Object.freeze({ lead: lead, vowel: vowel, tail: tail, history: Object.freeze(history.slice()) });
}

function initial_state() {
    return make_state(-1, -1, 0, []);
}

function preedit(state) {
    if (state.lead >= 0 && state.vowel >= 0)
        return String.fromCharCode(k_syllable_base + (state.lead * k_vowel_count + state.vowel) * k_tail_count + state.tail);
    if (state.lead >= 0)
        return String.fromCharCode(k_leads[state.lead]);
    if (state.vowel >= 0)
        return String.fromCharCode(k_vowel_base + state.vowel);
    if (state.tail > 0)
        return String.fromCharCode(k_tails[state.tail]);
    return "";
}

function result(state, commit, handled) {
    return Object.freeze({ state: state, preedit: preedit(state), commit: commit, handled: handled });
}

function combine(pairs, first, second) {
    for (var i = 0; i < pairs.length; ++i) {
        if (pairs[i][0] === first && pairs[i][1] === second)
            return pairs[i][2];
    }
    return -1;
}

function split_tail(tail) {
    for (var i = 0; i < k_tail_pairs.length; ++i) {
        if (k_tail_pairs[i][2] === tail)
            return { kept: k_tail_pairs[i][0], carried: k_tail_pairs[i][1] };
    }
    return { kept: 0, carried: tail };
}

function lead_for_tail(tail) {
    return k_leads.indexOf(k_tails[tail]);
}

function tail_for_lead(lead) {
    var index = k_tails.indexOf(k_leads[lead]);
    return index > 0 ? index : 0;
}

// { text, lead, vowel, tail } for one jamo, or null for anything else.
function jamo_parts(text) {
    if (typeof text !== "string" || text.length !== 1)
        return null;
    var code = text.charCodeAt(0);
    if (code >= 0x1100 && code <= 0x1112)
        return jamo_parts(String.fromCharCode(k_leads[code - 0x1100]));
    if (code >= 0x1161 && code <= 0x1175)
        return { text: String.fromCharCode(k_vowel_base + code - 0x1161), lead: -1, vowel: code - 0x1161, tail: 0 };
    if (code >= 0x11A8 && code <= 0x11C2)
        return { text: String.fromCharCode(k_tails[code - 0x11A7]), lead: -1, vowel: -1, tail: code - 0x11A7 };
    var lead = k_leads.indexOf(code);
    var vowel = code >= k_vowel_base && code < k_vowel_base + k_vowel_count ? code - k_vowel_base : -1;
    var tail = k_tails.indexOf(code);
    if (tail < 0)
        tail = 0;
    if (lead < 0 && vowel < 0 && tail === 0)
        return null;
    return { text: text, lead: lead, vowel: vowel, tail: tail };
}

function flush(state) {
    return result(initial_state(), preedit(state), true);
}

function step(previous, text) {
    var parts = jamo_parts(text);
    if (parts === null)
        return result(initial_state(), preedit(previous), false);
    var history = previous.history.concat([text]);
    var lead = previous.lead;
    var vowel = previous.vowel;
    var tail = previous.tail;

    if (parts.vowel >= 0) {
        // A final (of a syllable or a lone cluster) moves to the new syllable this vowel starts.
        if (tail > 0) {
            var split = split_tail(tail);
            var carried_lead = lead_for_tail(split.carried);
            var completed = make_state(lead, vowel, split.kept, []);
            return result(make_state(carried_lead, parts.vowel, 0, [String.fromCharCode(k_leads[carried_lead]), text]),
                          preedit(completed), true);
        }
        if (vowel < 0 && tail === 0)
            return result(make_state(lead, parts.vowel, 0, history), "", true);
        if (vowel >= 0 && tail === 0) {
            var joined_vowel = combine(k_vowel_pairs, vowel, parts.vowel);
            if (joined_vowel >= 0)
                return result(make_state(lead, joined_vowel, 0, history), "", true);
        }
    } else if (parts.tail > 0 && vowel < 0 && (lead >= 0 || tail > 0)) {
        var earlier = tail > 0 ? tail : tail_for_lead(lead);
        var cluster = earlier > 0 ? combine(k_tail_pairs, earlier, parts.tail) : -1;
        if (cluster >= 0)
            return result(make_state(-1, -1, cluster, history), "", true);
    } else if (parts.tail > 0 && lead >= 0 && vowel >= 0) {
        if (tail === 0)
            return result(make_state(lead, vowel, parts.tail, history), "", true);
        var joined_tail = combine(k_tail_pairs, tail, parts.tail);
        if (joined_tail >= 0)
            return result(make_state(lead, vowel, joined_tail, history), "", true);
    }

    var fresh;
    if (parts.lead >= 0)
        fresh = make_state(parts.lead, -1, 0, [text]);
    else if (parts.vowel >= 0)
        fresh = make_state(-1, parts.vowel, 0, [text]);
    else
        fresh = make_state(-1, -1, parts.tail, [text]);
    return result(fresh, preedit(previous), true);
}

function backspace(previous) {
    if (previous.history.length === 0)
        return result(previous, "", false);
    var state = initial_state();
    var kept = previous.history.slice(0, previous.history.length - 1);
    for (var i = 0; i < kept.length; ++i)
        state = step(state, kept[i]).state;
    return result(state, "", true);
}
