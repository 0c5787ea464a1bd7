#pragma once

// The growth rule of every geometry vector of MSDF text: room for n more at once, at least half
// again the capacity, so that repeated appends stay amortised.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace kzr::msdf_text::detail {

template <typename T, typename Allocator>
void reserve_for_append(std::vector<T, Allocator>& vector, std::size_t n)
{
    const std::size_t largest = vector.max_size();
    if (n > largest - vector.size())
        throw std::length_error("MSDF text vector exceeds its maximum size");
    const std::size_t needed = vector.size() + n;
    const std::size_t capacity = vector.capacity();
    if (capacity >= needed)
        return;
    const std::size_t grown = capacity > largest - capacity / 2 ? largest : capacity + capacity / 2;
    vector.reserve(std::max({ needed, grown, std::size_t { 1 } }));
}

} // namespace kzr::msdf_text::detail
