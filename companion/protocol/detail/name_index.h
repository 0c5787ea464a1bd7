#pragma once

#include <QByteArrayView>
#include <QLatin1StringView>

#include <array>
#include <cstdint>
#include <cstring>

namespace corvantic::companion::detail {

// The position of a name in a fixed table of names, found by hashing its length and three of its
// bytes into an open-addressing index built at compile time: a lookup compares a name with about
// one candidate.
template <std::size_t Count, std::size_t Slots> class Name_index {
    static_assert((Slots & (Slots - 1)) == 0 && Slots >= 2 * Count);

public:
    constexpr explicit Name_index(std::array<QLatin1StringView, Count> const& names)
        : m_names(names)
    {
        for (std::size_t i = 0; i < Count; ++i) {
            std::size_t slot = hash(names[i].data(), static_cast<std::size_t>(names[i].size()));
            while (m_slots[slot] != 0)
                slot = (slot + 1) & (Slots - 1);
            m_slots[slot] = static_cast<std::uint8_t>(i + 1);
        }
    }

    // The name's position in the table, or -1.
    [[nodiscard]] int find(QByteArrayView name) const noexcept
    {
        auto const size = static_cast<std::size_t>(name.size());
        if (size == 0)
            return -1;
        for (std::size_t slot = hash(name.data(), size);; slot = (slot + 1) & (Slots - 1)) {
            std::uint8_t const entry = m_slots[slot];
            if (entry == 0)
                return -1;
            QLatin1StringView const known = m_names[entry - 1u];
            if (static_cast<std::size_t>(known.size()) == size
                && std::memcmp(known.data(), name.data(), size) == 0)
                return entry - 1;
        }
    }

private:
    static constexpr std::size_t hash(char const* name, std::size_t size) noexcept
    {
        auto const byte = [name](std::size_t at) {
            return static_cast<std::size_t>(static_cast<unsigned char>(name[at]));
        };
        return (size * 31 + byte(0) * 7 + byte(size / 2) * 3 + byte(size - 1)) & (Slots - 1);
    }

    std::array<QLatin1StringView, Count> m_names;
    std::array<std::uint8_t, Slots> m_slots {};
};

} // namespace corvantic::companion::detail
