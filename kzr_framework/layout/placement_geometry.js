.pragma library
.import "layout_allocation.js" as Allocation

// Decides where a newly presented panel goes in the middle layout. It works on a plain model of
// the tree (never on live items): every candidate move is forecast on a clone, laid out with the
// same allocation the live split nodes use, rejected when it would crowd or move the panels on
// screen, and ranked by a fixed score vector.

var geometry_epsilon = 0.0001;
var score_epsilon = 0.000001;
var region_share = 0.5;
var neighbour_shrink_limit = 0.1;
var total_donation_limit = 0.2;
var center_region_inset = 0.25;
var edges = ["left", "right", "top", "bottom"];

// ---- Model ------------------------------------------------------------------------------------

function number_or(value, fallback) {
    var number = Number(value);
    return isFinite(number) ? number : fallback;
}

function expanding_record(weight) {
    return { policy: "expanding", preferred_size: 0, actual: 0, weight: weight > 0 ? weight : 1 };
}

function copy_record(record) {
    if (!record)
        return expanding_record(1);
    return {
        policy: record.policy === undefined ? "expanding" : String(record.policy),
        preferred_size: number_or(record.preferred_size, 0),
        actual: number_or(record.actual, 0),
        weight: number_or(record.weight, 1)
    };
}

function copy_rect(rect) {
    if (!rect)
        return { x: 0, y: 0, width: 0, height: 0 };
    return {
        x: number_or(rect.x, 0),
        y: number_or(rect.y, 0),
        width: number_or(rect.width, 0),
        height: number_or(rect.height, 0)
    };
}

function copy_panel(entry) {
    return { item: entry.item, profile: entry.profile, presentable: entry.presentable !== false };
}

// `ordering.next` is the pre-order position of the next node; nodes without an order take it.
function copy_tree(source, parent, ordering) {
    if (!source)
        return null;
    if (!ordering)
        ordering = { next: 0 };
    var position = ordering.next++;
    var has_order = source.order !== undefined && source.order !== null;
    var node = {
        item: source.item === undefined ? null : source.item,
        token: source.token ? String(source.token) : "",
        order: has_order ? source.order : position,
        parent: parent || null,
        stack: !!source.stack,
        horizontal: !!source.horizontal,
        children: [],
        panels: [],
        visible: source.visible !== false,
        slot_sizing: copy_record(source.slot_sizing),
        rect: copy_rect(source.rect)
    };
    var panels = source.panels || [];
    for (var i = 0; i < panels.length; ++i)
        node.panels.push(copy_panel(panels[i]));
    var children = source.children || [];
    for (i = 0; i < children.length; ++i)
        node.children.push(copy_tree(children[i], node, ordering));
    return node;
}

function clone_tree(root) {
    return copy_tree(root, null, { next: 0 });
}

function collect_nodes(node, found) {
    if (!found)
        found = [];
    if (!node)
        return found;
    found.push(node);
    for (var i = 0; i < node.children.length; ++i)
        collect_nodes(node.children[i], found);
    return found;
}

function find_item(root, item) {
    if (item === null || item === undefined)
        return null;
    var nodes = collect_nodes(root, []);
    for (var i = 0; i < nodes.length; ++i) {
        if (nodes[i].item === item)
            return nodes[i];
    }
    return null;
}

function find_order(root, order) {
    var nodes = collect_nodes(root, []);
    for (var i = 0; i < nodes.length; ++i) {
        if (nodes[i].order === order)
            return nodes[i];
    }
    return null;
}

function panel_index(stack, item) {
    if (!stack || !stack.stack)
        return -1;
    for (var i = 0; i < stack.panels.length; ++i) {
        if (stack.panels[i].item === item)
            return i;
    }
    return -1;
}

function find_panel(root, item) {
    if (item === null || item === undefined)
        return null;
    var nodes = collect_nodes(root, []);
    for (var i = 0; i < nodes.length; ++i) {
        if (panel_index(nodes[i], item) >= 0)
            return nodes[i];
    }
    return null;
}

function inside(node, ancestor) {
    for (var current = node; current; current = current.parent) {
        if (current === ancestor)
            return true;
    }
    return false;
}

// ---- Layout of a model ------------------------------------------------------------------------

function refresh_visibility(node) {
    if (!node)
        return false;
    var visible = false;
    if (node.stack) {
        for (var i = 0; i < node.panels.length; ++i) {
            if (node.panels[i].presentable)
                visible = true;
        }
    } else {
        for (i = 0; i < node.children.length; ++i) {
            if (refresh_visibility(node.children[i]))
                visible = true;
        }
    }
    node.visible = visible;
    return visible;
}

function recursive_floor(node, horizontal, minimum) {
    if (node.stack)
        return minimum;
    var any = false;
    var result = 0;
    for (var i = 0; i < node.children.length; ++i) {
        var child = node.children[i];
        if (!child.visible)
            continue;
        var floor = recursive_floor(child, horizontal, minimum);
        result = !any ? floor : (node.horizontal === horizontal ? result + floor : Math.max(result, floor));
        any = true;
    }
    return any ? result : minimum;
}

function axis_extent(rect, horizontal) {
    return horizontal ? rect.width : rect.height;
}

function place_child(node, child, position, extent) {
    if (node.horizontal)
        child.rect = { x: position, y: node.rect.y, width: extent, height: node.rect.height };
    else
        child.rect = { x: node.rect.x, y: position, width: node.rect.width, height: extent };
}

function layout_node(node, minimum) {
    if (!node || node.stack)
        return;
    var visible = [];
    var policies = [];
    var desires = [];
    var floors = [];
    var weights = [];
    for (var i = 0; i < node.children.length; ++i) {
        var child = node.children[i];
        if (!child.visible)
            continue;
        var record = child.slot_sizing || expanding_record(1);
        var floor = recursive_floor(child, node.horizontal, minimum);
        var asked = record.actual > 0 ? record.actual : record.preferred_size;
        visible.push(child);
        policies.push(record.policy);
        desires.push(Math.max(number_or(asked, 0), floor));
        floors.push(floor);
        weights.push(record.weight > 0 ? record.weight : 1);
    }
    // A degenerate rect gives nothing to divide rather than negative extents.
    var available = Math.max(0, axis_extent(node.rect, node.horizontal));
    var extents = Allocation.distribute_extents(policies, desires, floors, weights, available);
    var position = node.horizontal ? node.rect.x : node.rect.y;
    var next_visible = 0;
    for (i = 0; i < node.children.length; ++i) {
        child = node.children[i];
        if (child.visible) {
            var extent = extents[next_visible++];
            place_child(node, child, position, extent);
            position += extent;
        } else {
            place_child(node, child, position, 0);
        }
    }
    for (i = 0; i < node.children.length; ++i)
        layout_node(node.children[i], minimum);
}

function allocate(root, minimum) {
    refresh_visibility(root);
    layout_node(root, minimum);
    return root;
}

// ---- Normalization (the live tree's structural rules) -----------------------------------------

function replace_child(node, index, replacements) {
    var children = node.children.slice(0, index).concat(replacements, node.children.slice(index + 1));
    node.children = children;
    for (var i = 0; i < replacements.length; ++i)
        replacements[i].parent = node;
}

function apply_first_rule(node) {
    var i;
    for (i = 0; i < node.children.length; ++i) {
        if (node.children[i].stack && node.children[i].panels.length === 0) {
            replace_child(node, i, []);
            return true;
        }
    }
    for (i = 0; i < node.children.length; ++i) {
        var child = node.children[i];
        if (child.stack || child.children.length >= 2)
            continue;
        if (child.children.length === 0) {
            replace_child(node, i, []);
        } else {
            var only = child.children[0];
            only.slot_sizing = copy_record(child.slot_sizing);
            replace_child(node, i, [only]);
        }
        return true;
    }
    for (i = 0; i < node.children.length; ++i) {
        child = node.children[i];
        if (child.stack || child.horizontal !== node.horizontal)
            continue;
        replace_child(node, i, child.children);
        // The rects still hold the extents of the last layout, so expanding weights rebased to
        // them keep the visible sizes.
        for (var k = 0; k < node.children.length; ++k) {
            var member = node.children[k];
            var extent = axis_extent(member.rect, node.horizontal);
            if (member.slot_sizing.policy === "expanding" && extent > 0)
                member.slot_sizing.weight = extent;
        }
        return true;
    }
    return false;
}

function normalize_node(root, node, minimum) {
    if (!node || node.stack)
        return;
    var children = node.children.slice();
    for (var i = 0; i < children.length; ++i) {
        if (!children[i].stack)
            normalize_node(root, children[i], minimum);
    }
    while (apply_first_rule(node))
        allocate(root, minimum);
}

function normalize(root, minimum) {
    if (!root)
        return root;
    allocate(root, minimum);
    normalize_node(root, root, minimum);
    if (root.children.length === 1 && !root.children[0].stack) {
        var only = root.children[0];
        root.horizontal = only.horizontal;
        replace_child(root, 0, only.children);
    }
    allocate(root, minimum);
    return root;
}

// ---- Forecasts --------------------------------------------------------------------------------

function incoming_presentable(incoming) {
    return incoming.presentable !== false;
}

function remove_incoming(root, incoming) {
    var stack = find_panel(root, incoming.item);
    if (stack)
        stack.panels.splice(panel_index(stack, incoming.item), 1);
    return stack;
}

function add_incoming(stack, incoming) {
    var index = panel_index(stack, incoming.item);
    if (index >= 0) {
        stack.panels[index].profile = incoming.profile;
        stack.panels[index].presentable = incoming_presentable(incoming);
    } else {
        stack.panels.push({
            item: incoming.item,
            profile: incoming.profile,
            presentable: incoming_presentable(incoming)
        });
    }
    return stack;
}

function fresh_node(parent, stack, token, order) {
    return {
        item: null,
        token: token,
        order: order,
        parent: parent || null,
        stack: !!stack,
        horizontal: parent ? !parent.horizontal : true,
        children: [],
        panels: [],
        visible: false,
        slot_sizing: expanding_record(1),
        rect: copy_rect(parent ? parent.rect : null)
    };
}

function fresh_stack(parent, incoming, weight, order) {
    var node = fresh_node(parent, true, "new_stack", order);
    add_incoming(node, incoming);
    var preferred = number_or(incoming.preferred_size, 0);
    node.slot_sizing = preferred > 0
        ? { policy: "preferred", preferred_size: preferred, actual: 0, weight: 1 }
        : expanding_record(weight);
    return node;
}

function mean_weight(owner) {
    var sum = 0;
    var count = 0;
    for (var i = 0; i < owner.children.length; ++i) {
        var record = owner.children[i].slot_sizing || expanding_record(1);
        if (record.policy !== "expanding")
            continue;
        sum += record.weight > 0 ? record.weight : 1;
        ++count;
    }
    return count > 0 ? sum / count : 1;
}

function edge_is_horizontal(edge) {
    return edge === "left" || edge === "right";
}

function edge_is_leading(edge) {
    return edge === "left" || edge === "top";
}

function join_forecast(base, incoming, target, minimum) {
    var root = clone_tree(base);
    var stack = find_order(root, target.order);
    if (!stack || !stack.stack)
        return null;
    if (panel_index(stack, incoming.item) < 0)
        remove_incoming(root, incoming);
    add_incoming(stack, incoming);
    return normalize(root, minimum);
}

function split_forecast(base, incoming, target, edge, order) {
    if (edges.indexOf(edge) < 0)
        return null;
    var root = clone_tree(base);
    var donor = find_order(root, target.order);
    var parent = donor ? donor.parent : null;
    if (!parent)
        return null;
    remove_incoming(root, incoming);
    var horizontal = edge_is_horizontal(edge);
    var leading = edge_is_leading(edge);
    var stack;
    var group;
    if (horizontal === parent.horizontal) {
        stack = fresh_stack(parent, incoming, mean_weight(parent), order);
        var index = parent.children.indexOf(donor);
        parent.children.splice(leading ? index : index + 1, 0, stack);
        group = parent;
    } else {
        group = fresh_node(parent, false, "new_parent", order + 1);
        group.horizontal = horizontal;
        group.slot_sizing = copy_record(donor.slot_sizing);
        group.rect = copy_rect(donor.rect);
        replace_child(parent, parent.children.indexOf(donor), [group]);
        donor.parent = group;
        donor.slot_sizing = expanding_record(1);
        stack = fresh_stack(group, incoming, 1, order);
        group.children = leading ? [stack, donor] : [donor, stack];
    }
    return { root: root, group: group, donor: donor, addition: stack, stack: stack };
}

function root_forecast(base, incoming, edge, order) {
    if (edges.indexOf(edge) < 0)
        return null;
    var root = clone_tree(base);
    var simple = root.children.length === 0
        || (root.children.length === 1 && root.children[0].stack);
    remove_incoming(root, incoming);
    var horizontal = edge_is_horizontal(edge);
    if (simple)
        root.horizontal = horizontal;
    if (root.horizontal !== horizontal) {
        var wrapper = fresh_node(root, false, "new_parent", order + 1);
        wrapper.horizontal = root.horizontal;
        wrapper.children = root.children;
        for (var i = 0; i < wrapper.children.length; ++i)
            wrapper.children[i].parent = wrapper;
        root.children = [wrapper];
        root.horizontal = horizontal;
    }
    var stack = fresh_stack(root, incoming, mean_weight(root), order);
    if (edge_is_leading(edge))
        root.children.unshift(stack);
    else
        root.children.push(stack);
    return root;
}

// ---- Measures ---------------------------------------------------------------------------------

function metric(profile, name) {
    if (!profile)
        return 0;
    var value = Number(profile[name]);
    return value > 0 ? value : 0;
}

function profiled_panels(stack) {
    var found = [];
    if (!stack || !stack.stack)
        return found;
    for (var i = 0; i < stack.panels.length; ++i) {
        if (stack.panels[i].presentable && stack.panels[i].profile)
            found.push(stack.panels[i]);
    }
    return found;
}

function stack_metrics(stack) {
    var metrics = { minimum_width: 0, minimum_height: 0, comfortable_width: 0, comfortable_height: 0 };
    var panels = profiled_panels(stack);
    for (var i = 0; i < panels.length; ++i) {
        for (var name in metrics)
            metrics[name] = Math.max(metrics[name], metric(panels[i].profile, name));
    }
    return metrics;
}

function deficit(extent, threshold) {
    return threshold > 0 ? Math.max(0, (threshold - extent) / threshold) : 0;
}

function deficits(rect, metrics) {
    return [
        deficit(rect.width, metrics.minimum_width),
        deficit(rect.height, metrics.minimum_height),
        deficit(rect.width, metrics.comfortable_width),
        deficit(rect.height, metrics.comfortable_height)
    ];
}

function comfortable(rect, metrics) {
    return rect.width + geometry_epsilon >= metrics.comfortable_width
        && rect.height + geometry_epsilon >= metrics.comfortable_height;
}

function donor_fits(donor, incoming, horizontal, minimum) {
    var donor_metrics = stack_metrics(donor);
    var incoming_width = Math.max(metric(incoming.profile, "comfortable_width"), minimum);
    var incoming_height = Math.max(metric(incoming.profile, "comfortable_height"), minimum);
    var donor_width = Math.max(donor_metrics.comfortable_width, minimum);
    var donor_height = Math.max(donor_metrics.comfortable_height, minimum);
    if (horizontal) {
        return donor.rect.width + geometry_epsilon >= donor_width + incoming_width
            && donor.rect.height + geometry_epsilon >= Math.max(donor_height, incoming_height);
    }
    return donor.rect.height + geometry_epsilon >= donor_height + incoming_height
        && donor.rect.width + geometry_epsilon >= Math.max(donor_width, incoming_width);
}

function same_rect(a, b) {
    return Math.abs(a.x - b.x) <= geometry_epsilon && Math.abs(a.y - b.y) <= geometry_epsilon
        && Math.abs(a.width - b.width) <= geometry_epsilon
        && Math.abs(a.height - b.height) <= geometry_epsilon;
}

function rect_loss(before, after) {
    return Math.max(deficit(after.width, before.width), deficit(after.height, before.height));
}

function preferred_list(profile, name) {
    var list = profile ? profile[name] : null;
    return list && list.length !== undefined ? list : [];
}

function relationship_tier(stack, profile) {
    var panels = preferred_list(profile, "preferred_panels");
    var kinds = preferred_list(profile, "preferred_kinds");
    var tier = panels.length + kinds.length;
    var entries = stack && stack.panels ? stack.panels : [];
    for (var i = 0; i < entries.length; ++i) {
        var entry = entries[i];
        var position = panels.indexOf(entry.item);
        if (position >= 0)
            tier = Math.min(tier, position);
        if (entry.presentable && entry.profile) {
            var kind = kinds.indexOf(entry.profile.kind);
            if (kind >= 0)
                tier = Math.min(tier, panels.length + kind);
        }
    }
    return tier;
}

function region_rect(workspace, region) {
    var half_width = workspace.width * region_share;
    var half_height = workspace.height * region_share;
    switch (region) {
    case "left":
        return { x: workspace.x, y: workspace.y, width: half_width, height: workspace.height };
    case "right":
        return { x: workspace.x + half_width, y: workspace.y, width: workspace.width - half_width,
                 height: workspace.height };
    case "top":
        return { x: workspace.x, y: workspace.y, width: workspace.width, height: half_height };
    case "bottom":
        return { x: workspace.x, y: workspace.y + half_height, width: workspace.width,
                 height: workspace.height - half_height };
    case "center":
        return {
            x: workspace.x + workspace.width * center_region_inset,
            y: workspace.y + workspace.height * center_region_inset,
            width: workspace.width * (1 - 2 * center_region_inset),
            height: workspace.height * (1 - 2 * center_region_inset)
        };
    }
    return null;
}

function region_overlap(rect, workspace, region) {
    var area = region ? region_rect(workspace, region) : null;
    if (!area)
        return 1;
    if (!(rect.width > 0) || !(rect.height > 0))
        return 0;
    var width = Math.min(rect.x + rect.width, area.x + area.width) - Math.max(rect.x, area.x);
    var height = Math.min(rect.y + rect.height, area.y + area.height) - Math.max(rect.y, area.y);
    if (!(width > 0) || !(height > 0))
        return 0;
    return width * height / (rect.width * rect.height);
}

function in_neighborhood(stack, profile, workspace) {
    var count = preferred_list(profile, "preferred_panels").length
        + preferred_list(profile, "preferred_kinds").length;
    if (count > 0 && relationship_tier(stack, profile) < count)
        return true;
    var region = profile ? profile.region : undefined;
    if (!region || region === "any")
        return count === 0;
    return region_overlap(stack.rect, workspace, region) + score_epsilon >= region_share;
}

function desired_loss(rect, profile) {
    var loss = 0;
    var desired_width = metric(profile, "desired_width");
    var desired_height = metric(profile, "desired_height");
    if (desired_width > 0)
        loss = Math.max(loss, Math.abs(rect.width - desired_width) / desired_width);
    if (desired_height > 0)
        loss = Math.max(loss, Math.abs(rect.height - desired_height) / desired_height);
    if (rect.width > 0 && rect.height > 0) {
        var aspect = rect.width / rect.height;
        loss = Math.max(loss, deficit(aspect, metric(profile, "minimum_aspect")));
        var maximum_aspect = metric(profile, "maximum_aspect");
        if (maximum_aspect > 0)
            loss = Math.max(loss, Math.max(0, (aspect - maximum_aspect) / maximum_aspect));
    }
    return loss;
}

// The second form of a split or reveal: the new stack gets the share it asks for (within what
// the donor can spare), written into the group's records so that the layout gives it exactly.
function adjust_donor_share(candidate, base, donor, incoming, minimum) {
    var horizontal = candidate.group.horizontal;
    var base_donor = find_order(base, donor.order);
    var donor_metrics = stack_metrics(base_donor);
    var comfort = Math.max(minimum, metric(incoming.profile, horizontal ? "comfortable_width" : "comfortable_height"));
    var donor_extent = axis_extent(base_donor.rect, horizontal);
    var spare = donor_extent
        - Math.max(minimum, horizontal ? donor_metrics.comfortable_width : donor_metrics.comfortable_height);
    var wish = metric(incoming.profile, horizontal ? "desired_width" : "desired_height");
    var share = Math.max(comfort, Math.min(spare, wish > 0 ? wish : comfort));

    refresh_visibility(candidate.root);
    var children = candidate.group.children;
    for (var i = 0; i < children.length; ++i) {
        var child = children[i];
        if (!child.visible)
            continue;
        var extent;
        if (child === candidate.addition) {
            extent = share;
        } else if (child.order === donor.order) {
            extent = donor_extent - share;
        } else {
            var base_child = find_order(base, child.order);
            if (!base_child)
                continue;
            extent = axis_extent(base_child.rect, horizontal);
        }
        if (child.slot_sizing.policy === "preferred")
            child.slot_sizing.actual = extent;
        else if (child.slot_sizing.policy === "expanding")
            child.slot_sizing.weight = extent;
    }
    return share;
}

// {maximum, total} of the rect losses of the visible incumbents, or null when the candidate
// crowds or moves them more than it may.
function incumbent_effects(base_nodes, after, donor, local_group, horizontal, newcomer) {
    var after_nodes = collect_nodes(after, []);
    var by_order = {};
    for (var i = 0; i < after_nodes.length; ++i)
        by_order[after_nodes[i].order] = after_nodes[i];
    var group = local_group ? by_order[local_group.order] || null : null;
    var maximum = 0;
    var total = 0;
    var donated = 0;
    for (i = 0; i < base_nodes.length; ++i) {
        var before = base_nodes[i];
        if (!before.stack || !before.visible)
            continue;
        var moved = by_order[before.order];
        if (!moved || !moved.visible)
            return null;
        var metrics = stack_metrics(before);
        var old_deficits = deficits(before.rect, metrics);
        var new_deficits = deficits(moved.rect, metrics);
        for (var k = 0; k < 4; ++k) {
            if (new_deficits[k] > old_deficits[k] + score_epsilon)
                return null;
        }
        if (!group || !inside(moved, group)) {
            if (!same_rect(before.rect, moved.rect))
                return null;
        } else if (!donor || before.order !== donor.order) {
            var base_extent = axis_extent(before.rect, horizontal);
            var shrink = base_extent - axis_extent(moved.rect, horizontal);
            if (shrink > neighbour_shrink_limit * base_extent + geometry_epsilon)
                return null;
            if (shrink > 0)
                donated += shrink;
        }
        var loss = rect_loss(before.rect, moved.rect);
        maximum = Math.max(maximum, loss);
        total += loss;
    }
    if (donor) {
        var donor_after = by_order[donor.order];
        if (!donor_after || !comfortable(donor_after.rect, stack_metrics(donor)))
            return null;
        if (!newcomer || !comfortable(newcomer.rect, stack_metrics(newcomer)))
            return null;
        if (donated > total_donation_limit * axis_extent(newcomer.rect, horizontal) + geometry_epsilon)
            return null;
    }
    return { maximum: maximum, total: total };
}

// ---- Ranking ----------------------------------------------------------------------------------

function is_donor_plan(plan) {
    return plan.kind === "split" || (plan.kind === "reveal" && !!plan.donor);
}

function rank_candidate(plan, destination, affinity, profile, workspace, effects, index, k) {
    var gaps = deficits(destination.rect, stack_metrics(destination));
    var minimum_gap = Math.max(gaps[0], gaps[1]);
    var comfort_gap = Math.max(gaps[2], gaps[3]);
    var fit = comfort_gap <= score_epsilon ? 0 : (minimum_gap <= score_epsilon ? 1 : 2);
    var donor_plan = is_donor_plan(plan);
    var overlap = region_overlap(destination.rect, workspace, profile ? profile.region : undefined);
    var region_class = overlap + score_epsilon >= region_share ? 0 : (overlap > score_epsilon ? 1 : 2);
    var panels = profiled_panels(destination);
    var loss = desired_loss(destination.rect, profile);
    for (var i = 0; i < panels.length; ++i)
        loss = Math.max(loss, desired_loss(destination.rect, panels[i].profile));
    var score = [
        fit,
        fit === 2 ? minimum_gap : 0,
        fit === 2 ? comfort_gap : 0,
        donor_plan ? 0 : 1,
        relationship_tier(affinity, profile),
        region_class,
        1 - overlap,
        loss,
        effects.maximum,
        effects.total,
        donor_plan ? 0 : panels.length,
        affinity.order,
        index,
        k
    ];
    plan.score = score;
    return score;
}

function better(candidate, current) {
    if (!current)
        return true;
    var count = Math.min(candidate.score.length, current.score.length);
    for (var i = 0; i < count; ++i) {
        var difference = candidate.score[i] - current.score[i];
        if (Math.abs(difference) > score_epsilon)
            return difference < 0;
    }
    return false;
}

function item_of(node) {
    return node ? node.item : null;
}

function make_plan(kind, forecast, target, source, donor, edge, adjusted_extent) {
    return {
        kind: kind,
        target: item_of(target),
        source: item_of(source),
        donor: item_of(donor),
        edge: edge || "",
        adjusted_extent: adjusted_extent > 0 ? adjusted_extent : 0,
        forecast: forecast,
        score: [],
        destination: null,
        records: [],
        new_stack: null,
        new_parent: null
    };
}

function complete_plan(plan, incoming) {
    if (!plan)
        return null;
    var nodes = collect_nodes(plan.forecast, []);
    plan.destination = find_panel(plan.forecast, incoming.item);
    plan.records = [];
    for (var i = 0; i < nodes.length; ++i) {
        var node = nodes[i];
        plan.records.push({ item: node.item, token: node.token, slot_sizing: copy_record(node.slot_sizing) });
        if (node.token === "new_stack" && !plan.new_stack)
            plan.new_stack = node;
        if (node.token === "new_parent" && !plan.new_parent)
            plan.new_parent = node;
    }
    for (i = 0; i < nodes.length; ++i)
        delete nodes[i].parent;
    return plan;
}

// The first visible ancestor of a hidden source and its child on the way there.
function reveal_group(source) {
    var addition = source;
    var group = source.parent;
    while (group && !group.visible) {
        addition = group;
        group = group.parent;
    }
    return group ? { group: group, addition: addition } : null;
}

// ---- Choice -----------------------------------------------------------------------------------

function minimum_extent(options) {
    var value = Number(options.min_child_extent);
    return isFinite(value) && value > 0 ? value : 0;
}

function choose(snapshot, incoming, options) {
    if (!snapshot || !incoming)
        return null;
    options = options || {};
    var base = clone_tree(snapshot);
    refresh_visibility(base);
    var base_nodes = collect_nodes(base, []);
    var source = find_panel(base, incoming.item);
    var minimum = minimum_extent(options);
    var profile = incoming.profile || null;
    var workspace = base.rect;
    var plan;

    if (options.required_panel) {
        var required = find_panel(base, options.required_panel);
        if (!required)
            return null;
        plan = make_plan(required.visible ? "tab" : "reveal",
                         join_forecast(base, incoming, required, minimum), required, source, null, "", 0);
        return complete_plan(plan, incoming);
    }

    var candidates = [];
    for (var i = 0; i < base_nodes.length; ++i) {
        if (base_nodes[i].stack && base_nodes[i].visible)
            candidates.push(base_nodes[i]);
    }
    if (candidates.length === 0) {
        if (source) {
            plan = make_plan("reveal", join_forecast(base, incoming, source, minimum), source, source,
                             null, "", 0);
            return complete_plan(plan, incoming);
        }
        var root = clone_tree(base);
        root.children.push(fresh_stack(root, incoming, mean_weight(root), base_nodes.length));
        plan = make_plan("first", normalize(root, minimum), null, null, null, "", 0);
        return complete_plan(plan, incoming);
    }

    var best = null;
    function consider(candidate, affinity, effects, index, k) {
        if (!effects)
            return;
        var destination = find_panel(candidate.forecast, incoming.item);
        if (!destination)
            return;
        rank_candidate(candidate, destination, affinity, profile, workspace, effects, index, k);
        if (better(candidate, best))
            best = candidate;
    }

    for (i = 0; i < candidates.length; ++i) {
        var stack = candidates[i];
        var joined = join_forecast(base, incoming, stack, minimum);
        if (!joined)
            continue;
        consider(make_plan("tab", joined, stack, source, null, "", 0), stack,
                 incumbent_effects(base_nodes, joined, null, null, true, null), 0, 0);
    }
    if (options.mode !== "useful_split")
        return complete_plan(best, incoming);

    for (i = 0; i < candidates.length; ++i) {
        stack = candidates[i];
        if (!stack.parent || !in_neighborhood(stack, profile, workspace))
            continue;
        for (var e = 0; e < edges.length; ++e) {
            var horizontal = edge_is_horizontal(edges[e]);
            if (!donor_fits(stack, incoming, horizontal, minimum))
                continue;
            for (var k = 0; k < 2; ++k) {
                var split = split_forecast(base, incoming, stack, edges[e], base_nodes.length);
                if (!split)
                    continue;
                var share = k === 1 ? adjust_donor_share(split, base, stack, incoming, minimum) : 0;
                normalize(split.root, minimum);
                var group = horizontal === stack.parent.horizontal ? stack.parent : stack;
                consider(make_plan("split", split.root, stack, source, stack, edges[e], share), stack,
                         incumbent_effects(base_nodes, split.root, stack, group, horizontal, split.stack),
                         e, k);
            }
        }
    }

    if (source && !source.visible && options.first_presentation === true) {
        var found = reveal_group(source);
        var members = found ? found.group.children : [];
        for (i = 0; i < members.length; ++i) {
            var child = members[i];
            if (!child.stack || !child.visible || !in_neighborhood(child, profile, workspace)
                || !donor_fits(child, incoming, found.group.horizontal, minimum))
                continue;
            for (k = 0; k < 2; ++k) {
                var revealed = clone_tree(base);
                var revealed_source = find_order(revealed, source.order);
                add_incoming(revealed_source, incoming);
                var candidate = {
                    root: revealed,
                    group: find_order(revealed, found.group.order),
                    donor: find_order(revealed, child.order),
                    addition: find_order(revealed, found.addition.order),
                    stack: revealed_source
                };
                share = k === 1 ? adjust_donor_share(candidate, base, child, incoming, minimum) : 0;
                normalize(revealed, minimum);
                consider(make_plan("reveal", revealed, source, source, child, "", share), source,
                         incumbent_effects(base_nodes, revealed, child, found.group,
                                           found.group.horizontal, revealed_source),
                         4, k);
            }
        }
    }
    return complete_plan(best, incoming);
}
