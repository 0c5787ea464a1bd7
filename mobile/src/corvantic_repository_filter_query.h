#pragma once

// The compiled form of the repository list's filter text. "*" stands for any run of characters,
// "?" for exactly one; letters compare without regard to case and "\" counts as "/". A filter
// matches a text that contains a run fitting it. The text is compiled once into a bit-parallel
// automaton, so matching thousands of names stays cheap.

#include <QString>

#include <memory>

class Corvantic_repository_filter_query {
public:
    // At most this many UTF-16 units of a text are kept.
    static constexpr int maximum_text_units = 1024;

    Corvantic_repository_filter_query();
    ~Corvantic_repository_filter_query();
    Corvantic_repository_filter_query(Corvantic_repository_filter_query const&) = delete;
    Corvantic_repository_filter_query& operator=(Corvantic_repository_filter_query const&) = delete;

    // Always recompiles, even for the text already held.
    void set_text(QString const& text);
    // The stored text, truncated but otherwise as typed.
    [[nodiscard]] QString text() const;
    // True for an empty filter; else when the name matches, and else when the path does.
    [[nodiscard]] bool matches(QString const& name, QString const& path) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
