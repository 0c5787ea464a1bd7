#pragma once

#include <QByteArrayView>
#include <QtEndian>
#include <QtGlobal>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>
#include <xxhash.h>

namespace corvantic::detail {

// The decoded member names of every open object, on one stack: an object's names lie above those
// of the objects that enclose it and are dropped when it closes, so ordinary documents need no
// heap at all. Names written without escapes are views into the scanned input, which outlives
// the scan; escaped ones are copied into an arena. An object is searched linearly until it has
// more names than that pays for, then it gets an open-addressing index of its own.
// A few elements inline, more on the heap; for trivially copyable elements only.
template <typename T, std::size_t Inline> class Spilling_array {
public:
    Spilling_array() = default;
    Spilling_array(Spilling_array const&) = delete;
    Spilling_array& operator=(Spilling_array const&) = delete;

    [[nodiscard]] std::size_t size() const noexcept { return m_size; }
    [[nodiscard]] T& operator[](std::size_t at) noexcept { return m_data[at]; }
    [[nodiscard]] T const& operator[](std::size_t at) const noexcept { return m_data[at]; }
    [[nodiscard]] T const* data() const noexcept { return m_data; }

    void append(T const* values, std::size_t count)
    {
        if (m_size + count > m_capacity)
            grow(m_size + count);
        std::memcpy(m_data + m_size, values, count * sizeof(T));
        m_size += count;
    }

    Q_ALWAYS_INLINE void push_back(T const& value)
    {
        if (m_size == m_capacity)
            grow(m_size + 1);
        m_data[m_size++] = value;
    }

    void truncate(std::size_t size) noexcept { m_size = size; }

private:
    Q_NEVER_INLINE void grow(std::size_t needed)
    {
        std::vector<T> larger(std::max(needed, m_capacity * 2));
        std::memcpy(larger.data(), m_data, m_size * sizeof(T));
        m_heap = std::move(larger);
        m_data = m_heap.data();
        m_capacity = m_heap.size();
    }

    T m_inline[Inline];
    std::vector<T> m_heap;
    T* m_data = m_inline;
    std::size_t m_size = 0;
    std::size_t m_capacity = Inline;
};

// The decoded member names of every open object, on one stack: an object's names lie above those
// of the objects that enclose it and are dropped when it closes, so ordinary documents need no
// heap at all. Names written without escapes are views into the scanned input, which outlives
// the scan; escaped ones are copied into an arena. Small objects are searched linearly, by the
// first eight bytes and the size of each name; one with more names than that pays for gets an
// open-addressing index of its own.
class Json_member_name_stack {
public:
    // Where one open object's names begin.
    struct Object {
        std::uint32_t first_name = 0;
        std::uint32_t count = 0;
        std::uint32_t arena_start = 0;
        std::int32_t index = -1; // into m_indexes, once the object has one
    };

    [[nodiscard]] Object open() const noexcept
    {
        return { static_cast<std::uint32_t>(m_names.size()), 0,
            static_cast<std::uint32_t>(m_arena.size()), -1 };
    }

    void close(Object const& object) noexcept
    {
        m_names.truncate(object.first_name);
        m_arena.truncate(object.arena_start);
        if (object.index >= 0)
            m_indexes_in_use = object.index;
    }

    // The first eight bytes of a name, zero-padded, as one number whatever the byte order.
    [[nodiscard]] static std::uint64_t prefix_of(QByteArrayView name) noexcept
    {
        unsigned char bytes[8] = {};
        std::memcpy(
            bytes, name.data(), static_cast<std::size_t>(std::min<qsizetype>(name.size(), 8)));
        return qFromLittleEndian<std::uint64_t>(bytes);
    }

    // Adds `name`, whose prefix_of is `prefix`, to the innermost open object; false when the
    // object has it already. `stable` says whether the bytes outlive the scan (a view into the
    // input) or must be copied.
    Q_ALWAYS_INLINE bool insert(
        Object& object, QByteArrayView name, std::uint64_t prefix, bool stable)
    {
        auto const size = static_cast<std::uint32_t>(name.size());
        if (object.index < 0 && object.count < linear_limit) {
            Entry const* const first = m_names.data() + object.first_name;
            for (Entry const* entry = first; entry != first + object.count; ++entry) {
                if (entry->prefix == prefix && entry->size == size && same_tail(*entry, name))
                    return false;
            }
            push(name, prefix, size, stable);
            ++object.count;
            return true;
        }
        return insert_indexed(object, name, prefix, size, stable);
    }

private:
    struct Entry {
        std::uint64_t prefix;
        char const* data; // null for an escaped name, which lives in m_arena
        std::uint32_t size;
        std::uint32_t arena_offset;
    };

    struct Slot {
        std::uint32_t entry; // empty_slot when free
        std::uint32_t hash;
    };

    struct Index {
        std::vector<Slot> table;
        std::uint32_t used = 0;
    };

    static constexpr std::uint32_t linear_limit = 16;
    static constexpr std::uint32_t empty_slot = UINT32_MAX;

    static std::uint32_t hash_of(QByteArrayView name) noexcept
    {
        return static_cast<std::uint32_t>(
            XXH3_64bits(name.data(), static_cast<std::size_t>(name.size())));
    }

    bool insert_indexed(
        Object& object, QByteArrayView name, std::uint64_t prefix, std::uint32_t size, bool stable)
    {
        if (object.index < 0)
            start_index(object);
        Index& index = m_indexes[static_cast<std::size_t>(object.index)];
        std::uint32_t const hash = hash_of(name);
        if (indexed_contains(index, name, prefix, size, hash))
            return false;
        push(name, prefix, size, stable);
        ++object.count;
        index_entry(index, m_names.size() - 1, hash);
        return true;
    }

    [[nodiscard]] QByteArrayView bytes_of(Entry const& entry) const noexcept
    {
        return { entry.data ? entry.data : m_arena.data() + entry.arena_offset,
            static_cast<qsizetype>(entry.size) };
    }

    // Past the prefix, which the caller compared along with the size.
    [[nodiscard]] bool same_tail(Entry const& entry, QByteArrayView name) const noexcept
    {
        return entry.size <= 8
            || std::memcmp(
                   bytes_of(entry).data() + 8, name.data() + 8, entry.size - std::size_t { 8 })
            == 0;
    }

    Q_ALWAYS_INLINE void push(
        QByteArrayView name, std::uint64_t prefix, std::uint32_t size, bool stable)
    {
        if (stable) {
            m_names.push_back({ prefix, name.data(), size, 0 });
            return;
        }
        m_names.push_back({ prefix, nullptr, size, static_cast<std::uint32_t>(m_arena.size()) });
        m_arena.append(name.data(), static_cast<std::size_t>(name.size()));
    }

    [[nodiscard]] bool indexed_contains(Index const& index, QByteArrayView name,
        std::uint64_t prefix, std::uint32_t size, std::uint32_t hash) const noexcept
    {
        std::size_t const mask = index.table.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            Slot const& at = index.table[slot];
            if (at.entry == empty_slot)
                return false;
            Entry const& entry = m_names[at.entry];
            if (at.hash == hash && entry.prefix == prefix && entry.size == size
                && same_tail(entry, name))
                return true;
        }
    }

    static void place(Index& index, Slot slot) noexcept
    {
        std::size_t const mask = index.table.size() - 1;
        std::size_t at = slot.hash & mask;
        while (index.table[at].entry != empty_slot)
            at = (at + 1) & mask;
        index.table[at] = slot;
    }

    static void index_entry(Index& index, std::size_t entry, std::uint32_t hash)
    {
        if ((index.used + 1) * 2 > index.table.size()) {
            std::vector<Slot> const old = std::move(index.table);
            index.table.assign(old.size() * 2, Slot { empty_slot, 0 });
            for (Slot const& slot : old) {
                if (slot.entry != empty_slot)
                    place(index, slot);
            }
        }
        place(index, { static_cast<std::uint32_t>(entry), hash });
        ++index.used;
    }

    void start_index(Object& object)
    {
        // Indexes of closed objects are kept for reuse, one per open indexed object.
        object.index = m_indexes_in_use++;
        if (static_cast<std::size_t>(object.index) >= m_indexes.size())
            m_indexes.emplace_back();
        Index& index = m_indexes[static_cast<std::size_t>(object.index)];
        index.table.assign(64, Slot { empty_slot, 0 });
        index.used = 0;
        for (std::size_t at = object.first_name; at < m_names.size(); ++at)
            index_entry(index, at, hash_of(bytes_of(m_names[at])));
    }

    Spilling_array<Entry, 64> m_names;
    Spilling_array<char, 256> m_arena;
    std::vector<Index> m_indexes;
    std::int32_t m_indexes_in_use = 0;
};

} // namespace corvantic::detail
