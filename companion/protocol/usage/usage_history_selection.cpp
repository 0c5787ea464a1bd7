/*
 * Checks which history sources a request selects, and supplies the identifier test that the
 * validation of history results uses as well. Requests and results thus follow the same rules for
 * spelling, order and number of identifiers.
 */
#include "companion/protocol/usage/usage_history_selection.h"

#include "companion/protocol/json/detail/utf8_length.h"
#include "companion/protocol/usage/detail/usage_text_forms.h"

#include <QJsonArray>

#include <algorithm>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr qsizetype source_digest_length = 64;
constexpr qsizetype source_identifier_utf8_bytes = 256;

bool is_lowercase_ascii_hex(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}

} // namespace

namespace detail {

bool is_history_source_identifier(QStringView text)
{
    // The last colon separates the digest, so the prefix may contain colons itself. A position
    // below 1 means no colon (-1) or an empty prefix (0). With 64 digits and the colon, 256 bytes
    // leave 191 for the prefix.
    qsizetype const colon = text.lastIndexOf(u':');
    if (colon < 1 || !is_well_formed_text(text) || utf8_length(text) > source_identifier_utf8_bytes)
        return false;
    QStringView const digest = text.sliced(colon + 1);
    return digest.size() == source_digest_length
        && std::all_of(digest.begin(), digest.end(), is_lowercase_ascii_hex);
}

} // namespace detail

QString usage_history_request_error(QJsonObject const& arguments)
{
    QJsonValue const selection = arguments.value("selected_account_ids"_L1);
    if (arguments.size() != 1 || !selection.isArray())
        return QStringLiteral("Invalid history source selection.");
    QJsonArray const identifiers = selection.toArray();
    if (identifiers.size() > detail::maximum_history_sources)
        return QStringLiteral("Too many selected history sources.");
    QString previous;
    for (qsizetype i = 0; i < identifiers.size(); ++i) {
        QJsonValue const item = identifiers.at(i);
        QString const identifier = item.toString();
        if (!item.isString() || !detail::is_history_source_identifier(identifier)
            || (i > 0 && !(previous < identifier)))
            return QStringLiteral("Invalid selected history source identity.");
        // Keeping only the previous identifier is enough, since in strictly ascending order a
        // duplicate can only be a neighbour.
        previous = identifier;
    }
    return {};
}

} // namespace corvantic::companion
