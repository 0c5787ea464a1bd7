// Sequences of instance arrays with their rows, spans, signatures and dirty ranges through one
// planner, as the buffer update drives it. A model buffer takes each completed plan's ranges
// (a recreated buffer starts as garbage); it must then hold the new bytes, and equal the plan's
// shadow copy. A missed range would be stale pixels on screen.
//
// Input: stride (byte 0: 32 or 64) and row count (byte 1, 1..32), then frames. Each frame: a
// flags byte (bit 0 buffer recreated, bit 1 full upload requested, bit 2 forced, bit 3 no data,
// bit 4 spans from the rows, bit 5 a new signature), an instance count byte, a dirty range
// (first, count), then per instance a row byte and a fill byte.
#include "companion/fuzz/fuzz_checks.h"
#include "kzr_terminal/internal/qsg_atlas_buffer_upload_planner.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace kzr_terminal::internal;
using corvantic::companion::fuzz::require;

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool more() const { return m_at < m_size; }
    std::uint8_t next() { return m_at < m_size ? m_data[m_at++] : 0; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// Runs of one row become spans, as the slot layout makes them; instances of no row make none.
std::vector<Qsg_atlas_row_instance_span> spans_of(const std::vector<std::int32_t>& rows)
{
    std::vector<Qsg_atlas_row_instance_span> spans;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] < 0)
            continue;
        if (!spans.empty() && spans.back().row == rows[i]
            && static_cast<std::size_t>(spans.back().first + spans.back().count) == i)
            ++spans.back().count;
        else
            spans.push_back({ rows[i], static_cast<std::int32_t>(i), 1 });
    }
    return spans;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Reader in(data, size);
    const std::int32_t stride = (in.next() & 1) != 0 ? 64 : 32;
    const std::int32_t row_count = 1 + in.next() % 32;
    Qsg_atlas_buffer_upload_planner planner;
    QByteArray model;
    std::uint32_t signature = 0;
    for (int frame = 0; frame < 64 && in.more(); ++frame) {
        const std::uint8_t flags = in.next();
        const int count = in.next() % 96;
        const std::int32_t dirty_first = in.next() % 40 - 4;
        const std::int32_t dirty_count = in.next() % 40 - 4;
        std::vector<std::int32_t> rows;
        QByteArray bytes(qsizetype { count } * stride, '\0');
        for (int i = 0; i < count; ++i) {
            const std::uint8_t row = in.next();
            rows.push_back(row >= 250 ? -1 - (row - 250) % 2 : row % (row_count + 2));
            std::memset(bytes.data() + qsizetype { i } * stride, in.next(),
                static_cast<std::size_t>(stride));
        }
        if ((flags & 32) != 0)
            ++signature;
        const std::vector<Qsg_atlas_row_instance_span> spans = spans_of(rows);

        Qsg_atlas_buffer_update_input input;
        input.frames_in_flight = 2;
        input.frame_slot = frame % 2;
        input.row_count = row_count;
        input.stride = stride;
        input.data = (flags & 8) != 0 ? nullptr : bytes.constData();
        input.byte_size = static_cast<std::int32_t>(bytes.size());
        input.instance_rows = &rows;
        input.layout_signature = QByteArray::number(signature);
        input.dirty_row_ranges = { { dirty_first, dirty_count } };
        input.buffer_recreated = (flags & 1) != 0;
        input.full_upload_requested = (flags & 2) != 0;
        input.full_upload_forced = (flags & 4) != 0;
        input.has_instances = count > 0;
        input.row_spans = (flags & 16) != 0 ? &spans : nullptr;

        const Qsg_atlas_buffer_update_plan plan = planner.plan(input);
        if (!plan.commit.apply) {
            require(input.data == nullptr && !bytes.isEmpty());
            require(plan.ranges.empty());
            continue;
        }
        if (input.buffer_recreated)
            model = QByteArray(bytes.size(), '\xAA');
        model.resize(bytes.size());
        std::int64_t uploaded = 0;
        std::int64_t end = 0;
        for (const Qsg_atlas_buffer_update_range& range : plan.ranges) {
            require(range.offset >= end && range.size > 0);
            require(std::int64_t { range.offset } + range.size <= bytes.size());
            std::memcpy(model.data() + range.offset, bytes.constData() + range.offset,
                static_cast<std::size_t>(range.size));
            uploaded += range.size;
            end = std::int64_t { range.offset } + range.size;
        }
        require(uploaded == plan.upload_bytes);
        require(model == bytes);
        require(plan.commit.bytes == bytes);
        require(plan.full_upload == (plan.full_uploads == 1));
        require(plan.unchanged == plan.ranges.empty());
        if (input.buffer_recreated || input.full_upload_requested || input.full_upload_forced
            || !planner.has_state())
            require(plan.full_upload || bytes.isEmpty());
        planner.commit(plan);
    }
    return 0;
}
