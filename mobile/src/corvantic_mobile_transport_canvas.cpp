/*
 * Turns canvas events into the terminal picture that listeners receive through
 * terminal_canvas_changed. A frame event is decoded, checked against the negotiated capabilities,
 * the followed session and the last applied identity, and then replaces the canvas as a whole.
 * Images travel separately: the frame event announces a token, an assembler is told to expect it,
 * and later chunk events add the images to the frame already shown. Row coverage that depends on
 * images is held back in the same way until its own assembler has them. The chunk handlers
 * therefore need an earlier frame event that left a canvas in m_terminal_canvas, and do nothing
 * without one.
 */
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/canvas/terminal_canvas_row_coverage.h"
#include "companion/canvas/terminal_image_placement.h"
#include "companion/canvas/terminal_images_record.h"
#include "companion/canvas/terminal_mouse.h"
#include "kzr_terminal/touch_selection_codec.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/mobile_diagnostics.h"

#include <QJsonDocument>

#include <tuple>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Event_message;
using corvantic::companion::Terminal_canvas_event_payload;
using corvantic::companion::Terminal_canvas_frame;
using corvantic::companion::Terminal_images;

// Stands in where an announcement or coverage token is refused, so the frame carries an explicit
// failed status rather than no images at all.
Terminal_images failed_images()
{
    return { 1, corvantic::companion::Terminal_images_status::failed, {} };
}

// Takes its argument by value, so the removal never reaches the caller's payload. Two payloads
// that differ only in their images compare equal once both have passed through here.
QJsonObject without_images(QJsonObject payload)
{
    payload.remove("images"_L1);
    return payload;
}

// Copies everything except the frame itself, which the caller attaches when the payload is
// available. The reason and limits are filled in only for an unavailable payload; otherwise those
// fields keep their defaults.
Mirrored_terminal_canvas mirrored_canvas_of(Terminal_canvas_event_payload const& payload)
{
    Mirrored_terminal_canvas canvas;
    canvas.session_id = payload.session_id;
    canvas.follow_generation = payload.generation;
    canvas.runtime_generation = payload.runtime_generation;
    canvas.surface_id = payload.surface_id;
    canvas.revision = payload.revision;
    canvas.sizing_authority = static_cast<std::int32_t>(payload.sizing_authority);
    canvas.sizing_epoch = payload.sizing_epoch;
    canvas.logical_width = payload.logical_width;
    canvas.logical_height = payload.logical_height;
    canvas.font_family = payload.font_family;
    canvas.font_style = payload.font_style;
    canvas.font_weight = payload.font_weight;
    canvas.font_italic = payload.font_italic;
    canvas.restart_available = payload.restart_available;
    if (!payload.available) {
        canvas.unavailable_reason = static_cast<std::int32_t>(payload.unavailable_reason);
        canvas.unavailable_rows = payload.limit_rows;
        canvas.unavailable_columns = payload.limit_columns;
        canvas.unavailable_cell_limit = payload.cell_limit;
    }
    return canvas;
}

// What an images member announces: the record's token, and how it continues the one before.
struct Images_announcement {
    // Decided last, after the token, key and placement have been read, because it depends on how
    // many optional members were present and whether the placement could be read.
    bool valid = false;
    QString token;
    // Stays empty unless the continuity capability is at 3 and the member is present.
    QByteArray continuity_key;
    // Empty both when no placement was sent and when it could not be read; only the second case
    // makes the announcement invalid.
    std::optional<corvantic::terminal_images::Placement> placement;
};

} // namespace

// Runs in two phases. Up to the identity comparison an event can be dropped with the shown canvas
// left alone, or clear it when its contract is broken. Past that point the event is accepted: the
// old canvas is discarded, the new identity stored, and dependent state brought up to date before
// listeners hear of the frame.
void Corvantic_mobile_transport_source::apply_canvas_frame_event(Event_message const& event)
{
    auto const negotiated = [this](QString const& name) {
        return m_negotiated_capabilities.value(name, 0);
    };
    // Zeroed up front so that any outcome other than another presentation fault ends the run; the
    // old count is kept locally to be continued below.
    int const presentation_faults = std::exchange(m_consecutive_presentation_faults, 0);
    // A capability that was not negotiated reads as 0, so it fails these exact version checks just
    // as a different version does.
    if (negotiated(u"session_log.terminal_canvas"_s) != 7
        || negotiated(u"session_log.terminal_canvas.binary"_s) != 1) {
        clear_terminal_canvas(false);
        return;
    }
    std::optional<corvantic::companion::Terminal_canvas_binary_payload> const binary =
        corvantic::companion::decode_terminal_canvas_binary_payload(event.binary_payload);
    // Three reasons to refuse: the binary part does not decode, the compact JSON and binary
    // together exceed the limit, or the row coverage is announced in one part only. The last test
    // works by equality: a member with empty bytes gives true == true, and bytes without a member
    // give false == false, while consistent pairs differ.
    if (!binary
        || QJsonDocument(event.payload).toJson(QJsonDocument::Compact).size()
                + event.binary_payload.size()
            > corvantic::companion::k_terminal_canvas_payload_max_bytes
        || event.payload.contains("row_coverage"_L1) == binary->row_coverage.isEmpty()) {
        clear_terminal_canvas(false);
        return;
    }
    bool const images_negotiated = negotiated(u"session_log.terminal_canvas.images"_s) == 2;
    // The optional members are taken out of a copy, so a fault in one of them costs only that
    // feature instead of the whole frame. The event's own payload stays intact because it is
    // compared and stored further down.
    QJsonObject copy = event.payload;
    QJsonValue const coverage_member = copy.take("row_coverage"_L1);
    QJsonValue const selection_member = copy.take("selection"_L1);
    QJsonValue const mouse_member = copy.take("mouse_input"_L1);
    QJsonValue const word_query_member = copy.take("word_query"_L1);
    // Without the capability the member stays in the copy given to the decoder, and the undefined
    // value here makes every later isObject() test fail.
    QJsonValue const images_member =
        images_negotiated ? copy.take("images"_L1) : QJsonValue(QJsonValue::Undefined);

    corvantic::companion::Protocol_error error;
    std::optional<Terminal_canvas_event_payload> decoded =
        corvantic::companion::decode_terminal_canvas_event_payload(copy, binary->frame, 7,
            negotiated(u"session_log.terminal_canvas.content_extent"_s),
            negotiated(u"session_log.terminal_canvas.color_references"_s),
            negotiated(u"session_log.terminal_canvas.viewport_geometry"_s), &error, u"payload"_s,
            negotiated(u"session_log.terminal_canvas.wide_styles"_s),
            negotiated(u"session_log.terminal_canvas.presentation"_s));
    if (!decoded) {
        if (error.field.endsWith("presentation"_L1)) {
            // One frame with a bad presentation keeps the canvas shown; a run of them would
            // leave a stale canvas looking live.
            m_consecutive_presentation_faults = presentation_faults + 1;
            // With faults in a row, the first stores 1 and returns with the canvas kept, the
            // second stores 2, logs and clears, and the third stores 3 and clears without logging
            // again.
            if (m_consecutive_presentation_faults < 2)
                return;
            if (m_consecutive_presentation_faults == 2)
                write_mobile_diagnostic(QtWarningMsg,
                    u"CORVANTIC_COMPANION_CANVAS side=companion milestone=cleared "
                    "cause=presentation_refused session=%1 field=%2"_s.arg(
                        corvantic::companion::diagnostic_identity_tag(m_selected_session_id),
                        error.field),
                    mobile_diagnostic_category());
        }
        clear_terminal_canvas(false);
        return;
    }
    Terminal_canvas_event_payload& payload = *decoded;
    Terminal_canvas_frame& frame = payload.frame;

    // Mouse input that fails validation is dropped on its own; the frame is still shown.
    if (negotiated(u"session_log.terminal_canvas.mouse_input"_s) == 1) {
        frame.mouse_input = corvantic::terminal_mouse::decode_frame(mouse_member);
        if (!corvantic::companion::terminal_canvas_mouse_input_is_valid(frame))
            frame.mouse_input.reset();
    }
    if (negotiated(u"session_log.terminal_canvas.selection"_s) == 1) {
        std::optional<kzr_terminal::Terminal_canvas_selection> selection =
            kzr_terminal::touch_selection_codec::decode_frame(selection_member);
        // A selection must describe the same grid as the frame. One made for 24 rows is discarded
        // when the frame has 30, since its coordinates would not fit.
        if (selection && selection->source.rows == frame.rows
            && selection->source.columns == frame.columns) {
            if (negotiated(u"terminal.selection.word_query"_s) == 1
                && kzr_terminal::touch_selection_codec::decode_word_query_marker(word_query_member)
                    == std::uint16_t(1))
                selection->word_query = 1;
            frame.selection = std::move(selection);
        }
    }

    // An event for another session or an earlier follow is ignored without clearing, because the
    // canvas shown does not belong to it.
    if (payload.session_id != m_selected_session_id || payload.session_id != m_follow_session_id
        || m_follow_generation != payload.generation)
        return;

    Images_announcement announcement;
    QJsonObject const images_object = images_member.toObject();
    announcement.token = images_object.value("token"_L1).toString();
    bool has_continuity = false;
    bool has_placement = false;
    if (negotiated(u"session_log.terminal_canvas.images.continuity"_s) == 3) {
        has_continuity = images_object.contains("continuity"_L1);
        has_placement = images_object.contains("placement"_L1);
        if (has_continuity)
            announcement.continuity_key = corvantic::terminal_images::read_continuity_key(
                images_object.value("continuity"_L1));
        if (has_placement)
            announcement.placement = corvantic::terminal_images::read_placement(
                images_object.value("placement"_L1), frame.rows);
    }
    // Kept apart from the validity flag because a version 2 object with bad contents is shown as
    // failed images, whereas another version counts as no images.
    bool const images_version_2 = images_object.value("version"_L1).toInt(0) == 2;
    // The size check refuses unknown members. Version, token and placement make 3 = 2 + 0 + 1; one
    // more unexpected member makes 4 and invalidates the announcement. An optional member whose
    // capability was not negotiated is also unexpected, as its flag stays false.
    announcement.valid = payload.available && images_member.isObject() && images_version_2
        && images_object.size() == 2 + int(has_continuity) + int(has_placement)
        && (!has_placement || announcement.placement)
        && corvantic::companion::terminal_images_token_is_valid(announcement.token);
    // Deferred in a lambda so that an event dropped by the identity comparison cannot redirect the
    // assembler away from the images of the frame shown.
    auto const expect_frame_images = [&] {
        m_frame_images_assembler.expect(payload.session_id, payload.generation,
            payload.runtime_generation, payload.surface_id, announcement.token,
            announcement.continuity_key, announcement.placement);
    };

    if (m_canvas_identity) {
        // Tuples compare from left to right, so the revision matters only within one runtime
        // generation and surface. With those equal, revision 9 after 10 is older and dropped, 10
        // is a repeat, and 11 goes on as a new frame.
        auto const incoming =
            std::tuple(payload.runtime_generation, payload.surface_id, payload.revision);
        auto const applied = std::tuple(m_canvas_identity->runtime_generation,
            m_canvas_identity->surface_id, m_canvas_identity->revision);
        if (payload.runtime_generation < m_canvas_identity->runtime_generation)
            return;
        if (incoming <= applied) {
            // Same or older: only the images of the frame shown may change.
            if (incoming != applied || !announcement.valid || !m_terminal_canvas
                || !m_terminal_canvas->frame
                || without_images(event.payload) != without_images(m_canvas_payload)
                || event.binary_payload != m_canvas_binary_payload)
                return;
            // The stored payload needs no update here, since later repeats are compared with their
            // images removed.
            expect_frame_images();
            Terminal_canvas_frame updated = *m_terminal_canvas->frame;
            updated.images = m_frame_images_assembler.images(updated.rows);
            publish_canvas_frame(std::move(updated));
            return;
        }
    }

    // Asked again as the method proceeds, because signals and the calls below can run other code;
    // once it no longer holds, the method leaves without touching further members.
    Guard const guard(this);
    // A frame of the same session and follow that still offers a restart shows that the accepted
    // one did not take effect. The restart state is cleared before the notice goes out, so
    // listeners do not find it still pending.
    if (m_accepted_session_restart && payload.session_id == m_accepted_session_restart->session_id
        && payload.generation == m_accepted_session_restart->follow_generation
        && payload.restart_available) {
        m_accepted_session_restart.reset();
        m_pending_session_restart.reset();
        m_session_restart_status_request_id.clear();
        Q_EMIT repository_notice(u"The session restart did not complete."_s);
        if (!guard.holds())
            return;
    }

    m_canvas_row_coverage.reset();
    QJsonObject const coverage_object = coverage_member.toObject();
    if (negotiated(u"session_log.terminal_canvas.row_coverage"_s) == 2 && payload.available
        && coverage_member.isObject() && coverage_object.value("version"_L1).toInt(0) == 1
        && coverage_object.size() == 1 + int(coverage_object.contains("images"_L1)))
        m_canvas_row_coverage =
            corvantic::companion::decode_terminal_canvas_row_coverage(binary->row_coverage, frame);
    // Coverage takes one of three paths. With a valid image token it stays in
    // m_canvas_row_coverage, and is completed now if the assembler already has the images, or
    // later by apply_coverage_images_chunk. With a bad token it is completed with failed images
    // and forgotten. Without a need for images it moves straight into the frame, leaving nothing
    // for chunks to complete.
    if (m_canvas_row_coverage
        && m_canvas_row_coverage->status == kzr_terminal::Terminal_canvas_row_coverage_status::ready
        && m_canvas_row_coverage->images) {
        QString const token = coverage_object.value("images"_L1).toString();
        if (corvantic::companion::terminal_images_token_is_valid(token)) {
            m_coverage_images_assembler.expect(payload.session_id, payload.generation,
                payload.runtime_generation, payload.surface_id, token, {}, std::nullopt);
            if (std::optional<Terminal_images> const images =
                    m_coverage_images_assembler.images(m_canvas_row_coverage->row_count))
                frame.row_coverage = corvantic::companion::complete_terminal_canvas_row_coverage(
                    *m_canvas_row_coverage, *images);
        } else {
            m_coverage_images_assembler.reset();
            frame.row_coverage = corvantic::companion::complete_terminal_canvas_row_coverage(
                *m_canvas_row_coverage, failed_images());
            m_canvas_row_coverage.reset();
        }
    } else {
        m_coverage_images_assembler.reset();
        frame.row_coverage = std::exchange(m_canvas_row_coverage, std::nullopt);
    }

    // No canvas is held from here until the end of the method, so an image chunk handled in
    // between finds none and is ignored.
    m_terminal_canvas.reset();
    m_canvas_payload = {};
    m_canvas_binary_payload.clear();
    // Kept only to recognise a repeat of this revision that changes nothing but its images.
    if (images_negotiated && payload.available && images_member.isObject()) {
        m_canvas_payload = event.payload;
        m_canvas_binary_payload = event.binary_payload;
    }
    if (payload.available && images_member.isObject() && images_version_2) {
        if (announcement.valid) {
            expect_frame_images();
            frame.images = m_frame_images_assembler.images(frame.rows);
        } else {
            m_frame_images_assembler.reset();
            frame.images = failed_images();
        }
    } else {
        m_frame_images_assembler.reset();
    }

    Canvas_identity identity;
    identity.session_id = payload.session_id;
    identity.follow_generation = payload.generation;
    identity.runtime_generation = payload.runtime_generation;
    identity.surface_id = payload.surface_id;
    identity.revision = payload.revision;
    identity.sizing_authority = payload.sizing_authority;
    identity.sizing_epoch = payload.sizing_epoch;
    identity.logical_width = payload.logical_width;
    identity.logical_height = payload.logical_height;
    identity.rows = frame.rows;
    identity.columns = frame.columns;
    identity.font_size = frame.font_size;
    identity.cell_width = frame.cell_width;
    identity.cell_height = frame.cell_height;
    identity.restart_available = payload.restart_available;
    // The active buffer is consulted only in version 2 records; with any other version, or no
    // content extent, the flag is false.
    identity.alternate_buffer = frame.content_extent && frame.content_extent->record_version == 2
        && frame.content_extent->active_buffer == 1;
    identity.selection = frame.selection.has_value();
    if (frame.selection)
        identity.selection_source = frame.selection->source;
    identity.mouse_input = frame.mouse_input.has_value();
    if (frame.mouse_input)
        identity.mouse_source = frame.mouse_input->source;
    // Stored for unavailable payloads too, so an older frame arriving afterwards is still turned
    // away.
    m_canvas_identity = identity;
    m_current_terminal_input_target = Terminal_input_target { m_desktop_instance_epoch,
        payload.session_id, payload.runtime_generation, payload.surface_id };
    // The frame is moved out of the payload here, so later steps must read it through this
    // pointer; only the payload's other fields remain usable.
    auto const shared = std::make_shared<Terminal_canvas_frame const>(std::move(frame));

    publish_capabilities();
    if (!guard.holds())
        return;
    send_terminal_canvas_presentation();
    if (!guard.holds())
        return;
    retire_terminal_viewport_return_to_tail_if_stale();
    if (!guard.holds())
        return;
    if (payload.available)
        note_return_to_tail_frame(*shared);
    if (!guard.holds())
        return;
    reconcile_terminal_viewport_sizing();
    if (!guard.holds())
        return;
    if (!m_terminal_input_outbox.isEmpty()) {
        pump_mutation_queue();
        if (!guard.holds())
            return;
        refresh_terminal_input_reveal();
        publish_terminal_input_pending();
        if (!guard.holds())
            return;
    }
    Mirrored_terminal_canvas canvas = mirrored_canvas_of(payload);
    // An unavailable payload is announced without a frame and leaves m_terminal_canvas empty,
    // which also keeps later image chunks from being applied.
    if (payload.available) {
        canvas.frame = shared;
        m_terminal_canvas = canvas;
    }
    Q_EMIT terminal_canvas_changed(canvas);
}

void Corvantic_mobile_transport_source::apply_frame_images_chunk(Event_message const& event)
{
    // The assembler is asked last, so a chunk is offered to it only while a frame is shown. A
    // chunk it refuses publishes nothing.
    if (m_negotiated_capabilities.value(u"session_log.terminal_canvas.images"_s, 0) != 2
        || !m_terminal_canvas || !m_terminal_canvas->frame
        || !m_frame_images_assembler.accept(event.payload, event.binary_payload))
        return;
    // Starting from the frame shown preserves row coverage that may have been completed since the
    // frame event.
    Terminal_canvas_frame updated = *m_terminal_canvas->frame;
    updated.images = m_frame_images_assembler.images(updated.rows);
    publish_canvas_frame(std::move(updated));
}

void Corvantic_mobile_transport_source::apply_coverage_images_chunk(Event_message const& event)
{
    if (!m_canvas_row_coverage || !m_terminal_canvas || !m_terminal_canvas->frame
        || !m_coverage_images_assembler.accept(event.payload, event.binary_payload))
        return;
    std::optional<Terminal_images> const images =
        m_coverage_images_assembler.images(m_canvas_row_coverage->row_count);
    // Unlike frame images, coverage is not republished until the assembler returns a complete
    // answer; until then accepted chunks only accumulate.
    if (!images)
        return;
    Terminal_canvas_frame updated = *m_terminal_canvas->frame;
    updated.row_coverage = corvantic::companion::complete_terminal_canvas_row_coverage(
        *m_canvas_row_coverage, *images);
    publish_canvas_frame(std::move(updated));
}

// The frame shown is never written once published: a change is a new frame.
void Corvantic_mobile_transport_source::publish_canvas_frame(Terminal_canvas_frame frame)
{
    // Callers must have checked that a canvas is held, as it is dereferenced without a test.
    // Holders of the previous pointer keep their old frame unchanged.
    m_terminal_canvas->frame = std::make_shared<Terminal_canvas_frame const>(std::move(frame));
    Q_EMIT terminal_canvas_changed(*m_terminal_canvas);
}

} // namespace corvantic_mobile
