#pragma once

// Path texts as comparable keys. Whether two names in a directory are one entry depends on that
// directory, so each key component carries the case sensitivity of the directory holding it, and
// an epoch keeps one consistent set of those answers for every decision taken under it.

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace kzr::path_name {

enum class Directory_case_sensitivity : quint32 {
    sensitive = 0,
    insensitive = 1,
};

struct Key_component {
    Directory_case_sensitivity sensitivity = Directory_case_sensitivity::sensitive;
    QString text;
};

struct Key {
    // "/" for an absolute path, empty for a relative one; always sensitive.
    Key_component root;
    QList<Key_component> components;
};

// A normalized path taken apart; only used while keying and matching.
struct Path_parts {
    Key_component root;
    // The directory holding the first part: "/" or the current directory.
    QString base;
    QStringList parts;
};

QString normalized(QString const& path);
Path_parts split_normalized(QString const& normalized_path);

bool matches_key(QStringView path, Key const& key);
bool is_within_key(QStringView path, Key const& key);
bool is_ancestor_of_key(QStringView path, Key const& key);
Key matching_bucket(Key const& key);
Key matching_bucket(QStringView path);

bool operator==(Key_component const& a, Key_component const& b);
bool operator<(Key_component const& a, Key_component const& b);
bool operator==(Key const& a, Key const& b);
bool operator<(Key const& a, Key const& b);

class Policy_epoch {
public:
    using Probe = std::function<Directory_case_sensitivity(QString const&)>;

    // Every directory is case-sensitive.
    Policy_epoch();
    // Refuses an empty probe (std::invalid_argument), which could only fail later on whichever
    // thread first keys a path.
    explicit Policy_epoch(Probe probe);
    Policy_epoch(Policy_epoch const&) = delete;
    Policy_epoch& operator=(Policy_epoch const&) = delete;

    Directory_case_sensitivity directory_case_sensitivity(QString const& directory) const;
    // Cached directories and the UTF-16 units of their texts.
    std::pair<std::size_t, std::size_t> cache_usage() const;

    Key key(QStringView path) const;
    bool same(QStringView a, QStringView b) const;
    bool is_within(QStringView path, QStringView root) const;

    // An epoch answering every parent directory of `paths`; empty when this epoch and
    // `previous` disagree. Throws std::invalid_argument when `enforce_budget` is set and the
    // parents' texts exceed `parent_text_budget`.
    std::shared_ptr<Policy_epoch> fork_for_paths(QList<QString> const& paths,
        std::size_t parent_text_budget, Policy_epoch const* previous, bool enforce_budget) const;

private:
    Policy_epoch(Probe probe, std::shared_ptr<std::mutex> probe_mutex);

    Probe m_probe;
    // Shared by an epoch and all its forks, so the probe is never called concurrently.
    std::shared_ptr<std::mutex> m_probe_mutex;
    mutable std::mutex m_cache_mutex;
    mutable QMap<QString, Directory_case_sensitivity> m_cache;
};

} // namespace kzr::path_name
