#pragma once

// Timing scopes and counters of the plot's render side; the library ships no implementation.

namespace kzr::plot {

class Profiler {
public:
    virtual ~Profiler() = default;
    virtual void begin_scope(char const* name) = 0;
    virtual void end_scope() = 0;
    // Counters pass 1.0, intervals milliseconds.
    virtual void record_value(char const* name, double value) = 0;
};

namespace detail {

// Opens a scope for its lifetime; does nothing without a profiler.
class Profiler_scope {
public:
    Profiler_scope(Profiler* profiler, char const* name)
        : m_profiler(profiler)
    {
        if (m_profiler)
            m_profiler->begin_scope(name);
    }
    ~Profiler_scope()
    {
        if (m_profiler)
            m_profiler->end_scope();
    }
    Profiler_scope(Profiler_scope const&) = delete;
    Profiler_scope& operator=(Profiler_scope const&) = delete;

private:
    Profiler* m_profiler;
};

inline void record_value(Profiler* profiler, char const* name, double value)
{
    if (profiler)
        profiler->record_value(name, value);
}

} // namespace detail
} // namespace kzr::plot
