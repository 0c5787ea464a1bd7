/*
 * Checks the encoder and decoder of the terminal canvas event payload, a JSON object that travels
 * beside a binary compact frame, and the separate codec of the presentation record. Sample frames
 * from the shared helpers are encoded, optionally edited as JSON or bytes, and decoded under a
 * chosen set of negotiated versions. Round trips compare the decoded payload with the one that
 * went in, while rejection tables pin the error code, field and message. Where a table entry holds
 * two faults, the expected error fixes which check runs first, so reordering checks in the codec
 * breaks these tests even if the same input is still refused. The remaining tests cover what is
 * tolerated, the total byte bound and the encoder's own refusals.
 */
#include "companion/canvas/terminal_canvas_compact_frame.h"
#include "companion/canvas/terminal_canvas_event_payload.h"
#include "companion/canvas/terminal_presentation.h"
#include "companion/tests/canvas/canvas_event_samples.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using namespace canvas_samples;
using Code = Protocol_error_code;
using Reason = Terminal_canvas_unavailable_reason;

// Starts from default-constructed versions and lets the caller change single fields, so a case
// spells out just its departure from the defaults. The edit must be callable: an empty function
// would throw here.
Canvas_versions with(std::function<void(Canvas_versions&)> const& edit)
{
    Canvas_versions versions;
    edit(versions);
    return versions;
}

// A frame with more than 256 styles, which only wide styles carry.
Terminal_canvas_frame wide_sample_frame()
{
    // 300 styles is past the 256 that a frame may have without wide styles.
    Terminal_canvas_frame frame = sample_frame(24, 80, 300, 3);
    frame.wide_styles = 1;
    // Both records are computed from the frame itself, so they come after its grid and styles are
    // final. A later change to either would leave them describing another frame.
    frame.color_references = color_references_for(frame);
    frame.content_extent = content_extent_for(frame);
    return frame;
}

// One payload to send through encoder and decoder under the same versions. An empty not_carried
// means that the decoded payload must equal the original in full.
struct Round_trip_case {
    char const* label;
    Terminal_canvas_event_payload payload;
    Canvas_versions versions;
    // What decoding gives back: the payload without what was not negotiated.
    std::function<void(Terminal_canvas_frame&)> not_carried;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the label for a failing
// parameter instead of dumping the bytes of the struct. It has to stay in the namespace of the
// type.
void PrintTo(Round_trip_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Terminal_canvas_event_payload_round_trip : public testing::TestWithParam<Round_trip_case> { };

// Encodes the payload, passes the object through JSON text, decodes it with the frame bytes and
// compares. The comparison covers the whole payload, so a member that either side forgets shows up
// without a check of its own.
TEST_P(Terminal_canvas_event_payload_round_trip, decodes_what_the_desktop_encodes)
{
    Encoded_payload const encoded = encode_payload(GetParam().payload, GetParam().versions);
    // Stops at once on an encoder error, since decoding an empty object afterwards would just
    // report a second, misleading failure.
    ASSERT_TRUE(encoded.error.ok())
        << encoded.error.field.toStdString() << ": " << encoded.error.message.toStdString();
    ASSERT_FALSE(encoded.object.isEmpty());
    // Frame bytes are present exactly when the canvas is available. An unavailable payload travels
    // as JSON alone.
    EXPECT_EQ(encoded.frame.isEmpty(), !GetParam().payload.available);

    // Works on a copy, because the parameter is const and the encoder was given the unedited
    // payload. Members left out for lack of negotiation are removed from the expectation, not from
    // the input.
    Terminal_canvas_event_payload expected = GetParam().payload;
    if (GetParam().not_carried)
        GetParam().not_carried(expected.frame);
    // Filled with a stale error beforehand so that the later comparison with an empty
    // Protocol_error proves that a successful decode clears it. With a fresh object, a decoder
    // that never touched the error would pass too.
    Protocol_error error { Code::invalid_message, u"stale"_s, u"stale"_s };
    // Through the JSON text, as it travels.
    QJsonObject const received =
        QJsonDocument::fromJson(QJsonDocument(encoded.object).toJson(QJsonDocument::Compact))
            .object();
    std::optional<Terminal_canvas_event_payload> const decoded =
        decode_payload(received, encoded.frame, GetParam().versions, &error);
    ASSERT_TRUE(decoded) << error.field.toStdString() << ": " << error.message.toStdString();
    EXPECT_EQ(error, Protocol_error {});
    EXPECT_EQ(*decoded, expected);
}

// The encoder drops optional members that were not negotiated and still succeeds, so those cases
// expect a payload with less in it, not an error. Wide styles are the exception: a frame that
// needs them is refused when they are not negotiated, which the encoder table below covers.
INSTANTIATE_TEST_SUITE_P(Members, Terminal_canvas_event_payload_round_trip,
    testing::Values(
        Round_trip_case { "every optional member", sample_payload(full_sample_frame()), {}, {} },
        Round_trip_case { "no optional member", sample_payload(sample_frame()), {}, {} },
        Round_trip_case { "colour references not negotiated", sample_payload(full_sample_frame()),
            with([](Canvas_versions& v) { v.color_references = 0; }),
            [](Terminal_canvas_frame& f) { f.color_references.reset(); } },
        Round_trip_case { "viewport geometry not negotiated", sample_payload(full_sample_frame()),
            with([](Canvas_versions& v) { v.viewport_geometry = 0; }),
            [](Terminal_canvas_frame& f) { f.viewport_geometry.reset(); } },
        Round_trip_case { "content extent not negotiated, nor so the presentation",
            sample_payload(full_sample_frame()),
            with([](Canvas_versions& v) { v.content_extent = 0; }),
            [](Terminal_canvas_frame& f) {
                // A presentation is judged against the content extent, so when the extent is not
                // sent the presentation goes with it, although its own version is still
                // negotiated.
                f.content_extent.reset();
                f.presentation.reset();
            } },
        Round_trip_case { "presentation not negotiated", sample_payload(full_sample_frame()),
            with([](Canvas_versions& v) { v.presentation = 0; }),
            [](Terminal_canvas_frame& f) { f.presentation.reset(); } },
        Round_trip_case { "nothing negotiated", sample_payload(full_sample_frame()),
            with([](Canvas_versions& v) {
                // Zero stands for "not negotiated" in each of these fields. The canvas version
                // keeps its default, because the payload as a whole still needs a supported one.
                v.content_extent = v.color_references = v.viewport_geometry = v.wide_styles =
                    v.presentation = 0;
            }),
            [](Terminal_canvas_frame& f) {
                // Four members disappear, one for each version set to zero except wide styles,
                // which this frame does not carry.
                f.content_extent.reset();
                f.color_references.reset();
                f.viewport_geometry.reset();
                f.presentation.reset();
            } },
        Round_trip_case { "wide styles", sample_payload(wide_sample_frame()), {}, {} },
        Round_trip_case { "a content extent and viewport geometry of later versions",
            [] {
                Terminal_canvas_frame frame = sample_frame();
                // Of a later version nothing but the version number survives decoding. The other
                // fields here already hold the values that the decoder fills in, so the payload
                // compares equal; any other value would be lost on the way and fail the test.
                frame.content_extent = Terminal_canvas_content_extent { 3, 1, 0, 0, 0 };
                frame.viewport_geometry = Terminal_canvas_viewport_geometry { 5, 0 };
                return sample_payload(frame);
            }(),
            {}, {} },
        Round_trip_case { "unavailable without a reason", unavailable_payload(), {}, {} },
        Round_trip_case { "unavailable for the grid's cell budget",
            unavailable_payload(Reason::grid_cell_budget_exceeded), {}, {} },
        Round_trip_case { "unavailable for a resource limit",
            unavailable_payload(Reason::resource_limit), {}, {} },
        Round_trip_case { "unavailable after a failed frame",
            unavailable_payload(Reason::frame_failed), {}, {} }));

// The encoded sample payloads the rejection cases edit.
enum class Base { frame, wide, unavailable, grid };

// The two halves of an encoded payload as values that a case can edit, without the error that the
// encoder reports next to them.
struct Encoded_base {
    QJsonObject object;
    QByteArray frame;
};

// Builds a valid payload of the wanted kind from scratch on each call, so an edit made by one case
// cannot leak into the next.
Encoded_base encoded_base(Base base)
{
    Terminal_canvas_event_payload payload;
    // Frame and wide differ in how they carry colour references: a member of the payload for the
    // first, nested in wide_styles for the second. Unavailable and grid differ in that the grid
    // reason brings rows, columns and a cell limit with it.
    switch (base) {
    case Base::frame:
        payload = sample_payload(full_sample_frame());
        break;
    case Base::wide:
        payload = sample_payload(wide_sample_frame());
        break;
    case Base::unavailable:
        payload = unavailable_payload(Reason::resource_limit);
        break;
    case Base::grid:
        payload = unavailable_payload(Reason::grid_cell_budget_exceeded);
        break;
    }
    // No versions of the case are passed here. They apply to decoding alone, which is how a case
    // can hand the decoder a member that its own negotiation does not allow.
    Encoded_payload const encoded = encode_payload(payload);
    // GoogleTest's fatal assertions need a function returning void, so this one ends the process
    // instead. Going on with an empty object would make rejection cases fail, or even pass, for
    // the wrong reason.
    if (!encoded.error.ok())
        qFatal("sample payload does not encode: %s", qPrintable(encoded.error.message));
    return { encoded.object, encoded.frame };
}

using Edit = std::function<void(QJsonObject&, QByteArray&)>;

// Replaces the member or adds it if absent, so the same helper serves for wrong values and for
// surplus members. The key is captured as a pointer and read when the edit runs, so it must
// outlive the case; string literals do.
Edit set(char const* key, QJsonValue value)
{
    return [=](QJsonObject& object, QByteArray&) { object.insert(QLatin1StringView(key), value); };
}

// Changes one key inside a nested object and leaves its siblings valid, so that a case breaks a
// single rule.
Edit set_in(char const* member, char const* key, QJsonValue value)
{
    return [=](QJsonObject& object, QByteArray&) {
        // toObject returns a copy, hence the write-back below. If the member is missing or is no
        // object, the copy is empty and the edit creates a nested object holding just this key.
        QJsonObject inner = object.value(QLatin1StringView(member)).toObject();
        inner.insert(QLatin1StringView(key), value);
        object.insert(QLatin1StringView(member), inner);
    };
}

// Runs the edits in order on the same object, so the second sees the result of the first. Cases
// use it to plant two faults and show which one is reported, or to drop a member that would
// otherwise hide the one under test.
Edit both(Edit first, Edit second)
{
    return [=](QJsonObject& object, QByteArray& frame) {
        first(object, frame);
        second(object, frame);
    };
}

// Removing a key that is absent does nothing, so a misspelt key would leave the payload valid and
// the case would fail by being accepted.
Edit remove(char const* key)
{
    return [=](QJsonObject& object, QByteArray&) { object.remove(QLatin1StringView(key)); };
}

// An empty edit leaves the encoded payload as it is, for cases where the versions alone cause the
// refusal. Code, field and message are compared exactly, so rewording a message in the codec means
// changing it here as well.
struct Rejection_case {
    char const* label;
    Base base;
    Edit edit;
    Canvas_versions versions;
    Code code;
    char const* field;
    char const* message;
};

void PrintTo(Rejection_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Terminal_canvas_event_payload_rejection : public testing::TestWithParam<Rejection_case> { };

// Encodes a valid payload, spoils it, and expects the decoder to return nothing and to describe
// the first rule that fails. The second call with a null error makes sure that the refusal does
// not depend on having somewhere to write the reason.
TEST_P(Terminal_canvas_event_payload_rejection, names_the_first_failing_rule)
{
    Encoded_base encoded = encoded_base(GetParam().base);
    if (GetParam().edit)
        GetParam().edit(encoded.object, encoded.frame);
    Protocol_error error;
    EXPECT_FALSE(decode_payload(encoded.object, encoded.frame, GetParam().versions, &error));
    // Compares the names of the codes instead of the values, so that a failure prints readable
    // text.
    EXPECT_EQ(protocol_error_code_name(error.code), protocol_error_code_name(GetParam().code));
    EXPECT_EQ(error.field.toStdString(), GetParam().field);
    EXPECT_EQ(error.message.toStdString(), GetParam().message);
    // Without an error to fill it still refuses.
    EXPECT_FALSE(decode_payload(encoded.object, encoded.frame, GetParam().versions, nullptr));
}

// The default versions, under which the unedited sample payloads decode. It is defined ahead of
// the tables that copy it into their cases.
Canvas_versions const negotiated;

// Wrong in two ways, with a number for a name and no version. It serves as a second fault, to show
// that the negotiated versions are checked before the capability.
QJsonValue const broken_capability = QJsonObject { { "name"_L1, 1 } };

// Version checks come before any member is read. A negotiated version the decoder does not know is
// refused even when the payload is fine, and colour framing is checked ahead of viewport framing,
// so setting both to 2 names color_references. Next comes the capability, then members present
// without negotiation. That last check comes ahead of the exact member check: a content extent on
// an unavailable payload is reported as not negotiated, not as surplus. An unnegotiated
// presentation has no case here because it is ignored.
INSTANTIATE_TEST_SUITE_P(Versions, Terminal_canvas_event_payload_rejection,
    testing::Values(
        Rejection_case { "content extent version 2 before the capability", Base::frame,
            set("capability", broken_capability),
            with([](Canvas_versions& v) { v.content_extent = 2; }), Code::unknown_capability,
            "payload.content_extent", "terminal canvas extent framing is unsupported" },
        Rejection_case { "colour references version -1", Base::frame, {},
            with([](Canvas_versions& v) { v.color_references = -1; }), Code::unknown_capability,
            "payload.color_references", "terminal canvas color framing is unsupported" },
        Rejection_case { "colour framing before viewport framing", Base::frame, {},
            with([](Canvas_versions& v) { v.color_references = v.viewport_geometry = 2; }),
            Code::unknown_capability, "payload.color_references",
            "terminal canvas color framing is unsupported" },
        Rejection_case { "viewport geometry version 2", Base::frame, {},
            with([](Canvas_versions& v) { v.viewport_geometry = 2; }), Code::unknown_capability,
            "payload.viewport_geometry",
            "terminal canvas viewport geometry framing is unsupported" },
        Rejection_case { "wide styles version 2", Base::frame, {},
            with([](Canvas_versions& v) { v.wide_styles = 2; }), Code::unknown_capability,
            "payload.wide_styles", "terminal canvas wide styles are unsupported" },
        Rejection_case { "a capability that is no object", Base::frame,
            set("capability", u"session_log.terminal_canvas"_s), negotiated,
            Code::invalid_field_type, "payload.capability",
            "capability envelope must be an object" },
        Rejection_case { "a capability with a third member", Base::frame,
            set_in("capability", "extra", 1), negotiated, Code::unknown_capability,
            "payload.capability", "terminal canvas capability is unsupported" },
        Rejection_case { "capability version 6", Base::frame, set_in("capability", "version", 6),
            negotiated, Code::unknown_capability, "payload.capability",
            "terminal canvas capability is unsupported" },
        Rejection_case { "another capability name", Base::frame,
            set_in("capability", "name", u"session_log.terminal"_s), negotiated,
            Code::unknown_capability, "payload.capability",
            "terminal canvas capability is unsupported" },
        Rejection_case { "canvas version 6 negotiated", Base::frame, {},
            with([](Canvas_versions& v) { v.canvas = 6; }), Code::unknown_capability,
            "payload.capability", "terminal canvas capability is unsupported" },
        Rejection_case { "an unknown unavailable reason", Base::unavailable,
            set("reason", u"tired"_s), negotiated, Code::field_out_of_range, "payload.reason",
            "terminal canvas unavailable reason is unsupported" },
        Rejection_case { "a content extent not negotiated on an unavailable payload",
            Base::unavailable, set("content_extent", QJsonObject {}),
            with([](Canvas_versions& v) { v.content_extent = 0; }), Code::unknown_capability,
            "payload.content_extent", "terminal canvas extent framing was not negotiated" },
        Rejection_case { "colour references not negotiated", Base::frame, {},
            with([](Canvas_versions& v) { v.color_references = 0; }), Code::unknown_capability,
            "payload.color_references", "terminal canvas color references were not negotiated" },
        Rejection_case { "viewport geometry not negotiated", Base::frame, {},
            with([](Canvas_versions& v) { v.viewport_geometry = 0; }), Code::unknown_capability,
            "payload.viewport_geometry",
            "terminal canvas viewport geometry framing was not negotiated" },
        Rejection_case { "wide styles not negotiated", Base::wide, {},
            with([](Canvas_versions& v) { v.wide_styles = 0; }), Code::unknown_capability,
            "payload.wide_styles", "terminal canvas wide styles were not negotiated" }));

// The permitted members depend on the state and the reason, and anything missing or extra yields
// one common error for the payload. Rows, columns and the limit, for example, belong to the grid
// reason, so removing just the reason turns them into surplus members. Wide styles are checked on
// their own: they exclude top-level colour references, hold exactly two members, and need colour
// references of a known version, since version 2 is refused there.
INSTANTIATE_TEST_SUITE_P(Members, Terminal_canvas_event_payload_rejection,
    testing::Values(Rejection_case { "wide styles beside colour references", Base::wide,
                        set("color_references", QJsonObject { { "version"_L1, 2 } }), negotiated,
                        Code::invalid_message, "payload.wide_styles",
                        "terminal canvas wide styles are invalid" },
        Rejection_case { "wide styles of version 2", Base::wide,
            set_in("wide_styles", "version", 2), negotiated, Code::invalid_message,
            "payload.wide_styles", "terminal canvas wide styles are invalid" },
        Rejection_case { "wide styles with a third member", Base::wide,
            set_in("wide_styles", "extra", 2), negotiated, Code::invalid_message,
            "payload.wide_styles", "terminal canvas wide styles are invalid" },
        Rejection_case { "wide colour references of version 2", Base::wide,
            set_in("wide_styles", "color_references", QJsonObject { { "version"_L1, 2 } }),
            negotiated, Code::invalid_message, "payload.wide_styles.color_references",
            "wide terminal canvas requires known color references" },
        Rejection_case { "wide colour references that are no object", Base::wide,
            set_in("wide_styles", "color_references", 1), negotiated, Code::invalid_field_type,
            "payload.wide_styles.color_references",
            "terminal canvas color references must be an object" },
        Rejection_case { "an extra member", Base::frame, set("extra", 1), negotiated,
            Code::invalid_message, "payload", "terminal canvas payload members are not exact" },
        Rejection_case { "a frame without its encoding", Base::frame, remove("encoding"),
            negotiated, Code::invalid_message, "payload",
            "terminal canvas payload members are not exact" },
        Rejection_case { "an unavailable payload with an encoding", Base::unavailable,
            set("encoding", u"cbor-row-groups"_s), negotiated, Code::invalid_message, "payload",
            "terminal canvas payload members are not exact" },
        Rejection_case { "an unavailable payload with a presentation", Base::unavailable,
            set("presentation", QJsonObject {}), negotiated, Code::invalid_message, "payload",
            "terminal canvas payload members are not exact" },
        Rejection_case { "the grid detail without its reason", Base::grid, remove("reason"),
            negotiated, Code::invalid_message, "payload",
            "terminal canvas payload members are not exact" },
        Rejection_case { "a state that is neither", Base::frame, set("state", u"paused"_s),
            negotiated, Code::invalid_message, "payload",
            "terminal canvas payload members are not exact" },
        Rejection_case { "an upper-case session id", Base::frame,
            set("session_id", sample_session_id().toUpper()), negotiated, Code::field_out_of_range,
            "payload.session_id", "session_id must be a canonical identity" }));

// Counters travel as decimal strings, because a JSON number held as a double cannot represent
// every 64-bit value. They have one spelling each: "007" and "" are not canonical, "1a" has a
// non-digit, and 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value. Sizing
// authority and font state are checked before the counters, so a payload with generation "g" and a
// blank family reports the family. Runtime generation precedes revision, and logical height
// precedes font weight. Font state faults share the field font_family, whichever member is wrong.
// Its text limit counts UTF-8 bytes: 129 two-byte letters make 258 and are refused.
INSTANTIATE_TEST_SUITE_P(Identity, Terminal_canvas_event_payload_rejection,
    testing::Values(Rejection_case { "generation 007", Base::frame, set("generation", u"007"_s),
                        negotiated, Code::invalid_decimal_sequence, "payload.generation",
                        "counter must use canonical decimal digits" },
        Rejection_case { "an empty generation", Base::frame, set("generation", u""_s), negotiated,
            Code::invalid_decimal_sequence, "payload.generation",
            "counter must use canonical decimal digits" },
        Rejection_case { "generation 1a", Base::frame, set("generation", u"1a"_s), negotiated,
            Code::invalid_decimal_sequence, "payload.generation",
            "counter must use ASCII decimal digits" },
        Rejection_case { "generation 0", Base::frame, set("generation", u"0"_s), negotiated,
            Code::field_out_of_range, "payload.generation",
            "counter is outside its permitted range" },
        Rejection_case { "generation past 64 bits", Base::frame,
            set("generation", u"18446744073709551616"_s), negotiated, Code::field_out_of_range,
            "payload.generation", "counter is outside its permitted range" },
        Rejection_case { "generation as a number", Base::frame, set("generation", 1), negotiated,
            Code::invalid_field_type, "payload.generation",
            "counter must be a canonical decimal string" },
        Rejection_case { "surface 0 with a frame", Base::frame, set("surface_id", u"0"_s),
            negotiated, Code::field_out_of_range, "payload.surface_id",
            "counter is outside its permitted range" },
        Rejection_case { "revision 0 after a bad runtime generation", Base::frame,
            both(set("runtime_generation", u"x"_s), set("revision", u"0"_s)), negotiated,
            Code::invalid_decimal_sequence, "payload.runtime_generation",
            "counter must use ASCII decimal digits" },
        Rejection_case { "an unknown sizing authority over a bad generation", Base::frame,
            both(set("generation", u"g"_s), set("sizing_authority", u"phone"_s)), negotiated,
            Code::field_out_of_range, "payload.sizing_authority",
            "terminal sizing authority is unsupported" },
        Rejection_case { "a sizing authority that is no text", Base::frame,
            set("sizing_authority", 1), negotiated, Code::field_out_of_range,
            "payload.sizing_authority", "terminal sizing authority is unsupported" },
        Rejection_case { "a blank font family over a bad generation", Base::frame,
            both(set("generation", u"g"_s), set("font_family", u"   "_s)), negotiated,
            Code::invalid_message, "payload.font_family", "terminal canvas font state is invalid" },
        Rejection_case { "a font style of 257 bytes", Base::frame,
            set("font_style", QString(257, u'x')), negotiated, Code::invalid_message,
            "payload.font_family", "terminal canvas font state is invalid" },
        Rejection_case { "a font family of 129 two-byte letters", Base::frame,
            set("font_family", QString(129, u'\u00e9')), negotiated, Code::invalid_message,
            "payload.font_family", "terminal canvas font state is invalid" },
        Rejection_case { "italic as a number", Base::frame, set("font_italic", 0), negotiated,
            Code::invalid_message, "payload.font_family", "terminal canvas font state is invalid" },
        Rejection_case { "restart as text", Base::frame, set("restart_available", u"true"_s),
            negotiated, Code::invalid_message, "payload.font_family",
            "terminal canvas font state is invalid" },
        Rejection_case { "sizing epoch 0", Base::frame, set("sizing_epoch", u"0"_s), negotiated,
            Code::field_out_of_range, "payload.sizing_epoch",
            "counter is outside its permitted range" },
        Rejection_case { "logical width 12", Base::frame, set("logical_width", 12), negotiated,
            Code::field_out_of_range, "payload.logical_width",
            "integer is outside its permitted range" },
        Rejection_case { "logical width 13.5", Base::frame, set("logical_width", 13.5), negotiated,
            Code::field_out_of_range, "payload.logical_width",
            "integer is outside its permitted range" },
        Rejection_case { "logical width as text", Base::frame, set("logical_width", u"720"_s),
            negotiated, Code::invalid_field_type, "payload.logical_width",
            "field must be a JSON integer" },
        Rejection_case { "logical height 4097", Base::frame, set("logical_height", 4097),
            negotiated, Code::field_out_of_range, "payload.logical_height",
            "integer is outside its permitted range" },
        Rejection_case { "font weight 0", Base::frame, set("font_weight", 0), negotiated,
            Code::field_out_of_range, "payload.font_weight",
            "integer is outside its permitted range" },
        Rejection_case { "font weight 1001 after a bad height", Base::frame,
            both(set("logical_height", 0), set("font_weight", 1001)), negotiated,
            Code::field_out_of_range, "payload.logical_height",
            "integer is outside its permitted range" }));

// The grid detail must bear out its reason: 100 by 100 is 10,000 cells, within the limit of
// 32,768, so the payload contradicts itself and the reason is blamed. Rows and columns are
// range-checked before that product: 0 rows would also be within the budget, yet the error names
// payload.rows.
INSTANTIATE_TEST_SUITE_P(Unavailable, Terminal_canvas_event_payload_rejection,
    testing::Values(
        Rejection_case { "a frame on an unavailable canvas", Base::unavailable,
            [](QJsonObject&, QByteArray& frame) { frame = "x"; }, negotiated, Code::invalid_message,
            "payload.frame", "an unavailable terminal canvas cannot carry a frame" },
        Rejection_case { "a grid within the budget", Base::grid,
            both(set("rows", 100), set("columns", 100)), negotiated, Code::field_out_of_range,
            "payload.reason", "terminal canvas resource-limit detail is invalid" },
        Rejection_case { "a cell limit other than 32768", Base::grid, set("cell_limit", 1000),
            negotiated, Code::field_out_of_range, "payload.reason",
            "terminal canvas resource-limit detail is invalid" },
        Rejection_case { "grid rows 0", Base::grid, set("rows", 0), negotiated,
            Code::field_out_of_range, "payload.rows", "integer is outside its permitted range" },
        Rejection_case { "grid columns 32769", Base::grid, set("columns", 32769), negotiated,
            Code::field_out_of_range, "payload.columns",
            "integer is outside its permitted range" }));

// Checks run from single values to their agreement with each other. The selector case lists just
// two styles for a frame of three, yet the bad selector 258 is reported, so values are checked
// before the count. In the same way a content extent or presentation that cannot be read gives a
// different error from one that reads well but disagrees with the frame or the extent, which is
// called incoherent. Scrollback of 2147483648 is 2^31, one more than a signed 32-bit integer
// holds. A byte after the frame is refused too, since the frame must be canonical CBOR to its end.
INSTANTIATE_TEST_SUITE_P(Frame, Terminal_canvas_event_payload_rejection,
    testing::Values(Rejection_case { "another encoding", Base::frame, set("encoding", u"cbor"_s),
                        negotiated, Code::invalid_message, "payload.frame",
                        "compact frame encoding or binary size is invalid" },
        Rejection_case { "no frame bytes", Base::frame,
            [](QJsonObject&, QByteArray& frame) { frame.clear(); }, negotiated,
            Code::invalid_message, "payload.frame",
            "compact frame encoding or binary size is invalid" },
        Rejection_case { "frame bytes with a byte after them", Base::frame,
            [](QJsonObject&, QByteArray& frame) { frame.append('\0'); }, negotiated,
            Code::invalid_message, "payload.frame", "compact frame is not canonical CBOR" },
        Rejection_case { "a colour selector of 258", Base::frame,
            set("color_references",
                QJsonObject { { "version"_L1, 1 },
                    { "styles"_L1,
                        QJsonArray { QJsonArray { 256, 256 }, QJsonArray { 258, 0 } } } }),
            negotiated, Code::field_out_of_range, "payload.color_references",
            "terminal canvas color selector is invalid" },
        Rejection_case { "colour references for two of three styles", Base::frame,
            set("color_references",
                QJsonObject { { "version"_L1, 1 },
                    { "styles"_L1, QJsonArray { QJsonArray { 256, 256 }, QJsonArray { 1, 2 } } } }),
            negotiated, Code::field_out_of_range, "payload.color_references",
            "terminal canvas color references are incoherent" },
        Rejection_case { "a content extent that is no object", Base::frame,
            set("content_extent", 2), negotiated, Code::invalid_field_type,
            "payload.content_extent", "terminal canvas content extent must be an object" },
        Rejection_case { "content extent version 0", Base::frame,
            set_in("content_extent", "version", 0), negotiated, Code::field_out_of_range,
            "payload.content_extent.version", "integer is outside its permitted range" },
        Rejection_case { "a content extent with a sixth member", Base::frame,
            set_in("content_extent", "extra", 0), negotiated, Code::invalid_message,
            "payload.content_extent", "terminal canvas content extent members are not exact" },
        Rejection_case { "an unknown buffer", Base::frame,
            set_in("content_extent", "active_buffer", u"secondary"_s), negotiated,
            Code::field_out_of_range, "payload.content_extent.active_buffer",
            "terminal canvas buffer is unsupported" },
        Rejection_case { "scrollback past 32 bits", Base::frame,
            set_in("content_extent", "scrollback_rows", 2147483648.0), negotiated,
            Code::field_out_of_range, "payload.content_extent.scrollback_rows",
            "integer is outside its permitted range" },
        Rejection_case { "a content bottom the frame does not have", Base::frame,
            set_in("content_extent", "content_bottom_row_exclusive", 23), negotiated,
            Code::field_out_of_range, "payload.content_extent", "content extent is incoherent" },
        Rejection_case { "a negative offset from the tail", Base::frame,
            set_in("content_extent", "offset_from_tail", -1), negotiated, Code::field_out_of_range,
            "payload.content_extent", "content extent is incoherent" },
        Rejection_case { "viewport geometry that is no object", Base::frame,
            set("viewport_geometry", QJsonArray {}), negotiated, Code::invalid_field_type,
            "payload.viewport_geometry", "terminal canvas viewport geometry must be an object" },
        Rejection_case { "a reserved width missing", Base::frame,
            set("viewport_geometry", QJsonObject { { "version"_L1, 1 } }), negotiated,
            Code::missing_field, "payload.viewport_geometry.reserved_right_width",
            "field must be a JSON number" },
        Rejection_case { "a reserved width as text", Base::frame,
            set_in("viewport_geometry", "reserved_right_width", u"1"_s), negotiated,
            Code::invalid_field_type, "payload.viewport_geometry.reserved_right_width",
            "field must be a JSON number" },
        Rejection_case { "a reserved width of 4096.5", Base::frame,
            set_in("viewport_geometry", "reserved_right_width", 4096.5), negotiated,
            Code::field_out_of_range, "payload.viewport_geometry.reserved_right_width",
            "number is outside its permitted range" },
        Rejection_case { "viewport geometry with a third member", Base::frame,
            set_in("viewport_geometry", "extra", 0), negotiated, Code::invalid_message,
            "payload.viewport_geometry", "terminal canvas viewport geometry is invalid" },
        Rejection_case { "no visible rows", Base::frame, set_in("presentation", "visible_rows", 0),
            negotiated, Code::invalid_message, "payload.presentation",
            "terminal canvas presentation is invalid" },
        Rejection_case { "a presentation without its content extent", Base::frame,
            remove("content_extent"), negotiated, Code::field_out_of_range, "payload.presentation",
            "terminal canvas presentation is incoherent" },
        Rejection_case { "a presentation ending inside the scrollback", Base::frame,
            set_in("presentation", "content_end_row_exclusive", 500), negotiated,
            Code::field_out_of_range, "payload.presentation",
            "terminal canvas presentation is incoherent" }));

// The counterpart of the rejection tables: input that looks odd but must be accepted, so that a
// newer sender does not lose its whole canvas over a record this decoder does not know. What
// cannot be interpreted is left out or reduced to its version.
TEST(Terminal_canvas_event_payload, reads_what_is_merely_unknown_or_not_negotiated)
{
    struct Case {
        char const* label;
        Base base;
        Edit edit;
        Canvas_versions versions;
        // Inspects the decoded payload, since acceptance alone would not show whether an unknown
        // record was dropped or misread.
        std::function<void(Terminal_canvas_event_payload const&)> check;
    };
    for (Case const& c :
        std::vector<Case> { { "an unreadable presentation while not negotiated", Base::frame,
                                set_in("presentation", "visible_rows", 0),
                                with([](Canvas_versions& v) { v.presentation = 0; }),
                                [](auto const& p) { EXPECT_FALSE(p.frame.presentation); } },
            { "a presentation of record version 3", Base::frame,
                set_in("presentation", "record_version", 3), negotiated,
                [](auto const& p) { EXPECT_FALSE(p.frame.presentation); } },
            { "a content extent of version 3 with any members", Base::frame,
                both(remove("presentation"),
                    set("content_extent",
                        QJsonObject { { "version"_L1, 3 }, { "more"_L1, true } })),
                negotiated,
                [](auto const& p) {
                    // The member named "more" is ignored and the usual members are not missed,
                    // because the version is looked at first. The presentation is removed from
                    // this input since it is judged against an extent whose rows are now unknown.
                    EXPECT_EQ(
                        p.frame.content_extent, (Terminal_canvas_content_extent { 3, 1, 0, 0, 0 }));
                } },
            { "viewport geometry of version 5", Base::frame,
                set("viewport_geometry", QJsonObject { { "version"_L1, 5 }, { "x"_L1, 1 } }),
                negotiated,
                [](auto const& p) {
                    // Under version 1 a surplus member is refused; under version 5 it is skipped
                    // and the width falls back to 0.
                    EXPECT_EQ(
                        p.frame.viewport_geometry, (Terminal_canvas_viewport_geometry { 5, 0 }));
                } },
            { "surface 0 while unavailable", Base::unavailable, set("surface_id", u"0"_s),
                negotiated, [](auto const& p) { EXPECT_EQ(p.surface_id, 0u); } },
            { "a grid of 200 by 200", Base::grid, {}, negotiated, [](auto const& p) {
                 // 200 by 200 is 40,000 cells, more than the limit of 32,768, so this detail
                 // agrees with its reason. The frame has to stay at its default value.
                 EXPECT_FALSE(p.available);
                 EXPECT_EQ(p.limit_rows, 200);
                 EXPECT_EQ(p.limit_columns, 200);
                 EXPECT_EQ(p.cell_limit, 32768);
                 EXPECT_EQ(p.frame, Terminal_canvas_frame {});
             } } }) {
        // Encoded anew for each case, as the edit changes the object and the bytes in place.
        Encoded_base encoded = encoded_base(c.base);
        if (c.edit)
            c.edit(encoded.object, encoded.frame);
        Protocol_error error;
        std::optional<Terminal_canvas_event_payload> const decoded =
            decode_payload(encoded.object, encoded.frame, c.versions, &error);
        // A fatal assertion, because the check dereferences the result. It also ends the loop, so
        // cases after a refused one do not run until that one is mended.
        ASSERT_TRUE(decoded) << c.label << ": " << error.message.toStdString();
        c.check(*decoded);
    }
}

// Finds the padding that brings a payload to exactly 131,072 bytes, expects it to be accepted,
// then adds one byte and expects a refusal. Testing both sides catches an error of one in the
// decoder's count.
TEST(Terminal_canvas_event_payload, bound_is_131072_bytes_with_the_binary_payload)
{
    // A content extent of a later version is not read member by member, so its padding adds
    // bytes and nothing else.
    Encoded_base encoded = encoded_base(Base::frame);
    // Without its rows the version 3 extent gives a presentation nothing to agree with, and the
    // resulting refusal would hide the size check.
    encoded.object.remove("presentation"_L1);
    QByteArray const frame = encoded.frame;
    // CBOR gives a byte string of 256 to 65,535 bytes a head of three bytes. The constants in the
    // size sum below hold for this range, so a sample frame outside it must stop the test instead
    // of shifting the bound unnoticed.
    ASSERT_GE(frame.size(), 256);
    ASSERT_LT(frame.size(), 65536);
    // Copies the object and replaces its extent. The letter p takes one byte in UTF-8 and needs no
    // escape in JSON, so each step of padding adds exactly one byte.
    auto const padded = [&](qsizetype padding) {
        QJsonObject object = encoded.object;
        object.insert("content_extent"_L1,
            QJsonObject { { "version"_L1, 3 }, { "pad"_L1, QString(padding, u'p') } });
        return object;
    };
    // Measured with the pad member already present but empty, so its key and quotes are counted
    // and the remaining distance to the bound is pure padding. Had the unpadded payload 5,000
    // bytes, for example, the padding would be 126,072.
    qsizetype const unpadded =
        QJsonDocument(padded(0)).toJson(QJsonDocument::Compact).size() + frame.size() + 3 + 2;
    QJsonObject const at_bound = padded(131072 - unpadded);

    Protocol_error error;
    EXPECT_TRUE(decode_payload(at_bound, frame, negotiated, &error)) << error.message.toStdString();
    // One byte over the bound. The frame is the same as before, so the JSON text alone makes the
    // difference.
    EXPECT_FALSE(decode_payload(padded(131072 - unpadded + 1), frame, negotiated, &error));
    EXPECT_EQ(error,
        (Protocol_error { Code::message_too_large, u"payload"_s,
            u"terminal canvas exceeds its wire byte bound"_s }));
}

// A payload given to the encoder as a struct, along with the error expected. Faults are planted in
// the fields and not in JSON, since nothing has been encoded yet.
struct Encoder_case {
    char const* label;
    Terminal_canvas_event_payload payload;
    Canvas_versions versions;
    Code code;
    char const* field;
    char const* message;
};

void PrintTo(Encoder_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Terminal_canvas_event_payload_encoder : public testing::TestWithParam<Encoder_case> { };

// The encoder must refuse on its own and leave no partial output that a caller might send.
TEST_P(Terminal_canvas_event_payload_encoder, refuses_what_the_phone_would_refuse)
{
    // Starts with old content, so that the check for empty bytes proves the encoder clears its
    // output on failure and does not merely leave it alone.
    QByteArray frame_bytes = "left over";
    Protocol_error error;
    Canvas_versions const& v = GetParam().versions;
    // Calls the encoder directly, as the test needs its own output buffer. The versions go in by
    // position, on both sides of the error pointer, so two of them swapped would put another
    // member's rule to the test.
    QJsonObject const object = encode_terminal_canvas_event_payload(GetParam().payload, frame_bytes,
        v.canvas, v.content_extent, v.color_references, v.viewport_geometry, &error, v.wide_styles,
        v.presentation);
    EXPECT_TRUE(object.isEmpty());
    EXPECT_TRUE(frame_bytes.isEmpty());
    EXPECT_EQ(protocol_error_code_name(error.code), protocol_error_code_name(GetParam().code));
    EXPECT_EQ(error.field.toStdString(), GetParam().field);
    EXPECT_EQ(error.message.toStdString(), GetParam().message);
}

// Takes the payload by value and returns the changed copy, which lets a table entry build its
// faulty payload within one expression.
Terminal_canvas_event_payload edited(
    Terminal_canvas_event_payload payload, std::function<void(Terminal_canvas_event_payload&)> edit)
{
    edit(payload);
    return payload;
}

// Unknown versions are refused even if the payload would not use them: the frame with content
// extent version 2 has no extent at all. Errors found in the frame are renamed for the payload,
// with those of the content extent under payload.content_extent and others, such as the cursor
// shape, under payload.frame. Some results differ from the decoder's for a similar fault:
// unnegotiated wide styles give collection_limit_exceeded here, and the grid detail names
// unavailable_reason where the decoder says reason. In the grid case, changing the rows to 100
// leaves 100 by 200, which is 20,000 cells and within the budget.
INSTANTIATE_TEST_SUITE_P(Payloads, Terminal_canvas_event_payload_encoder,
    testing::Values(
        Encoder_case { "wide styles not negotiated", sample_payload(wide_sample_frame()),
            with([](Canvas_versions& v) { v.wide_styles = 0; }), Code::collection_limit_exceeded,
            "payload.wide_styles", "terminal canvas wide styles were not negotiated" },
        Encoder_case { "a content extent error under the payload's member",
            edited(sample_payload(full_sample_frame()),
                [](Terminal_canvas_event_payload& p) {
                    // The sample's real content reaches further down than row 1, so the extent is
                    // well formed but no longer matches the cells of its frame.
                    p.frame.content_extent->content_bottom_row_exclusive = 1;
                }),
            negotiated, Code::field_out_of_range, "payload.content_extent",
            "content extent is incoherent" },
        Encoder_case { "a content extent version error under the payload's member",
            edited(sample_payload(full_sample_frame()),
                [](Terminal_canvas_event_payload& p) {
                    // Version 0 is invalid, unlike a later version, which the encoder accepts. The
                    // path ends in record_version, the name of the field, while the decoder names
                    // the JSON key version.
                    p.frame.content_extent->record_version = 0;
                }),
            negotiated, Code::field_out_of_range, "payload.content_extent.record_version",
            "content extent version is invalid" },
        Encoder_case { "other frame errors under the frame",
            edited(sample_payload(sample_frame()),
                [](Terminal_canvas_event_payload& p) { p.frame.cursor.shape = 3; }),
            negotiated, Code::field_out_of_range, "payload.frame.cursor.shape",
            "cursor shape is unsupported" },
        Encoder_case { "canvas version 6", sample_payload(sample_frame()),
            with([](Canvas_versions& v) { v.canvas = 6; }), Code::unknown_capability,
            "payload.capability", "terminal canvas capability is unsupported" },
        Encoder_case { "content extent version 2", sample_payload(sample_frame()),
            with([](Canvas_versions& v) { v.content_extent = 2; }), Code::unknown_capability,
            "payload.content_extent", "terminal canvas extent framing is unsupported" },
        Encoder_case { "a session id that is no identity",
            edited(sample_payload(sample_frame()),
                [](Terminal_canvas_event_payload& p) { p.session_id = u"session"_s; }),
            negotiated, Code::field_out_of_range, "payload",
            "terminal canvas authority identity is invalid" },
        Encoder_case { "surface 0 with a frame",
            edited(sample_payload(sample_frame()),
                [](Terminal_canvas_event_payload& p) { p.surface_id = 0; }),
            negotiated, Code::field_out_of_range, "payload",
            "terminal canvas authority identity is invalid" },
        Encoder_case { "an unknown sizing authority",
            edited(sample_payload(sample_frame()),
                [](Terminal_canvas_event_payload& p) {
                    // The cast makes a value that the codec does not support, as memory or a newer
                    // enumerator could. It must be caught before it is turned into text for the
                    // payload.
                    p.sizing_authority = static_cast<Terminal_sizing_authority>(3);
                }),
            negotiated, Code::field_out_of_range, "payload",
            "terminal canvas authority identity is invalid" },
        Encoder_case { "an available canvas with unavailable detail",
            edited(sample_payload(sample_frame()),
                [](Terminal_canvas_event_payload& p) { p.cell_limit = 32768; }),
            negotiated, Code::invalid_message, "payload",
            "an available terminal canvas cannot carry unavailable detail" },
        Encoder_case { "an unavailable canvas with a frame",
            edited(
                unavailable_payload(), [](Terminal_canvas_event_payload& p) { p.frame.rows = 1; }),
            negotiated, Code::invalid_message, "payload.frame",
            "an unavailable terminal canvas cannot carry a frame" },
        Encoder_case { "a grid within the budget",
            edited(unavailable_payload(Reason::grid_cell_budget_exceeded),
                [](Terminal_canvas_event_payload& p) { p.limit_rows = 100; }),
            negotiated, Code::field_out_of_range, "payload.unavailable_reason",
            "terminal canvas resource-limit detail is invalid" },
        Encoder_case { "grid detail with another reason",
            edited(unavailable_payload(Reason::frame_failed),
                [](Terminal_canvas_event_payload& p) { p.limit_rows = 200; }),
            negotiated, Code::invalid_message, "payload",
            "terminal canvas unavailable detail is incomplete" },
        Encoder_case { "an unknown reason",
            edited(unavailable_payload(),
                [](Terminal_canvas_event_payload& p) {
                    // An unknown reason is reported as incomplete detail, the same error as grid
                    // rows given with another reason.
                    p.unavailable_reason = static_cast<Reason>(4);
                }),
            negotiated, Code::invalid_message, "payload",
            "terminal canvas unavailable detail is incomplete" }));

// Covers the case where the frame alone is acceptable and the JSON beside it is what makes the
// payload too large.
TEST(Terminal_canvas_event_payload, encoder_refuses_a_wide_palette_past_the_wire_bound)
{
    // 8,000 styles of one-byte colours and as many empty cells keep the compact frame under
    // its bound, while the wide colour references take the payload past 131,072 bytes.
    auto const wide_frame = [](int styles) {
        // Builds a frame with one cell per style. The grid has 10,000 places, so the style count
        // must not exceed that, or cells would fall on rows outside it. The sizes agree with each
        // other: 100 cells of width 40 give the logical width of 4,000.
        Terminal_canvas_frame frame;
        frame.rows = 100;
        frame.columns = 100;
        frame.cell_width = 40;
        frame.cell_height = 40;
        frame.logical_width = 4000;
        frame.logical_height = 4000;
        frame.default_foreground = 1;
        frame.default_background = 2;
        frame.cursor_color = 3;
        // The first style uses the default foreground and background set above.
        frame.styles.push_back({ 1, 2, 0 });
        // The remainder keeps the colour between 0 and 19, and CBOR stores integers up to 23 in a
        // single byte. Larger colours would swell the compact frame and could push it past its own
        // bound first.
        for (int i = 1; i < styles; ++i)
            frame.styles.push_back({ std::uint32_t(i % 20), 0, 0 });
        for (int i = 0; i < styles; ++i) {
            kzr_terminal::Terminal_canvas_cell cell;
            // Fills the grid row by row in ascending order. With 8,000 styles the last index,
            // 7,999, lands on row 79 and column 99.
            cell.row = i / 100;
            cell.column = i % 100;
            cell.style = std::uint16_t(i);
            frame.cells.push_back(cell);
        }
        frame.wide_styles = 1;
        // Derived from the finished style list, so it has to follow the loops; computed earlier it
        // would cover fewer styles than the frame has.
        frame.color_references = color_references_for(frame);
        return frame;
    };
    // 2,000 styles are already far past 256, so this success shows that the refusal of 8,000 comes
    // from size and not from the use of wide styles.
    Encoded_payload const fits = encode_payload(sample_payload(wide_frame(2000)));
    EXPECT_TRUE(fits.error.ok()) << fits.error.message.toStdString();

    Encoded_payload const too_large = encode_payload(sample_payload(wide_frame(8000)));
    // Confirms that the compact frame is within 98,304 bytes, so the refusal can be put down to
    // the bound on the whole payload.
    ASSERT_LE(encode_compact_terminal_canvas_frame(wide_frame(8000)).size(), 98304);
    EXPECT_TRUE(too_large.object.isEmpty());
    EXPECT_EQ(too_large.error,
        (Protocol_error { Code::message_too_large, u"payload"_s,
            u"terminal canvas exceeds its wire byte bound"_s }));
}

// Tests the presentation record without a payload around it. Decoding has three outcomes: a
// presentation, an acceptable record with no presentation because its version is unknown, and an
// unacceptable one. The payload decoder accepts the second and refuses the third.
TEST(Terminal_presentation, round_trips_and_refuses_what_it_cannot_read)
{
    kzr_terminal::Terminal_canvas_presentation const presentation =
        presentation_for(full_sample_frame());
    QJsonObject const object = terminal_presentation::encode(presentation);
    // The reader wants exactly these members, as the cases with an eleventh and with a missing one
    // show. A member added to the record therefore needs a change to both sides and to this count.
    EXPECT_EQ(object.size(), 10);
    terminal_presentation::Decoded_presentation const decoded =
        terminal_presentation::decode(object);
    EXPECT_TRUE(decoded.acceptable);
    EXPECT_EQ(decoded.presentation, presentation);
    // Written out as a literal, so that renaming the constant's text by accident fails here.
    EXPECT_EQ(terminal_presentation::k_capability, u"session_log.terminal_canvas.presentation");

    // Decodes a changed copy, so each case starts from the same valid record. An undefined value
    // stands for removal.
    auto const edit = [&](char const* key, QJsonValue value) {
        QJsonObject edited_object = object;
        if (value.isUndefined())
            edited_object.remove(QLatin1StringView(key));
        else
            edited_object.insert(QLatin1StringView(key), value);
        return terminal_presentation::decode(edited_object);
    };
    // Undefined is not the same as a default QJsonValue, which is null and would be stored as a
    // member that is present.
    QJsonValue const absent(QJsonValue::Undefined);
    // Holds the decoder's result and not its input, so decoding has already happened by the time
    // the loop below runs.
    struct Case {
        char const* label;
        terminal_presentation::Decoded_presentation decoded;
        bool acceptable;
        bool has_presentation;
    };
    // A positive version above the known one is tolerated, whether in version or record_version,
    // but it has to be a valid number: -1, text and 2^31, which exceeds a signed 32-bit integer,
    // are refused. Within a known version nothing is tolerated: an unknown policy, a fraction or a
    // clear page starting past the content end makes the whole record unacceptable.
    for (Case const& c :
        std::vector<Case> { { "record version 3", edit("record_version", 3), true, false },
            { "version 2", edit("version", 2), true, false },
            { "a negative version", edit("version", -1), false, false },
            { "version as text", edit("version", u"1"_s), false, false },
            { "record version 2^31", edit("record_version", 2147483648.0), false, false },
            { "an eleventh member", edit("extra", 0), false, false },
            { "a member missing", edit("frozen", absent), false, false },
            { "an unknown policy", edit("policy", u"tail"_s), false, false },
            { "the native policy", edit("policy", u"native"_s), true, true },
            { "visible rows 0", edit("visible_rows", 0), false, false },
            { "visible rows 32769", edit("visible_rows", 32769), false, false },
            { "covered rows 32769", edit("covered_rows", 32769), false, false },
            { "a clear page after the content end", edit("clear_page_start_row", 525), false,
                false },
            { "a fractional row", edit("covered_rows", 1.5), false, false },
            { "frozen as a number", edit("frozen", 1), false, false },
            { "no object", terminal_presentation::decode(QJsonValue(1)), false, false } }) {
        EXPECT_EQ(c.decoded.acceptable, c.acceptable) << c.label;
        // Checked apart from acceptability, since a later version is acceptable yet yields
        // nothing, and a single flag could not tell that from a record that was read.
        EXPECT_EQ(c.decoded.presentation.has_value(), c.has_presentation) << c.label;
    }

    kzr_terminal::Terminal_canvas_presentation other = presentation;
    // The encoder answers with an empty object for a policy or version it cannot write. It is
    // stricter than the reader here, which accepts record version 3 without interpreting it.
    other.policy = 2;
    EXPECT_TRUE(terminal_presentation::encode(other).isEmpty());
    // Restores the valid record first, so that the version is the sole fault and the policy from
    // the check above cannot cause the empty result.
    other = presentation;
    other.record_version = 3;
    EXPECT_TRUE(terminal_presentation::encode(other).isEmpty());
}

} // namespace
} // namespace corvantic::companion
