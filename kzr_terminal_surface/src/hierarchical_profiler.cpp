/*
 * Keeps one current profiler pointer per thread; set_active returns the pointer it replaces, so a
 * caller can put that back when its scope ends.
 */
#include "kzr_terminal/internal/hierarchical_profiler.h"

namespace kzr_terminal::internal {

namespace {

thread_local Hierarchical_profiler* t_active = nullptr;

} // namespace

Hierarchical_profiler* Hierarchical_profiler::active()
{
    return t_active;
}

Hierarchical_profiler* Hierarchical_profiler::set_active(Hierarchical_profiler* profiler)
{
    Hierarchical_profiler* previous = t_active;
    t_active = profiler;
    return previous;
}

} // namespace kzr_terminal::internal
