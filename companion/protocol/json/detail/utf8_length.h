#pragma once

#include <QStringView>

namespace corvantic::companion::detail {

// Bytes that the UTF-8 form of `text` takes, counted without building it. Exact for valid
// UTF-16; an unpaired surrogate counts as the three bytes of its replacement.
[[nodiscard]] inline qsizetype utf8_length(QStringView text) noexcept
{
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char16_t const unit = text[i].unicode();
        if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < text.size()
            && QChar::isLowSurrogate(text[i + 1].unicode())) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

} // namespace corvantic::companion::detail
