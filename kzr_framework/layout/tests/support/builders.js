// Builders of placement snapshots and readers of plans for the planner's tests. Evaluates to a
// function of the planner library that returns the builders.
(function(Geometry) {
var items = {};

// One identity per name, as live items have.
function item(name)
{
    if (!items[name])
        items[name] = { name : name };
    return items[name];
}

// "e" or "e3" expanding (weight 3); "p120" preferred 120; "p120a200" with actual 200.
function record(sizing)
{
    if (sizing === undefined || sizing === null)
        return { policy : "expanding", preferred_size : 0, actual : 0, weight : 1 };
    var match = /^e([0-9.]*)$/.exec(sizing);
    if (match)
        return {
            policy : "expanding",
            preferred_size : 0,
            actual : 0,
            weight : match[1] ? Number(match[1]) : 1
        };
    match = /^p([0-9.]+)(?:a([0-9.]+))?$/.exec(sizing);
    if (match)
        return {
            policy : "preferred",
            preferred_size : Number(match[1]),
            actual : match[2] ? Number(match[2]) : 0,
            weight : 1
        };
    throw new Error("unknown sizing " + sizing);
}

// Fields: kind, region, min [w, h], comfortable [w, h], desired [w, h], aspect [lo, hi],
// panels (names), kinds. Unset extents follow the one before, as the tree's profiles do.
function profile(fields)
{
    fields = fields || {};
    var minimum = fields.min || [ 50, 50 ];
    var comfortable = fields.comfortable || minimum;
    var desired = fields.desired || comfortable;
    var aspect = fields.aspect || [ 0, 0 ];
    return {
        kind : fields.kind || "panel",
        region : fields.region || "any",
        preferred_panels : (fields.panels || []).map(item),
        preferred_kinds : fields.kinds || [],
        minimum_width : minimum[0],
        minimum_height : minimum[1],
        comfortable_width : comfortable[0],
        comfortable_height : comfortable[1],
        desired_width : desired[0],
        desired_height : desired[1],
        minimum_aspect : aspect[0],
        maximum_aspect : aspect[1]
    };
}

function panel(name, panel_profile, presentable)
{
    return {
        item : item(name),
        profile : panel_profile || null,
        presentable : presentable !== false
    };
}

function stack(name, panels, sizing)
{
    return {
        item : item(name),
        stack : true,
        horizontal : false,
        visible : true,
        children : [],
        panels : panels,
        slot_sizing : record(sizing),
        rect : { x : 0, y : 0, width : 0, height : 0 }
    };
}

function node(name, horizontal, children, sizing)
{
    return {
        item : item(name),
        stack : false,
        horizontal : horizontal,
        visible : true,
        children : children,
        panels : [],
        slot_sizing : record(sizing),
        rect : { x : 0, y : 0, width : 0, height : 0 }
    };
}

// A snapshot laid out as the live split nodes lay it out.
function snapshot(root, width, height, minimum)
{
    root.rect = { x : 0, y : 0, width : width, height : height };
    Geometry.allocate(root, minimum === undefined ? 50 : minimum);
    return root;
}

function incoming(name, incoming_profile, preferred_size, presentable)
{
    var result = {
        item : item(name),
        profile : incoming_profile || null,
        preferred_size : preferred_size || 0
    };
    if (presentable !== undefined)
        result.presentable = presentable;
    return result;
}

function label(node_or_item)
{
    if (!node_or_item)
        return "-";
    if (node_or_item.name)
        return node_or_item.name;
    if (node_or_item.item)
        return node_or_item.item.name;
    return node_or_item.token || "?";
}

function number(value)
{
    return String(Math.round(value * 1000) / 1000);
}

// "h(a[p1 ~p2] v(b[p3] new_stack[x]))": orientation, stacks with panels (~ hidden).
function shape(model)
{
    if (!model)
        return "null";
    if (model.stack) {
        return label(model) + "["
            + model.panels
                  .map(function(
                      entry) { return (entry.presentable ? "" : "~") + label(entry.item); })
                  .join(" ")
            + "]";
    }
    return (model.horizontal ? "h" : "v") + "(" + model.children.map(shape).join(" ") + ")";
}

// "a=0,0,500,600 b=500,0,500,600": the visible stacks' rects, in pre-order.
function rects(model)
{
    return Geometry.collect_nodes(model, [])
        .filter(function(entry) { return entry.stack && entry.visible; })
        .map(function(entry) {
            var rect = entry.rect;
            return label(entry) + "=" +
                [ rect.x, rect.y, rect.width, rect.height ].map(number).join(",");
        })
        .join(" ");
}

// "a:e1 new_stack:p150a0": every node's sizing record but the root's, in pre-order.
function sizing(model)
{
    return Geometry.collect_nodes(model, [])
        .slice(1)
        .map(function(entry) {
            var record = entry.slot_sizing;
            var text = record.policy === "expanding"
                ? "e" + number(record.weight)
                : "p" + number(record.preferred_size) + "a" + number(record.actual);
            return label(entry) + ":" + text;
        })
        .join(" ");
}

function describe(plan)
{
    if (!plan)
        return "null";
    var text = plan.kind + " target=" + label(plan.target) + " donor=" + label(plan.donor);
    if (plan.edge)
        text += " edge=" + plan.edge;
    if (plan.adjusted_extent > 0)
        text += " share=" + number(plan.adjusted_extent);
    return text;
}

return {
    item : item,
    record : record,
    profile : profile,
    panel : panel,
    stack : stack,
    node : node,
    snapshot : snapshot,
    incoming : incoming,
    label : label,
    shape : shape,
    rects : rects,
    sizing : sizing,
    describe : describe
};
})
