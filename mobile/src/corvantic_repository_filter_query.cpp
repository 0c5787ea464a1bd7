/*
 * Turns a wildcard pattern into numbered states and runs a text through them with shifts and masks
 * over 64-bit words. set_text() builds a fresh Private, numbering the states from left to right,
 * and then swaps it in whole. Matching keeps the set of active states, advances it once per
 * candidate character and stops as soon as the accept state is active. Both sides split, fold and
 * translate characters alike, otherwise equal texts would miss each other.
 */
#include "mobile/src/corvantic_repository_filter_query.h"

#include <QHash>

#include <array>
#include <cstdint>

namespace {

// One start state, one per pattern character and one closing star state: 1026 at most.
constexpr int state_words = 17;
using State_set = std::array<std::uint64_t, state_words>;

void set_bit(State_set& set, int state)
{
    // State 70, for example, is bit 6 of word 1.
    set[static_cast<std::size_t>(state / 64)] |= std::uint64_t { 1 } << (state % 64);
}

bool has_bit(State_set const& set, int state)
{
    return (set[static_cast<std::size_t>(state / 64)] >> (state % 64)) & 1U;
}

// The character starting at `at`: a surrogate pair is one. Returns its unit count.
qsizetype character_at(QString const& text, qsizetype at, QString& character)
{
    qsizetype length = 1;
    // An unpaired surrogate counts as a character of its own; the size check keeps a high
    // surrogate at the end from reading past it.
    if (text.at(at).isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate())
        length = 2;
    if (length == 1 && text.at(at) == u'\\')
        character = QStringLiteral("/");
    else
        character = text.mid(at, length);
    return length;
}

} // namespace

// State n leads to state n + 1: on its own character, on any character or, for a star state, on
// nothing, while the star itself stays active. "a*b" gives star 0, "a" 1, star 2, "b" 3, star 4
// and accept 5, with minimum_length 2.
struct Corvantic_repository_filter_query::Private {
    QString text;
    State_set star_states {};
    State_set any_character_states {};
    QHash<QString, State_set> transitions;
    int minimum_length = 0;
    int accept_state = 1;
    int word_count = 1;
    // The transition sets of the ASCII characters by their folded code, so that an ASCII
    // candidate character needs neither a folded copy nor a hash look-up. Points into
    // `transitions`, which no longer changes once compiled.
    std::array<State_set const*, 128> ascii_transitions {};

    void index_ascii()
    {
        for (char16_t code = 0; code < 128; ++code) {
            auto const found = transitions.constFind(QString(QChar(code)));
            ascii_transitions[code] = found == transitions.cend() ? nullptr : &*found;
        }
    }

    // Moves "at" past one character and returns the states that consume it, or null when the
    // pattern doesn't contain it.
    State_set const* leading_set(QString const& candidate, qsizetype& at, QString& character) const
    {
        char16_t const unit = candidate.at(at).unicode();
        if (unit < 128) {
            ++at;
            char16_t folded = unit == u'\\' ? u'/' : unit;
            if (folded >= u'A' && folded <= u'Z')
                folded = static_cast<char16_t>(folded - u'A' + u'a');
            return ascii_transitions[folded];
        }
        at += character_at(candidate, at, character);
        auto const found = transitions.constFind(character.toCaseFolded());
        return found == transitions.cend() ? nullptr : &*found;
    }

    // Closes an active set over the star states: each makes the next state active. Star states
    // are never adjacent, so one step reaches everything.
    void close(State_set& active) const
    {
        std::uint64_t carry = 0;
        for (int i = 0; i < word_count; ++i) {
            auto const word = static_cast<std::size_t>(i);
            std::uint64_t const stars = active[word] & star_states[word];
            // The carry takes a star in bit 63 on to bit 0 of the next word.
            active[word] |= (stars << 1) | carry;
            carry = stars >> 63;
        }
    }

    bool matches(QString const& candidate) const
    {
        // Units are at least as many as characters, so this can't reject a text that fits.
        if (candidate.size() < minimum_length)
            return false;
        State_set active {};
        active[0] = 1;
        close(active);
        if (has_bit(active, accept_state))
            return true;
        QString character;
        for (qsizetype at = 0; at < candidate.size();) {
            State_set const* const leading = leading_set(candidate, at, character);
            std::uint64_t carry = 0;
            for (int i = 0; i < word_count; ++i) {
                auto const word = static_cast<std::size_t>(i);
                std::uint64_t const from =
                    active[word] & (any_character_states[word] | (leading ? (*leading)[word] : 0));
                std::uint64_t const next = (from << 1) | carry;
                carry = from >> 63;
                // With "a?c" on "xabc", the active states go from 0,1 through 0,1 then 0,1,2 then
                // 0,1,3 to 0,1,4,5, and 5 accepts.
                active[word] = next | (active[word] & star_states[word]);
            }
            close(active);
            if (has_bit(active, accept_state))
                return true;
        }
        return false;
    }
};

Corvantic_repository_filter_query::Corvantic_repository_filter_query()
    : d(std::make_unique<Private>())
{
    set_bit(d->star_states, 0);
}

Corvantic_repository_filter_query::~Corvantic_repository_filter_query() = default;

void Corvantic_repository_filter_query::set_text(QString const& text)
{
    QString kept = text;
    if (kept.size() > maximum_text_units) {
        qsizetype cut = maximum_text_units;
        // Never keep half of a surrogate pair.
        if (kept.at(cut - 1).isHighSurrogate() && kept.at(cut).isLowSurrogate())
            --cut;
        kept.truncate(cut);
    }

    auto compiled = std::make_unique<Private>();
    compiled->text = kept;
    set_bit(compiled->star_states, 0);
    int next = 1;
    QString character;
    for (qsizetype at = 0; at < kept.size();) {
        at += character_at(kept, at, character);
        if (character == u'*') {
            // A star right after another adds no state, which keeps star states apart as close()
            // needs. A leading star merges with state 0 in the same way.
            if (!has_bit(compiled->star_states, next - 1)) {
                set_bit(compiled->star_states, next);
                ++next;
            }
        } else if (character == u'?') {
            set_bit(compiled->any_character_states, next);
            ++compiled->minimum_length;
            ++next;
        } else {
            set_bit(compiled->transitions[character.toCaseFolded()], next);
            ++compiled->minimum_length;
            ++next;
        }
    }
    // The closing star lets a fitting run end before the text does.
    if (!has_bit(compiled->star_states, next - 1)) {
        set_bit(compiled->star_states, next);
        ++next;
    }
    compiled->accept_state = next;
    // The accept state needs a bit too: 63 still fits one word, 64 takes two, and the largest,
    // 1026, takes 17.
    compiled->word_count = next / 64 + 1;
    compiled->index_ascii();
    // Only the owning pointer moves, so the pointers in ascii_transitions stay valid.
    d = std::move(compiled);
}

QString Corvantic_repository_filter_query::text() const
{
    return d->text;
}

bool Corvantic_repository_filter_query::matches(QString const& name, QString const& path) const
{
    if (d->text.isEmpty())
        return true;
    return d->matches(name) || d->matches(path);
}
