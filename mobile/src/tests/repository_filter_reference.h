#pragma once

// A plain reference for the repository filter: the same characters (surrogate pairs as one, "\"
// as "/", case-folded), matched by backtracking over "*pattern*" from every start.

#include <QString>
#include <QStringList>

namespace corvantic_mobile::testing {

inline QStringList folded_characters(QString const& text)
{
    QStringList characters;
    for (qsizetype at = 0; at < text.size();) {
        qsizetype length = 1;
        if (text.at(at).isHighSurrogate() && at + 1 < text.size()
            && text.at(at + 1).isLowSurrogate())
            length = 2;
        QString character = text.mid(at, length);
        if (character == QStringLiteral("\\"))
            character = QStringLiteral("/");
        characters.append(character.toCaseFolded());
        at += length;
    }
    return characters;
}

inline bool reference_match(QString const& pattern, QString const& candidate)
{
    QStringList const p = folded_characters(pattern);
    QStringList const c = folded_characters(candidate);
    // Backtracking over the last star; the leading and trailing stars make the match unanchored.
    qsizetype pi = 0;
    qsizetype ci = 0;
    qsizetype star = -1;
    qsizetype resume = 0;
    auto const element = [&](qsizetype i) { return p.at(i); };
    qsizetype const end = p.size();
    // Any start position: try each.
    for (qsizetype start = 0; start <= c.size(); ++start) {
        pi = 0;
        ci = start;
        star = -1;
        bool matched = false;
        while (true) {
            if (pi == end) {
                matched = true; // a trailing star accepts the rest
                break;
            }
            if (element(pi) == QStringLiteral("*")) {
                star = pi++;
                resume = ci;
                continue;
            }
            if (ci < c.size() && (element(pi) == QStringLiteral("?") || element(pi) == c.at(ci))) {
                ++pi;
                ++ci;
                continue;
            }
            if (star >= 0 && resume < c.size()) {
                pi = star + 1;
                ci = ++resume;
                continue;
            }
            break;
        }
        if (matched)
            return true;
    }
    return false;
}

} // namespace corvantic_mobile::testing
