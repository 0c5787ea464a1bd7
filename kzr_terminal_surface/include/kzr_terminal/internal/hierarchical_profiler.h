#pragma once

// The canvas's optional profiler. The render node only installs a frame's profiler as the
// calling thread's active one while it prepares and renders; nothing records into it yet.

namespace kzr_terminal::internal {

class Hierarchical_profiler {
public:
    [[nodiscard]] static Hierarchical_profiler* active();
    // Returns the one it replaces.
    static Hierarchical_profiler* set_active(Hierarchical_profiler* profiler);
};

} // namespace kzr_terminal::internal
