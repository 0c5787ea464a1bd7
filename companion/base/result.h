#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace corvantic {

// The error of a failed operation, on its way into a Result.
template <typename E> struct Failure {
    E error;
};

template <typename E> [[nodiscard]] Failure<std::decay_t<E>> failure(E&& error)
{
    return { std::forward<E>(error) };
}

// The outcome of an operation: a value or the error that stopped it. A value makes a success; an
// error, or `failure(error)` where T and E are one type, makes a failure.
template <typename T, typename E> class Result {
public:
    Result(T value)
        : m_state(std::in_place_index<0>, std::move(value))
    {
    }
    Result(Failure<E> failed)
        : m_state(std::in_place_index<1>, std::move(failed.error))
    {
    }
    Result(E error)
        requires(!std::is_same_v<T, E>)
        : m_state(std::in_place_index<1>, std::move(error))
    {
    }

    [[nodiscard]] bool ok() const noexcept { return m_state.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Only on success.
    [[nodiscard]] T& value() & { return std::get<0>(m_state); }
    [[nodiscard]] T const& value() const& { return std::get<0>(m_state); }
    [[nodiscard]] T&& value() && { return std::get<0>(std::move(m_state)); }
    [[nodiscard]] T* operator->() { return &value(); }
    [[nodiscard]] T const* operator->() const { return &value(); }
    [[nodiscard]] T& operator*() & { return value(); }
    [[nodiscard]] T const& operator*() const& { return value(); }

    // The error of a failure; on success a default E, which for an error record means "none".
    [[nodiscard]] E error() const
    {
        if (E const* failed = std::get_if<1>(&m_state))
            return *failed;
        return E {};
    }

private:
    std::variant<T, E> m_state;
};

// An operation that gives nothing but may fail.
template <typename E> class Result<void, E> {
public:
    Result() = default;
    Result(Failure<E> failed)
        : m_error(std::move(failed.error))
        , m_failed(true)
    {
    }
    Result(E error)
        : m_error(std::move(error))
        , m_failed(true)
    {
    }

    [[nodiscard]] bool ok() const noexcept { return !m_failed; }
    explicit operator bool() const noexcept { return ok(); }
    [[nodiscard]] E const& error() const { return m_error; }

private:
    E m_error {};
    bool m_failed = false;
};

} // namespace corvantic
