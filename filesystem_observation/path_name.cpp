/*
 * Turns path texts into keys that compare component by component, each component under the case
 * rule of the directory that holds it. An epoch walks a normalized path down from its base, asks
 * the probe about a directory it has not cached yet, and remembers the answer in a mutex-guarded
 * map. A fork carries over the answers for the parents of given paths, so that later keys rest on
 * one agreed set. The matching functions compare a plain path with a finished key under the key's
 * own rules, without probing. Buckets ignore case altogether and narrow down the candidates for
 * such a match.
 */
#include "filesystem_observation/path_name.h"

#include <QDir>
#include <QSet>

#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

namespace kzr::path_name {
namespace {

using Sensitivity = Directory_case_sensitivity;

Qt::CaseSensitivity case_rule(Sensitivity sensitivity)
{
    return sensitivity == Sensitivity::insensitive ? Qt::CaseInsensitive : Qt::CaseSensitive;
}

Sensitivity component_sensitivity(Sensitivity answer)
{
    // A probe answer other than `insensitive` counts as sensitive, so keys hold just two kinds of
    // component.
    return answer == Sensitivity::insensitive ? Sensitivity::insensitive : Sensitivity::sensitive;
}

// Sensitivity is compared before text, so components under different rules are never equal and the
// text comparison runs under one rule that both share. This keeps the order usable for std::map: a
// sensitive "b" sorts before an insensitive "a", since 0 is less than 1.
int compare_components(Key_component const& a, Key_component const& b)
{
    auto const left = static_cast<quint32>(a.sensitivity);
    auto const right = static_cast<quint32>(b.sensitivity);
    if (left != right)
        return left < right ? -1 : 1;
    return QString::compare(a.text, b.text, case_rule(a.sensitivity));
}

// A key that is a prefix of another sorts first: "/a" comes before "/a/b" when the shared
// component compares equal.
int compare_keys(Key const& a, Key const& b)
{
    if (int const root = compare_components(a.root, b.root); root != 0)
        return root;
    qsizetype const common = std::min(a.components.size(), b.components.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (int const part = compare_components(a.components[i], b.components[i]); part != 0)
            return part;
    }
    if (a.components.size() == b.components.size())
        return 0;
    return a.components.size() < b.components.size() ? -1 : 1;
}

// Normalizing the joined text resolves a ".." part, which a relative path can keep at its front:
// "/home/u" and ".." give "/home". The result is also the spelling under which the caches are
// searched.
QString child_of(QString const& directory, QString const& part)
{
    return normalized(QDir(directory).filePath(part));
}

// How the path's component count must relate to the key's. For the key "/a/b", `equal` admits two
// components, `at_least` also admits "/a/b/c", and `at_most` also admits "/a" and "/".
enum class Count_rule { equal, at_least, at_most };

// Uses the sensitivities stored in the key, so the answer depends on no epoch and calls no probe.
// An empty path matches nothing, not even an empty key.
bool match_against_key(QStringView path, Key const& key, Count_rule rule)
{
    if (path.isEmpty())
        return false;
    Path_parts const parts = split_normalized(normalized(path.toString()));
    if (!(parts.root == key.root))
        return false;
    qsizetype const given = parts.parts.size();
    qsizetype const keyed = key.components.size();
    switch (rule) {
    case Count_rule::equal:
        if (given != keyed)
            return false;
        break;
    case Count_rule::at_least:
        if (given < keyed)
            return false;
        break;
    case Count_rule::at_most:
        if (given > keyed)
            return false;
        break;
    }
    qsizetype const common = std::min(given, keyed);
    for (qsizetype i = 0; i < common; ++i) {
        Key_component const& component = key.components[i];
        if (QString::compare(parts.parts[i], component.text, case_rule(component.sensitivity)) != 0)
            return false;
    }
    return true;
}

// The key of `directory` built only from the answers in `cache`; none when a directory that
// holds one of its parts has no answer there.
std::optional<Key> key_from_cache(QMap<QString, Sensitivity> const& cache, QString const& directory)
{
    Path_parts const parts = split_normalized(normalized(directory));
    Key key;
    key.root = parts.root;
    key.components.reserve(parts.parts.size());
    QString current = parts.base;
    for (QString const& part : parts.parts) {
        // The search is by exact text, so a cached directory under another spelling counts as
        // unanswered.
        auto const answer = cache.constFind(current);
        if (answer == cache.constEnd())
            return std::nullopt;
        key.components.append({ component_sensitivity(*answer), part });
        current = child_of(current, part);
    }
    return key;
}

// The answer held for one directory key; `ambiguous` is set when two spellings of that directory
// were cached with different answers.
struct Inherited_answer {
    Sensitivity answer = Sensitivity::sensitive;
    bool ambiguous = false;
};

// Indexes a cache by key instead of by text. With "/" insensitive, "/Data" and "/data" share one
// key; if their answers differ, the first stays in the slot and the slot is marked ambiguous.
// Entries whose own parents are not all cached are left out.
std::map<Key, Inherited_answer> inherited_answers(QMap<QString, Sensitivity> const& cache)
{
    std::map<Key, Inherited_answer> table;
    for (auto entry = cache.constBegin(); entry != cache.constEnd(); ++entry) {
        std::optional<Key> key = key_from_cache(cache, entry.key());
        if (!key)
            continue;
        auto const [slot, inserted] =
            table.try_emplace(std::move(*key), Inherited_answer { *entry });
        if (!inserted && slot->second.answer != *entry)
            slot->second.ambiguous = true;
    }
    return table;
}

} // namespace

// Works on the text alone, without looking at the disk: a relative path stays relative and an
// empty one stays empty.
QString normalized(QString const& path)
{
    if (path.isEmpty())
        return QString();
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

// "/a/b" gives the root "/", the base "/" and the parts a and b. "a/b" gives an empty root and the
// current directory as base, so a relative and an absolute spelling of one file have different
// keys.
Path_parts split_normalized(QString const& normalized_path)
{
    Path_parts parts;
    QStringView rest = normalized_path;
    if (rest.startsWith(u'/')) {
        parts.root.text = QStringLiteral("/");
        parts.base = QStringLiteral("/");
        rest = rest.mid(1);
    } else {
        parts.base = QDir::currentPath();
    }
    while (rest.startsWith(u'/'))
        rest = rest.mid(1);
    for (QStringView part : rest.split(u'/', Qt::SkipEmptyParts))
        parts.parts.append(part.toString());
    return parts;
}

bool matches_key(QStringView path, Key const& key)
{
    return match_against_key(path, key, Count_rule::equal);
}

bool is_within_key(QStringView path, Key const& key)
{
    return match_against_key(path, key, Count_rule::at_least);
}

bool is_ancestor_of_key(QStringView path, Key const& key)
{
    return match_against_key(path, key, Count_rule::at_most);
}

// A path that matches the key has this same bucket, but so do paths that differ from it by case
// alone, so a bucket hit must still be confirmed with matches_key. Both overloads have to build
// the same form, or a lookup by path would miss a bucket stored by key.
Key matching_bucket(Key const& key)
{
    Key bucket = key;
    for (Key_component& component : bucket.components)
        component.sensitivity = Sensitivity::insensitive;
    return bucket;
}

Key matching_bucket(QStringView path)
{
    Key bucket;
    if (path.isEmpty())
        return bucket;
    Path_parts const parts = split_normalized(normalized(path.toString()));
    bucket.root = parts.root;
    bucket.components.reserve(parts.parts.size());
    for (QString const& part : parts.parts)
        bucket.components.append({ Sensitivity::insensitive, part });
    return bucket;
}

bool operator==(Key_component const& a, Key_component const& b)
{
    return compare_components(a, b) == 0;
}

bool operator<(Key_component const& a, Key_component const& b)
{
    return compare_components(a, b) < 0;
}

bool operator==(Key const& a, Key const& b)
{
    return compare_keys(a, b) == 0;
}

bool operator<(Key const& a, Key const& b)
{
    return compare_keys(a, b) < 0;
}

Policy_epoch::Policy_epoch()
    : Policy_epoch([](QString const&) { return Sensitivity::sensitive; })
{
}

Policy_epoch::Policy_epoch(Probe probe)
    : Policy_epoch(std::move(probe), std::make_shared<std::mutex>())
{
}

Policy_epoch::Policy_epoch(Probe probe, std::shared_ptr<std::mutex> probe_mutex)
    : m_probe(std::move(probe))
    , m_probe_mutex(std::move(probe_mutex))
{
    if (!m_probe)
        throw std::invalid_argument("Observation policy epoch requires a probe");
}

// The cache mutex stays held during the probe, so threads asking about one directory share one
// call and one answer. Locks are taken in the order cache, then probe. Neither is recursive, so a
// probe must not key paths through this epoch. If the probe throws, nothing is cached.
Directory_case_sensitivity Policy_epoch::directory_case_sensitivity(QString const& directory) const
{
    std::lock_guard const cache_lock(m_cache_mutex);
    if (auto const cached = m_cache.constFind(directory); cached != m_cache.constEnd())
        return *cached;
    std::lock_guard const probe_lock(*m_probe_mutex);
    Sensitivity const answer = m_probe(directory);
    m_cache.insert(directory, answer);
    return answer;
}

std::pair<std::size_t, std::size_t> Policy_epoch::cache_usage() const
{
    // This waits while another thread probes through this epoch, which holds the same mutex.
    std::lock_guard const lock(m_cache_mutex);
    std::size_t units = 0;
    for (auto entry = m_cache.constBegin(); entry != m_cache.constEnd(); ++entry)
        units += static_cast<std::size_t>(entry.key().size());
    return { static_cast<std::size_t>(m_cache.size()), units };
}

// For "/a/b", the answer of "/" goes with a and the answer of "/a" goes with b; "/a/b" itself is
// not asked about.
Key Policy_epoch::key(QStringView path) const
{
    Key key;
    if (path.isEmpty())
        return key;
    Path_parts const parts = split_normalized(normalized(path.toString()));
    key.root = parts.root;
    key.components.reserve(parts.parts.size());
    QString current = parts.base;
    for (QString const& part : parts.parts) {
        key.components.append({ component_sensitivity(directory_case_sensitivity(current)), part });
        current = child_of(current, part);
    }
    return key;
}

bool Policy_epoch::same(QStringView a, QStringView b) const
{
    // Identical texts need no key and so no probe; two empty paths also count as the same here.
    if (a == b)
        return true;
    if (a.isEmpty() || b.isEmpty())
        return false;
    return key(a) == key(b);
}

// A path is within itself. Whole components are compared, so "/ab" is not within "/a".
bool Policy_epoch::is_within(QStringView path, QStringView root) const
{
    if (path.isEmpty() || root.isEmpty())
        return false;
    Key const inner = key(path);
    Key const outer = key(root);
    if (!(inner.root == outer.root) || inner.components.size() < outer.components.size())
        return false;
    for (qsizetype i = 0; i < outer.components.size(); ++i) {
        if (!(outer.components[i] == inner.components[i]))
            return false;
    }
    return true;
}

// Works in two passes: it collects the parent directories within the budget, then settles each one
// from this epoch's cache, from `previous`, or from a new probe, in that order of preference. When
// both epochs know a directory, their answers must agree.
std::shared_ptr<Policy_epoch> Policy_epoch::fork_for_paths(QList<QString> const& paths,
    std::size_t parent_text_budget, Policy_epoch const* previous, bool enforce_budget) const
{
    // Ancestors enter before their descendants, so a parent's key can always be built from the
    // answers already decided.
    QStringList parents;
    QSet<QString> collected;
    std::size_t total = 0;
    for (QString const& path : paths) {
        QString const text = normalized(path);
        if (text.isEmpty())
            continue;
        Path_parts const parts = split_normalized(text);
        QString current = parts.base;
        for (QString const& part : parts.parts) {
            // A text is charged once however many paths share it: "/a/b" and "/a/c" collect "/"
            // and "/a", 3 units together.
            if (!collected.contains(current)) {
                auto const units = static_cast<std::size_t>(current.size());
                // Checked first, so that the sum in the budget test cannot wrap.
                if (units > std::numeric_limits<std::size_t>::max() - total)
                    throw std::overflow_error("Observation policy parent text accounting overflow");
                if (enforce_budget && total + units > parent_text_budget)
                    throw std::invalid_argument("Observation policy parent text budget exhausted");
                total += units;
                collected.insert(current);
                parents.append(current);
            }
            current = child_of(current, part);
        }
    }

    // The constructor is private, which rules out std::make_shared. Passing the probe mutex on
    // keeps the probe serialized across forks.
    std::shared_ptr<Policy_epoch> forked(new Policy_epoch(m_probe, m_probe_mutex));
    std::optional<std::map<Key, Inherited_answer>> inherited;
    for (QString const& directory : parents) {
        std::optional<Sensitivity> mine;
        {
            // Released before the other epoch's cache is locked, so the two cache mutexes are not
            // held together.
            std::lock_guard const lock(m_cache_mutex);
            if (auto const cached = m_cache.constFind(directory); cached != m_cache.constEnd())
                mine = *cached;
        }
        std::optional<Sensitivity> earlier;
        if (previous) {
            QMap<QString, Sensitivity> previous_cache;
            {
                std::lock_guard const lock(previous->m_cache_mutex);
                if (auto const cached = previous->m_cache.constFind(directory);
                    cached != previous->m_cache.constEnd())
                    earlier = *cached;
                else if (!inherited)
                    previous_cache = previous->m_cache;
            }
            if (!earlier) {
                // The previous epoch may know the same directory under another spelling.
                if (std::optional<Key> const key = key_from_cache(forked->m_cache, directory)) {
                    // Built at most once per fork and reused for the remaining parents.
                    if (!inherited)
                        inherited = inherited_answers(previous_cache);
                    if (auto const found = inherited->find(*key); found != inherited->end()) {
                        if (found->second.ambiguous)
                            return nullptr;
                        earlier = found->second.answer;
                    }
                }
            }
            if (mine && earlier && *mine != *earlier)
                return nullptr;
        }
        Sensitivity answer;
        if (mine) {
            answer = *mine;
        } else if (earlier) {
            answer = *earlier;
        } else {
            // The new answer goes into the fork alone; this epoch's cache is neither filled nor
            // locked meanwhile.
            std::lock_guard const probe_lock(*m_probe_mutex);
            answer = m_probe(directory);
        }
        // Later parents build their keys from this entry, so it must be stored before the next
        // round.
        forked->m_cache.insert(directory, answer);
    }
    return forked;
}

} // namespace kzr::path_name
