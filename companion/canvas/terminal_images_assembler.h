#pragma once

// The phone's receiving half of an images transfer: takes the chunks of the record the current
// frame names, in order, checks the whole against its token and decodes it once. While a new
// record arrives it keeps showing the images of the one before when the desktop marks the two
// as continuous, and shows what it already holds through the pixel cache and a placement.
//
//   idle       no token expected: every chunk is refused, no images
//   receiving  in-order chunks are taken; images are the placement's projection, the carried
//              images, or both merged
//   complete   every chunk taken and the token verified: the decoded images
//   failed     a chunk broke a rule or the token differed: status 1, carried images and the
//              pixel cache dropped

#include "companion/canvas/terminal_image_cache.h"
#include "companion/canvas/terminal_images.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

class Terminal_images_assembler {
public:
    void reset();

    // Names the record the current frame needs. The same identity and token only update the
    // continuity key and placement; anything else starts a new transfer.
    void expect(QString const& session_id, quint64 generation, quint64 runtime_generation,
        quint64 surface_id, QString const& token, QByteArray const& continuity_key,
        std::optional<terminal_images::Placement> const& placement);

    // True when the chunk ended the expected transfer, well or badly: only then do the images
    // to show change.
    bool accept(QJsonObject const& header, QByteArray const& bytes);

    // What a frame of `row_limit` rows shows; no value for no images.
    [[nodiscard]] std::optional<Terminal_images> images(int row_limit);

    [[nodiscard]] terminal_images::Pixel_cache const& pixel_cache() const { return m_pixel_cache; }
    // Bytes of the transfer held so far; never more than the record limit.
    [[nodiscard]] qsizetype received_bytes() const { return m_received.size(); }

private:
    [[nodiscard]] bool complete() const;
    void fail();

    QString m_session_id;
    std::uint64_t m_generation = 0;
    std::uint64_t m_runtime_generation = 0;
    std::uint64_t m_surface_id = 0;
    QString m_token; // empty when nothing is expected
    QByteArray m_received;
    std::int32_t m_chunks_received = 0;
    std::int32_t m_chunk_count = 0; // announced by the first chunk taken
    bool m_transfer_failed = false;
    std::optional<Terminal_images> m_decoded;
    std::optional<Terminal_images> m_previous; // carried over from a continuous record
    QByteArray m_continuity_key;
    std::optional<terminal_images::Placement> m_placement;
    terminal_images::Pixel_cache m_pixel_cache;
    bool m_pixels_cached = false;
};

} // namespace corvantic::companion
