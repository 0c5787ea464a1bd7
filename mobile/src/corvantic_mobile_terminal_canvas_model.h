/*
 * Holds the terminal frame of one session and exposes it both to property bindings and to C++
 * callers. A session is set with reset, canvases are then offered through set_canvas, and the
 * generation of the connection arrives separately through set_connection_generation. The
 * properties are read-only and share the frame_changed signal, so one emission makes bindings read
 * all of them again. Where no frame is held, the unavailable reason, row, column and limit fields
 * stand beside the null frame pointer.
 */
#pragma once

// The followed session's live terminal frame. A canvas is taken only when it is the session's,
// well formed and not older than the one held; it is mapped once to the renderer's frame, which
// is then shared, never copied, with the terminal item and the render thread.
#include "kzr_terminal/terminal_canvas_frame.h"
#include "mobile/src/mirrored_values.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace corvantic_mobile {

class Corvantic_mobile_terminal_canvas_model : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool available READ available NOTIFY frame_changed)
    Q_PROPERTY(QString session_id READ session_id NOTIFY frame_changed)
    Q_PROPERTY(int rows READ rows NOTIFY frame_changed)
    Q_PROPERTY(int columns READ columns NOTIFY frame_changed)
    Q_PROPERTY(double font_size READ font_size NOTIFY frame_changed)
    Q_PROPERTY(double cell_width READ cell_width NOTIFY frame_changed)
    Q_PROPERTY(double cell_height READ cell_height NOTIFY frame_changed)
    Q_PROPERTY(double content_width READ content_width NOTIFY frame_changed)
    Q_PROPERTY(double content_height READ content_height NOTIFY frame_changed)
    Q_PROPERTY(
        bool viewport_geometry_available READ viewport_geometry_available NOTIFY frame_changed)
    Q_PROPERTY(double reserved_right_width READ reserved_right_width NOTIFY frame_changed)
    Q_PROPERTY(int viewport_offset_from_tail READ viewport_offset_from_tail NOTIFY frame_changed)
    Q_PROPERTY(bool presentation_available READ presentation_available NOTIFY frame_changed)
    Q_PROPERTY(qulonglong revision READ revision NOTIFY frame_changed)
    Q_PROPERTY(QString sizing_authority READ sizing_authority NOTIFY frame_changed)
    Q_PROPERTY(QString sizing_epoch READ sizing_epoch NOTIFY frame_changed)
    Q_PROPERTY(int logical_width READ logical_width NOTIFY frame_changed)
    Q_PROPERTY(int logical_height READ logical_height NOTIFY frame_changed)
    Q_PROPERTY(bool restart_available READ restart_available NOTIFY frame_changed)
    Q_PROPERTY(QString unavailable_message READ unavailable_message NOTIFY frame_changed)
    Q_PROPERTY(bool frame_failed READ frame_failed NOTIFY frame_changed)
    Q_PROPERTY(
        QString images_unavailable_message READ images_unavailable_message NOTIFY frame_changed)

public:
    explicit Corvantic_mobile_terminal_canvas_model(QObject* parent = nullptr);
    ~Corvantic_mobile_terminal_canvas_model() override;

    // Shows another session, or clears the canvas of the same one.
    void reset(QString const& session_id);
    // Offers a canvas; one that is not taken changes nothing and emits nothing.
    void set_canvas(Mirrored_terminal_canvas const& canvas);
    // The generation of the present desktop connection.
    void set_connection_generation(quint64 generation);

    // The mapped frame of the held canvas, or null.
    [[nodiscard]] std::shared_ptr<kzr_terminal::Terminal_canvas_frame const> frame() const
    {
        // Returns a copy of the shared pointer, so a caller keeps its frame alive even after the
        // model moves on to another one. The frame is const, so holders can read it but not alter
        // it through this pointer.
        return m_frame;
    }

    // Kept apart from m_connection_generation, because the generation noted for the frame and that
    // of the present connection are two values that can differ.
    [[nodiscard]] quint64 frame_connection_generation() const
    {
        return m_frame_connection_generation;
    }
    [[nodiscard]] quint64 follow_generation() const { return m_follow_generation; }
    [[nodiscard]] quint64 runtime_generation() const { return m_runtime_generation; }
    [[nodiscard]] quint64 surface_id() const { return m_surface_id; }
    [[nodiscard]] quint64 diagnostic_apply_count() const { return m_apply_count; }
    [[nodiscard]] quint64 diagnostic_apply_duration_us() const { return m_apply_duration_us; }
    [[nodiscard]] quint64 diagnostic_apply_max_duration_us() const
    {
        return m_apply_max_duration_us;
    }

    // Depends on the frame pointer alone: a session id can be set while this is still false.
    [[nodiscard]] bool available() const { return m_frame != nullptr; }
    [[nodiscard]] QString session_id() const { return m_session_id; }
    [[nodiscard]] int rows() const;
    [[nodiscard]] int columns() const;
    [[nodiscard]] double font_size() const;
    [[nodiscard]] double cell_width() const;
    [[nodiscard]] double cell_height() const;
    [[nodiscard]] double content_width() const;
    [[nodiscard]] double content_height() const;
    [[nodiscard]] bool viewport_geometry_available() const;
    [[nodiscard]] double reserved_right_width() const;
    // Rows the shown screen stands above the newest ones; -1 when unknown.
    [[nodiscard]] int viewport_offset_from_tail() const;
    [[nodiscard]] bool presentation_available() const;
    [[nodiscard]] qulonglong revision() const { return m_revision; }
    [[nodiscard]] QString sizing_authority() const;
    [[nodiscard]] QString sizing_epoch() const;
    [[nodiscard]] int logical_width() const { return m_logical_width; }
    [[nodiscard]] int logical_height() const { return m_logical_height; }
    [[nodiscard]] bool restart_available() const { return m_restart_available; }
    [[nodiscard]] QString unavailable_message() const;
    // Reason 3 is the one value that counts as a failure; the initial 0 and other reasons give
    // false. The result does not look at m_frame.
    [[nodiscard]] bool frame_failed() const { return m_unavailable_reason == 3; }
    [[nodiscard]] QString images_unavailable_message() const;

Q_SIGNALS:
    // Carries no values, so receivers read the getters back. Directly connected receivers run
    // during the emission, so the fields must agree with one another before it is sent.
    void frame_changed();

private:
    // Held in an optional, so that an absent geometry can be told from a present one whose
    // reserved width is 0.
    struct Viewport_geometry {
        std::uint16_t version = 0;
        double reserved_right_width = 0;
    };

    // Const, so the test itself cannot alter the held canvas or its counters.
    [[nodiscard]] bool is_refresh(Mirrored_terminal_canvas const& canvas) const;

    QString m_session_id;
    quint64 m_connection_generation = 0;
    quint64 m_frame_connection_generation = 0;
    quint64 m_follow_generation = 0;
    quint64 m_runtime_generation = 0;
    quint64 m_surface_id = 0;
    quint64 m_revision = 0;
    std::int32_t m_sizing_authority = 0; // 0 desktop, 1 this companion, 2 another companion
    quint64 m_sizing_epoch = 0;
    int m_logical_width = 0;
    int m_logical_height = 0;
    bool m_restart_available = false;
    quint64 m_apply_count = 0;
    quint64 m_apply_duration_us = 0;
    quint64 m_apply_max_duration_us = 0;
    // Separate from the frame's own connection generation, so the geometry and the frame can each
    // be tied to a connection.
    quint64 m_viewport_geometry_connection_generation = 0;
    std::optional<Viewport_geometry> m_viewport_geometry;
    // The frame in the renderer's type. Copies of a shared pointer can be released on different
    // threads, but this member itself has no lock, so other threads need their own copy.
    std::shared_ptr<kzr_terminal::Terminal_canvas_frame const> m_frame;
    // The frame in the companion's type, a different class from m_frame's, so the two pointers
    // cannot be exchanged for one another.
    std::shared_ptr<corvantic::companion::Terminal_canvas_frame const> m_source_frame;
    // Starts at 0; frame_failed compares it with 3, so renumbering the reasons means changing that
    // test too.
    std::int32_t m_unavailable_reason = 0;
    int m_unavailable_rows = 0;
    int m_unavailable_columns = 0;
    qint64 m_unavailable_cell_limit = 0;
};

} // namespace corvantic_mobile
