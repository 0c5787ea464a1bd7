.pragma library

// Default type scales (percent) per legend role. The portrait tuning is anchored to logical screen
// widths, so phones between the tuned widths interpolate rather than guess a physical diagonal.

var k_roles = ["letters", "words", "hints", "symbols", "pending"];
var k_logical_millimetre = 25.4 / 160;

function anchor(millimetres, letters, words, hints, symbols, pending) {
    return Object.freeze({
        width: millimetres / k_logical_millimetre,
        scales: Object.freeze({ letters: letters, words: words, hints: hints, symbols: symbols, pending: pending })
    });
}

var k_portrait_profiles = Object.freeze([
    anchor(58.5, 115, 190, 105, 140, 140),
    anchor(64.9, 115, 180, 105, 140, 140),
    anchor(71.3, 130, 110, 110, 160, 140),
    anchor(115.7, 135, 130, 140, 160, 150)
]);

function copy(scales) {
    var out = {};
    for (var i = 0; i < k_roles.length; ++i)
        out[k_roles[i]] = scales[k_roles[i]];
    return out;
}

function default_scales(arrangement, width_dp) {
    if (arrangement !== "portrait_5")
        return { letters: 100, words: 100, hints: 100, symbols: 100, pending: 100 };
    var profiles = k_portrait_profiles;
    if (!(width_dp > profiles[0].width))
        return copy(profiles[0].scales);
    for (var i = 1; i < profiles.length; ++i) {
        var upper = profiles[i];
        if (upper.width >= width_dp) {
            var lower = profiles[i - 1];
            var fraction = (width_dp - lower.width) / (upper.width - lower.width);
            var out = {};
            for (var r = 0; r < k_roles.length; ++r) {
                var role = k_roles[r];
                out[role] = lower.scales[role] + fraction * (upper.scales[role] - lower.scales[role]);
            }
            return out;
        }
    }
    return copy(profiles[profiles.length - 1].scales);
}
