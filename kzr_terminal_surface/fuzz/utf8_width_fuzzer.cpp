// Measures arbitrary bytes. The status is 0 exactly when Qt's UTF-8 round trip keeps the bytes
// (Qt drops a leading byte order mark, so one is put back), the widths of the records add up,
// the records cover every byte, and the first invalid offset is where strict decoding first
// fails.
#include "companion/fuzz/fuzz_checks.h"
#include "kzr_terminal/internal/unicode_width.h"

#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

using namespace kzr_terminal::internal;
using corvantic::companion::fuzz::fuzz_input;
using corvantic::companion::fuzz::require;

bool qt_keeps(const QByteArray& bytes)
{
    QByteArray again = QString::fromUtf8(bytes).toUtf8();
    // Qt drops exactly one.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        again.prepend("\xEF\xBB\xBF");
    return again == bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    const QByteArray bytes = fuzz_input(data, size);
    const utf8_width_t measured = measure_utf8_width(bytes);
    require((measured.status == 0) == qt_keeps(bytes));
    require((measured.status == 0) == (measured.first_invalid_offset == -1));
    require((measured.status == 0) == (measured.invalid_byte_count == 0));

    std::int64_t width = 0;
    for (const utf8_scalar_width_t& record : measured.scalars)
        width += record.width;
    require(width == measured.width);

    // Walk the bytes as the measurement did: one record per scalar or invalid byte.
    std::int64_t position = 0;
    std::int64_t first_invalid = -1;
    std::int32_t invalid = 0;
    std::size_t records = 0;
    while (position < bytes.size()) {
        const utf8_scalar_t scalar = decode_utf8_scalar(bytes, position);
        require(records < measured.scalars.size());
        if (scalar.valid) {
            require(measured.scalars[records].scalar == scalar.scalar);
            position += scalar.length;
        } else {
            if (first_invalid < 0)
                first_invalid = position;
            ++invalid;
            require(
                measured.scalars[records].scalar == 0xFFFD && measured.scalars[records].width == 1);
            ++position;
        }
        ++records;
    }
    require(records == measured.scalars.size());
    require(first_invalid == measured.first_invalid_offset);
    require(invalid == measured.invalid_byte_count);
    return 0;
}
