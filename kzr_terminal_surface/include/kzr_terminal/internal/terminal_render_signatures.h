#pragma once

// Byte signatures of a built render frame: thirteen layers for the whole frame (only the five
// that need no element lists unless all are asked for) and nine per grid row when rows are
// described. A signature is never stored or sent; it only changes whenever the picture of its
// layer or row changes, and stays equal otherwise.

#include "kzr_terminal/internal/terminal_render_frame.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace kzr_terminal::internal {

// Appends values in native byte order: integers in their widths, doubles as 8 bytes, a colour
// as its 32-bit RGBA word, a string as a 64-bit UTF-16 length and its code units.
class Terminal_signature_writer {
public:
    explicit Terminal_signature_writer(QByteArray& bytes)
        : m_bytes(bytes)
    {
    }

    void u8(std::uint8_t value) { append(value); }
    void boolean(bool value) { u8(value ? 1 : 0); }
    void i32(std::int32_t value) { append(value); }
    void u32(std::uint32_t value) { append(value); }
    void i64(std::int64_t value) { append(value); }
    void u64(std::uint64_t value) { append(value); }
    void f64(double value) { append(value); }
    void color(const QColor& value) { u32(value.rgba()); }
    void text(const QString& value);

private:
    template <typename T> void append(const T& value)
    {
        m_bytes.append(reinterpret_cast<const char*>(&value), static_cast<qsizetype>(sizeof value));
    }

    QByteArray& m_bytes;
};

// Fills the frame's layer and row descriptors, their counts and its colour-table signature,
// after every element list of the frame is complete. `rows` is filtered to the grid, sorted and
// made unique.
void build_terminal_render_signatures(Terminal_render_frame& frame,
    const Terminal_render_snapshot& snapshot, const Terminal_render_options& options,
    const Ime_preedit_state& preedit, std::vector<std::int32_t> rows, bool describe_rows,
    bool describe_all_layers);

} // namespace kzr_terminal::internal
