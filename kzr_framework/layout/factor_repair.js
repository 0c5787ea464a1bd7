.pragma library

// Turns a list of size factors that may hold invalid entries into valid positive weights. Valid
// entries are kept as they are (never rescaled); an invalid one takes the mean of the valid ones,
// and a list without any valid entry becomes all ones.

// Number(value), or NaN where the conversion itself would throw (symbols, hostile valueOf):
// bad factors are what this library exists for, so nothing here may raise.
function factor_number(value) {
    if (typeof value === "symbol")
        return NaN;
    try {
        return Number(value);
    } catch (error) {
        return NaN;
    }
}

function is_admitted(number) {
    return isFinite(number) && number > 0;
}

function entry_count(values) {
    if (values === null || values === undefined)
        return 0;
    var length;
    try {
        length = Number(values.length);
    } catch (error) {
        return 0;
    }
    return isFinite(length) && length > 0 ? Math.floor(length) : 0;
}

function repair_factor_values(values) {
    var count = entry_count(values);
    var output = [];
    var invalid = [];
    var sum = 0;
    var admitted = 0;
    for (var i = 0; i < count; ++i) {
        var number = factor_number(values[i]);
        if (is_admitted(number)) {
            output.push(number);
            sum += number;
            ++admitted;
        } else {
            output.push(0);
            invalid.push(i);
        }
    }
    var fill = admitted > 0 ? sum / admitted : 1;
    for (i = 0; i < invalid.length; ++i)
        output[invalid[i]] = fill;
    return { values: output, repaired: invalid.length > 0 };
}

// Repairs only the entries at `admitted_indices`; the fill is the mean over those entries.
function repair_factor_values_at_indices(values, admitted_indices) {
    var count = entry_count(values);
    var index_count = entry_count(admitted_indices);
    var gathered = [];
    for (var k = 0; k < index_count; ++k)
        gathered.push(count > 0 ? values[admitted_indices[k]] : undefined);
    var repaired = repair_factor_values(gathered);
    var copy = [];
    for (var i = 0; i < count; ++i)
        copy.push(values[i]);
    for (k = 0; k < index_count; ++k)
        copy[admitted_indices[k]] = repaired.values[k];
    return { values: copy, repaired: repaired.repaired };
}

// Repairs a split layout's published factors in place through the layout's own interface.
function repair_factors(layout, include_hidden, admitted_indices) {
    var indices = [];
    if (admitted_indices !== undefined && admitted_indices !== null) {
        var given = entry_count(admitted_indices);
        for (var k = 0; k < given; ++k)
            indices.push(admitted_indices[k]);
    } else {
        var children = layout.children_items;
        var child_count = entry_count(children);
        for (var i = 0; i < child_count; ++i) {
            var child = children[i];
            if (!child)
                continue;
            if (!include_hidden && !layout.child_logical_visible(child))
                continue;
            indices.push(i);
        }
    }
    var repaired = repair_factor_values_at_indices(layout.factors, indices);
    var values_at = [];
    for (k = 0; k < indices.length; ++k)
        values_at.push(repaired.values[indices[k]]);
    layout.set_factor_values_at_indices(indices, values_at);
    return repaired.repaired;
}
