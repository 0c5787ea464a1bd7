#include "companion/protocol/usage/bounded_utf8_text_preview.h"

#include <QByteArray>

#include <algorithm>

namespace corvantic {

namespace {

// Bytes that decode and encode back to themselves end on a character boundary.
bool round_trips(QByteArray const& bytes)
{
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

} // namespace

Bounded_utf8_text_preview bounded_utf8_text_preview(QString const& text, std::int64_t byte_budget)
{
    QByteArray kept = text.toUtf8();
    auto const whole_bytes = static_cast<std::int64_t>(kept.size());
    if (whole_bytes > byte_budget)
        kept.truncate(static_cast<qsizetype>(std::max<std::int64_t>(byte_budget, 0)));
    // The encoder writes valid UTF-8, so at most the last three bytes of a cut character go.
    while (!kept.isEmpty() && !round_trips(kept))
        kept.chop(1);
    bool const complete = static_cast<std::int64_t>(kept.size()) == whole_bytes;
    return { QString::fromUtf8(kept), whole_bytes, complete };
}

} // namespace corvantic
