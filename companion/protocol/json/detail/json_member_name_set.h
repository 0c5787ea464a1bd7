#pragma once

#include <QByteArrayView>

#include <xxhash.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace corvantic::detail {

// The decoded member names of one open object. Names that were written without escapes are
// kept as views into the scanned input, which outlives the scan; escaped ones are copied into
// an arena.
// Small objects are searched linearly; larger ones get an open-addressing index.
class Json_member_name_set {
public:
    void clear()
    {
        m_entries.clear();
        m_index.clear();
        m_escaped_names.clear();
    }

    // Adds `name`; false when it was there already. `stable` says whether the bytes outlive the
    // set (a view into the input) or must be copied.
    bool insert(QByteArrayView name, bool stable)
    {
        // Small objects compare names directly; hashing starts with the index.
        std::uint64_t const hash = m_index.empty() ? 0 : hash_of(name);
        std::uint64_t const prefix = prefix_of(name);
        if (contains(name, hash, prefix))
            return false;
        Entry entry{hash, prefix, name.data(), name.size(), 0};
        if (!stable) {
            entry.data = nullptr;
            entry.escaped_offset = m_escaped_names.size();
            m_escaped_names.append(name.data(), static_cast<std::size_t>(name.size()));
        }
        m_entries.push_back(entry);
        if (!m_index.empty()) {
            index_entry(m_entries.size() - 1);
        } else if (m_entries.size() > linear_limit) {
            for (Entry& indexed : m_entries)
                indexed.hash = hash_of(bytes_of(indexed));
            rebuild_index(64);
        }
        return true;
    }

private:
    struct Entry {
        std::uint64_t hash;
        std::uint64_t prefix;        // the first eight bytes, zero-padded: most names end there
        char const* data;            // null for an escaped name, which lives in m_escaped_names
        qsizetype size;
        std::size_t escaped_offset;
    };

    static constexpr std::size_t linear_limit = 16;
    static constexpr std::uint32_t empty_slot = UINT32_MAX;

    static std::uint64_t prefix_of(QByteArrayView name)
    {
        std::uint64_t prefix = 0;
        std::memcpy(&prefix, name.data(), static_cast<std::size_t>(std::min<qsizetype>(name.size(), 8)));
        return prefix;
    }

    static std::uint64_t hash_of(QByteArrayView name)
    {
        return XXH3_64bits(name.data(), static_cast<std::size_t>(name.size()));
    }

    QByteArrayView bytes_of(Entry const& entry) const
    {
        return {entry.data ? entry.data : m_escaped_names.data() + entry.escaped_offset, entry.size};
    }

    bool same_bytes(Entry const& entry, QByteArrayView name, std::uint64_t prefix) const
    {
        if (entry.size != name.size() || entry.prefix != prefix)
            return false;
        return name.size() <= 8
               || std::memcmp(bytes_of(entry).data() + 8, name.data() + 8,
                              static_cast<std::size_t>(name.size() - 8))
                      == 0;
    }

    bool same(Entry const& entry, QByteArrayView name, std::uint64_t hash, std::uint64_t prefix) const
    {
        return entry.hash == hash && same_bytes(entry, name, prefix);
    }

    bool contains(QByteArrayView name, std::uint64_t hash, std::uint64_t prefix) const
    {
        if (m_index.empty()) {
            for (Entry const& entry : m_entries) {
                if (same_bytes(entry, name, prefix))
                    return true;
            }
            return false;
        }
        std::size_t const mask = m_index.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            std::uint32_t const at = m_index[slot];
            if (at == empty_slot)
                return false;
            if (same(m_entries[at], name, hash, prefix))
                return true;
        }
    }

    void index_entry(std::size_t at)
    {
        if ((m_entries.size()) * 2 > m_index.size()) {
            rebuild_index(m_index.size() * 2);
            return;
        }
        std::size_t const mask = m_index.size() - 1;
        std::size_t slot = m_entries[at].hash & mask;
        while (m_index[slot] != empty_slot)
            slot = (slot + 1) & mask;
        m_index[slot] = static_cast<std::uint32_t>(at);
    }

    void rebuild_index(std::size_t slots)
    {
        m_index.assign(slots, empty_slot);
        std::size_t const mask = slots - 1;
        for (std::size_t at = 0; at < m_entries.size(); ++at) {
            std::size_t slot = m_entries[at].hash & mask;
            while (m_index[slot] != empty_slot)
                slot = (slot + 1) & mask;
            m_index[slot] = static_cast<std::uint32_t>(at);
        }
    }

    std::vector<Entry> m_entries;
    std::vector<std::uint32_t> m_index;
    std::string m_escaped_names; // one arena, so clearing a set frees nothing
};

} // namespace corvantic::detail
