#pragma once

// Token totals the desktop hands over as decimal text can exceed 64 bits once summed, so sums of
// them are kept as text.
#include <QString>
#include <QStringView>

namespace corvantic_mobile {

// The sum of two texts of decimal digits, added digit by digit from the units up. Both must hold
// digits only; the result has no leading zeros beyond a lone "0".
[[nodiscard]] QString add_decimal_digits(QStringView left, QStringView right);

} // namespace corvantic_mobile
