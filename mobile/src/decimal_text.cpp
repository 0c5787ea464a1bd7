#include "mobile/src/decimal_text.h"

#include <algorithm>

namespace corvantic_mobile {

QString add_decimal_digits(QStringView left, QStringView right)
{
    qsizetype const longest = std::max(left.size(), right.size());
    QString sum(longest + 1, u'0');
    int carry = 0;
    for (qsizetype i = 0; i < longest; ++i) {
        int digit = carry;
        if (i < left.size())
            digit += left[left.size() - 1 - i].unicode() - u'0';
        if (i < right.size())
            digit += right[right.size() - 1 - i].unicode() - u'0';
        carry = digit / 10;
        sum[longest - i] = QChar(u'0' + digit % 10);
    }
    sum[0] = QChar(u'0' + carry);
    qsizetype leading = 0;
    while (leading + 1 < sum.size() && sum[leading] == u'0')
        ++leading;
    return sum.mid(leading);
}

} // namespace corvantic_mobile
