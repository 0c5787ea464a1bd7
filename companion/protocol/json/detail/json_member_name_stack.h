#pragma once

#include <QByteArrayView>
#include <QtEndian>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>
#include <xxhash.h>

namespace corvantic::detail {

// A few elements inline, more on the heap; for trivially copyable elements only. The inline room
// is raw storage, so that making the array writes nothing.
template <typename T, std::size_t Inline> class Spilling_array {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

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
        std::memcpy(static_cast<void*>(m_data + m_size), values, count * sizeof(T));
        m_size += count;
    }

    Q_ALWAYS_INLINE void push_back(T const& value)
    {
        if (m_size == m_capacity)
            grow(m_size + 1);
        ::new (static_cast<void*>(m_data + m_size)) T(value);
        ++m_size;
    }

    void truncate(std::size_t size) noexcept { m_size = size; }

private:
    Q_NEVER_INLINE void grow(std::size_t needed)
    {
        std::vector<T> larger(std::max(needed, m_capacity * 2));
        std::memcpy(static_cast<void*>(larger.data()), m_data, m_size * sizeof(T));
        m_heap = std::move(larger);
        m_data = m_heap.data();
        m_capacity = m_heap.size();
    }

    alignas(T) unsigned char m_inline[Inline * sizeof(T)];
    std::vector<T> m_heap;
    T* m_data = reinterpret_cast<T*>(m_inline);
    std::size_t m_size = 0;
    std::size_t m_capacity = Inline;
};

// The decoded member names of every open object, on one stack: an object's names lie above those
// of the objects that enclose it and are dropped when it closes, so ordinary documents need no
// heap at all. Names written without escapes are views into the scanned input, which outlives
// the scan; escaped ones are copied into an arena.
//
// Objects in one array mostly share their names, in one order. A closed object's entries stay in
// place, marked with its serial and their positions, and the next object that starts at the same
// place compares each name only with the entry at its own position: while they agree, its names
// are those of that earlier object, which were checked to be distinct, so no search is needed.
// Past the first difference the object takes those entries over and is searched as usual:
// linearly by the first eight bytes and the size of each name (and only when a 256-bit filter of
// its names says the name may be there), and, once it has more names than that pays for, through
// an open-addressing index of its own.
class Json_member_name_stack {
public:
    // Where one open object's names begin, and how far they still repeat an earlier object's.
    struct Object {
        std::array<std::uint64_t, 4> filter {}; // a bit per name, while searched linearly
        std::uint32_t first_name = 0;
        std::uint32_t count = 0;
        std::uint32_t arena_start = 0;
        std::uint32_t serial = 0;
        std::uint32_t template_serial = 0; // whose names these are, while `repeating`
        bool repeating = false;
        std::int32_t index = -1; // into m_indexes, once the object has one
    };

    struct Entry {
        std::uint64_t prefix;
        char const* data; // null for an escaped name, which lives in m_arena
        std::uint32_t size;
        std::uint32_t arena_offset;
        std::uint32_t serial; // of the object whose name this is
        std::uint32_t position; // among that object's names
    };

    Json_member_name_stack() = default;
    Json_member_name_stack(Json_member_name_stack const&) = delete;
    Json_member_name_stack& operator=(Json_member_name_stack const&) = delete;

    [[nodiscard]] Object open() noexcept
    {
        // Serials tell objects apart; should they ever run out, objects just stop repeating.
        bool const serials_left = m_next_serial != UINT32_MAX;
        return { {}, static_cast<std::uint32_t>(m_size), 0,
            static_cast<std::uint32_t>(m_arena.size()), serials_left ? m_next_serial++ : UINT32_MAX,
            0, serials_left, -1 };
    }

    void close(Object const& object) noexcept
    {
        m_size = object.first_name;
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

    // The earlier object's name that the next name of `object` would repeat, or null. A name
    // with exactly its bytes is plain and new to the object: accept_expected() takes it.
    [[nodiscard]] Q_ALWAYS_INLINE Entry const* expected_name(Object const& object) const noexcept
    {
        if (!object.repeating || m_size >= m_written)
            return nullptr;
        Entry const& known = m_names[m_size];
        if (known.position != object.count || !known.data
            || (object.count != 0 && known.serial != object.template_serial))
            return nullptr;
        return &known;
    }

    Q_ALWAYS_INLINE void accept_expected(Object& object, Entry const& expected) noexcept
    {
        object.template_serial = expected.serial;
        ++m_size;
        ++object.count;
    }

    // Adds `name`, whose prefix_of is `prefix`, to the innermost open object; false when the
    // object has it already. `stable` says whether the bytes outlive the scan (a view into the
    // input) or must be copied.
    Q_ALWAYS_INLINE bool insert(
        Object& object, QByteArrayView name, std::uint64_t prefix, bool stable)
    {
        auto const size = static_cast<std::uint32_t>(name.size());
        if (object.repeating && m_size < m_written) {
            Entry const& known = m_names[m_size];
            if (known.position == object.count && known.data && known.prefix == prefix
                && known.size == size
                && (object.count == 0 || known.serial == object.template_serial)
                && same_tail(known, name)) {
                object.template_serial = known.serial;
                ++m_size;
                ++object.count;
                return true;
            }
        }
        if (object.repeating)
            stop_repeating(object);
        if (object.index < 0 && object.count < linear_limit) {
            // A name whose bit in the object's filter is still clear is new to it; most are.
            std::uint64_t& filter_word = object.filter[filter_slot(prefix, size)];
            std::uint64_t const bit = filter_bit(prefix, size);
            bool const maybe_known = (filter_word & bit) != 0;
            filter_word |= bit;
            if (!maybe_known) {
                push(object, name, prefix, size, stable);
                return true;
            }
            Entry const* entry = m_names + object.first_name;
            Entry const* const last = entry + object.count;
            for (;; ++entry) {
                while (entry != last && (entry->prefix != prefix || entry->size != size))
                    ++entry;
                if (entry == last)
                    break;
                if (same_tail(*entry, name))
                    return false;
            }
            push(object, name, prefix, size, stable);
            return true;
        }
        return insert_indexed(object, name, prefix, size, stable);
    }

private:
    struct Slot {
        std::uint32_t entry; // empty_slot when free
        std::uint32_t hash;
    };

    struct Index {
        std::vector<Slot> table;
        std::uint32_t used = 0;
    };

    static constexpr std::uint32_t linear_limit = 64;
    static constexpr std::uint32_t empty_slot = UINT32_MAX;
    static constexpr std::size_t inline_names = 64;

    static std::uint32_t hash_of(QByteArrayView name) noexcept
    {
        return static_cast<std::uint32_t>(
            XXH3_64bits(name.data(), static_cast<std::size_t>(name.size())));
    }

    // A name's bit among the filter's 256: the top eight bits of a multiplicative hash.
    static std::uint64_t filter_hash(std::uint64_t prefix, std::uint32_t size) noexcept
    {
        return ((prefix ^ size) * 0x9E3779B97F4A7C15ULL) >> 56;
    }

    static std::size_t filter_slot(std::uint64_t prefix, std::uint32_t size) noexcept
    {
        return static_cast<std::size_t>(filter_hash(prefix, size) >> 6);
    }

    static std::uint64_t filter_bit(std::uint64_t prefix, std::uint32_t size) noexcept
    {
        return std::uint64_t { 1 } << (filter_hash(prefix, size) & 63);
    }

    // The names so far repeat an earlier object's and are distinct; they become this object's,
    // in its filter too.
    Q_NEVER_INLINE void stop_repeating(Object& object) noexcept
    {
        object.repeating = false;
        for (std::size_t at = object.first_name; at < m_size; ++at) {
            m_names[at].serial = object.serial;
            object.filter[filter_slot(m_names[at].prefix, m_names[at].size)] |=
                filter_bit(m_names[at].prefix, m_names[at].size);
        }
    }

    Q_NEVER_INLINE bool insert_indexed(
        Object& object, QByteArrayView name, std::uint64_t prefix, std::uint32_t size, bool stable)
    {
        if (object.index < 0)
            start_index(object);
        Index& index = m_indexes[static_cast<std::size_t>(object.index)];
        std::uint32_t const hash = hash_of(name);
        if (indexed_contains(index, name, prefix, size, hash))
            return false;
        push(object, name, prefix, size, stable);
        index_entry(index, m_size - 1, hash);
        return true;
    }

    [[nodiscard]] QByteArrayView bytes_of(Entry const& entry) const noexcept
    {
        return { entry.data ? entry.data : m_arena.data() + entry.arena_offset,
            static_cast<qsizetype>(entry.size) };
    }

    // Past the prefix, which the caller compared along with the size.
    [[nodiscard]] Q_ALWAYS_INLINE bool same_tail(
        Entry const& entry, QByteArrayView name) const noexcept
    {
        if (entry.size <= 8)
            return true;
        char const* const known = bytes_of(entry).data();
        if (entry.size <= 16) {
            // The last eight bytes cover the rest, overlapping the prefix where they must.
            std::size_t const at = entry.size - std::size_t { 8 };
            return std::memcmp(known + at, name.data() + at, 8) == 0;
        }
        return same_long_tail(known, name);
    }

    Q_NEVER_INLINE static bool same_long_tail(char const* known, QByteArrayView name) noexcept
    {
        return std::memcmp(known + 8, name.data() + 8, static_cast<std::size_t>(name.size()) - 8)
            == 0;
    }

    Q_ALWAYS_INLINE void push(
        Object& object, QByteArrayView name, std::uint64_t prefix, std::uint32_t size, bool stable)
    {
        if (m_size == m_capacity)
            grow();
        Entry& entry = m_names[m_size];
        entry = { prefix, name.data(), size, 0, object.serial, object.count };
        if (!stable) {
            entry.data = nullptr;
            entry.arena_offset = static_cast<std::uint32_t>(m_arena.size());
            m_arena.append(name.data(), static_cast<std::size_t>(name.size()));
        }
        ++m_size;
        m_written = std::max(m_written, m_size);
        ++object.count;
    }

    // Keeps every entry written so far, the closed objects' ones too.
    Q_NEVER_INLINE void grow()
    {
        std::vector<Entry> larger(m_capacity * 2);
        std::memcpy(larger.data(), m_names, m_written * sizeof(Entry));
        m_heap_names = std::move(larger);
        m_names = m_heap_names.data();
        m_capacity = m_heap_names.size();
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
        for (std::size_t at = object.first_name; at < m_size; ++at)
            index_entry(index, at, hash_of(bytes_of(m_names[at])));
    }

    Entry m_inline_names[inline_names];
    std::vector<Entry> m_heap_names;
    Entry* m_names = m_inline_names;
    std::size_t m_size = 0;
    std::size_t m_written = 0; // entries below this were written at some time; the rest never
    std::size_t m_capacity = inline_names;
    Spilling_array<char, 256> m_arena;
    std::vector<Index> m_indexes;
    std::int32_t m_indexes_in_use = 0;
    std::uint32_t m_next_serial = 0;
};

} // namespace corvantic::detail
