// The repository filter against a backtracking matcher over the same folded characters. The
// first byte splits the input into the pattern and the candidate; each further pair of bytes is
// one UTF-16 unit, drawn from a small alphabet of wildcards, slashes, case pairs and surrogates
// when its first byte is even, taken as it is otherwise.
#include "companion/fuzz/fuzz_checks.h"
#include "mobile/src/corvantic_repository_filter_query.h"
#include "mobile/src/tests/repository_filter_reference.h"

#include <cstddef>
#include <cstdint>

using corvantic::companion::fuzz::require;

namespace {

QString units(std::uint8_t const* data, std::size_t size)
{
    static char16_t const alphabet[] = { u'*', u'?', u'a', u'A', u'/', u'\\', 0x00e9, 0x00c9,
        0x03a3, 0x03c3, 0x03c2, 0x00df, 0xd83d, 0xde00, 0x0130, u'i' };
    QString text;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        if (data[i] % 2 == 0)
            text.append(QChar(alphabet[data[i + 1] % std::size(alphabet)]));
        else
            text.append(QChar(static_cast<char16_t>(data[i] << 8 | data[i + 1])));
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::size_t const split = 1 + std::size_t { data[0] } * (size - 1) / 256;
    QString const pattern = units(data + 1, split - 1);
    QString const candidate = units(data + split, size - split);
    Corvantic_repository_filter_query query;
    query.set_text(pattern);
    require(query.text() == pattern.left(query.text().size()));
    bool const expected = query.text().isEmpty()
        || corvantic_mobile::testing::reference_match(query.text(), candidate);
    require(query.matches(candidate, QString()) == expected);
    require(query.matches(QString(), candidate) == expected);
    return 0;
}
