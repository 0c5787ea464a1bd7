/*
 * Grammar checks for package IDs and resource IDs, working on string views without copying or
 * normalising the text. Uppercase letters are refused, not folded, so two accepted IDs name the
 * same thing only if they are spelled alike.
 */
#include "companion/protocol/presentation/presentation_identifiers.h"

#include <QStringTokenizer>

#include <algorithm>

namespace corvantic {

namespace {

constexpr qsizetype minimum_package_id_length = 3;
constexpr qsizetype maximum_package_id_length = 128;
constexpr qsizetype maximum_label_length = 63;

bool is_letter_or_digit(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}

bool is_package_label(QStringView label)
{
    if (label.isEmpty() || label.size() > maximum_label_length)
        return false;
    // The empty test above has to come first, since front() and back() need at least one
    // character.
    if (!is_letter_or_digit(label.front()) || !is_letter_or_digit(label.back()))
        return false;
    return std::all_of(
        label.begin(), label.end(), [](QChar c) { return is_letter_or_digit(c) || c == u'-'; });
}

} // namespace

bool is_valid_cli_package_id(QStringView text)
{
    if (text.size() < minimum_package_id_length || text.size() > maximum_package_id_length)
        return false;
    qsizetype labels = 0;
    // Tokenizing keeps empty parts, so "a..b", ".ab" and "ab." each yield an empty label and are
    // refused.
    for (QStringView const label : text.tokenize(u'.')) {
        if (!is_package_label(label))
            return false;
        ++labels;
    }
    // "abc" is long enough but has one label and fails; "a.b" is the shortest form that passes.
    return labels >= 2;
}

} // namespace corvantic

namespace corvantic::companion {

bool is_presentation_resource_id(QStringView text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    });
}

bool is_presentation_package_id(QStringView text)
{
    return is_valid_cli_package_id(text);
}

} // namespace corvantic::companion
