.pragma library

// Divides the extent of a split node among its children. The live layout and the placement
// planner's forecasts both call this, so a forecast and the real layout agree to the pixel.
// Nothing is rounded.

var floor_tolerance = 0.000001;

// A finite number, else the fallback: a missing or non-numeric entry must not turn every
// extent into NaN.
function finite_or(value, fallback) {
    var number = Number(value);
    return isFinite(number) ? number : fallback;
}

function entry_count(values) {
    if (values === null || values === undefined)
        return 0;
    var length = Number(values.length);
    return isFinite(length) && length > 0 ? Math.floor(length) : 0;
}

function positive_or_zero(value) {
    return value > 0 ? value : 0;
}

// Divides `total` in proportion to `basis`, holding every entry at or above its floor. Entries
// whose share falls below their floor are fixed at it, and the rest is divided again.
function water_fill_extents(basis, floors, total) {
    var count = entry_count(basis);
    var extents = [];
    var free = [];
    var weights = [];
    var minima = [];
    for (var i = 0; i < count; ++i) {
        extents.push(0);
        free.push(true);
        weights.push(positive_or_zero(finite_or(basis[i], 0)));
        minima.push(finite_or(floors ? floors[i] : 0, 0));
    }
    var remaining = finite_or(total, 0);
    for (;;) {
        var weight_sum = 0;
        var free_count = 0;
        for (i = 0; i < count; ++i) {
            if (!free[i])
                continue;
            ++free_count;
            weight_sum += weights[i];
        }
        if (!(weight_sum > 0)) {
            for (i = 0; i < count; ++i) {
                if (free[i])
                    extents[i] = remaining / free_count;
            }
            return extents;
        }
        // One pass: an entry fixed at its floor takes its floor out of the remainder at once,
        // so later entries of the same pass see the smaller remainder over the same sum.
        var fixed_any = false;
        for (i = 0; i < count; ++i) {
            if (!free[i])
                continue;
            var share = remaining * weights[i] / weight_sum;
            if (share < minima[i] - floor_tolerance) {
                extents[i] = minima[i];
                free[i] = false;
                remaining -= minima[i];
                fixed_any = true;
            }
        }
        if (!fixed_any) {
            for (i = 0; i < count; ++i) {
                if (free[i])
                    extents[i] = remaining * weights[i] / weight_sum;
            }
            return extents;
        }
    }
}

// One extent per child: preferred children get their desire while it fits, expanding children
// share the rest by weight, and every child is held at or above its floor while the floors fit.
function distribute_extents(policies, desires, floors, weights, available) {
    var count = entry_count(policies);
    var result = [];
    if (count === 0)
        return result;
    var room = finite_or(available, 0);
    var floor_values = [];
    var floor_sum = 0;
    for (var i = 0; i < count; ++i) {
        var floor = finite_or(floors ? floors[i] : 0, 0);
        floor_values.push(floor);
        floor_sum += floor;
    }
    if (room <= floor_sum) {
        for (i = 0; i < count; ++i)
            result.push(floor_sum > 0 ? room * floor_values[i] / floor_sum : room / count);
        return result;
    }

    var expanding = [];
    var any_expanding = false;
    var expanding_floor_sum = 0;
    var preferred_desire_sum = 0;
    var desire_values = [];
    for (i = 0; i < count; ++i) {
        var is_expanding = policies[i] === "expanding";
        var desire = finite_or(desires ? desires[i] : 0, 0);
        expanding.push(is_expanding);
        desire_values.push(desire);
        if (is_expanding) {
            any_expanding = true;
            expanding_floor_sum += floor_values[i];
        } else {
            preferred_desire_sum += desire;
        }
    }
    if (!any_expanding)
        return water_fill_extents(desire_values, floor_values, room);

    for (i = 0; i < count; ++i)
        result.push(0);
    var preferred_indices = [];
    var expanding_indices = [];
    for (i = 0; i < count; ++i)
        (expanding[i] ? expanding_indices : preferred_indices).push(i);

    function gather(values, indices) {
        var gathered = [];
        for (var k = 0; k < indices.length; ++k)
            gathered.push(values[indices[k]]);
        return gathered;
    }
    function scatter(values, indices) {
        for (var k = 0; k < indices.length; ++k)
            result[indices[k]] = values[k];
    }

    if (preferred_desire_sum + expanding_floor_sum > room) {
        // The preferred children cannot all have their desire: the expanding ones shrink to
        // their floors and the preferred ones share what is left.
        for (i = 0; i < expanding_indices.length; ++i)
            result[expanding_indices[i]] = floor_values[expanding_indices[i]];
        scatter(water_fill_extents(gather(desire_values, preferred_indices),
                                   gather(floor_values, preferred_indices),
                                   room - expanding_floor_sum),
                preferred_indices);
        return result;
    }
    for (i = 0; i < preferred_indices.length; ++i)
        result[preferred_indices[i]] = desire_values[preferred_indices[i]];
    var expanding_weights = [];
    for (i = 0; i < expanding_indices.length; ++i) {
        var weight = finite_or(weights ? weights[expanding_indices[i]] : 1, 1);
        expanding_weights.push(weight > 0 ? weight : 1);
    }
    scatter(water_fill_extents(expanding_weights, gather(floor_values, expanding_indices),
                               room - preferred_desire_sum),
            expanding_indices);
    return result;
}
