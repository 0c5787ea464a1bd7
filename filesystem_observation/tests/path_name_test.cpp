/*
 * Checks how paths become comparable keys under a policy epoch, which asks a probe whether a
 * directory ignores case and caches the answer. Most checks sit in one table: each case gets a
 * fresh recording probe and epoch, runs a predicate, and may then compare the exact list of
 * directories probed. That list shows what was cached, inherited by a fork or never needed.
 * Separate tests cover normalizing, an empty probe, and eight threads keying the same paths
 * through one epoch.
 */
#include "filesystem_observation/path_name.h"

#include <QDir>
#include <QMap>
#include <QMutex>
#include <QStringList>

#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kzr::path_name {
namespace {

using S = Directory_case_sensitivity;
constexpr S sensitive = S::sensitive;
constexpr S insensitive = S::insensitive;

// Answers from a fixed table (sensitive otherwise) and remembers what it was asked, in order.
class Recording_probe {
public:
    // The table is looked up by exact spelling, so an answer for "/data" says nothing about
    // "/Data", which stays sensitive.
    explicit Recording_probe(QMap<QString, S> answers = {})
        : m_state(std::make_shared<State>())
    {
        m_state->answers = std::move(answers);
    }

    // The returned function shares ownership of the state. What an epoch asks through its copy is
    // therefore visible in asked(), and the function stays usable after this object is gone.
    Policy_epoch::Probe function() const
    {
        return [state = m_state](QString const& directory) {
            QMutexLocker const lock(&state->mutex);
            state->asked.append(directory);
            return state->answers.value(directory, sensitive);
        };
    }

    QStringList asked() const
    {
        QMutexLocker const lock(&m_state->mutex);
        return m_state->asked;
    }

private:
    struct State {
        QMutex mutex;
        QMap<QString, S> answers;
        QStringList asked;
    };
    std::shared_ptr<State> m_state;
};

// Builds a key without any probe, so a case can choose the sensitivity of each component itself.
// The root keeps its default sensitivity.
Key key_of(QString const& root, QList<Key_component> components)
{
    Key key;
    key.root.text = root;
    key.components = std::move(components);
    return key;
}

bool is_empty_key(Key const& key)
{
    return key.root.text.isEmpty() && key.root.sensitivity == sensitive && key.components.isEmpty();
}

// Returns false both when nothing is thrown and when the text differs. An exception of an
// unrelated type is not caught and passes on to the caller.
template <typename Exception>
bool throws_with(std::function<void()> const& action, char const* text)
{
    try {
        action();
    } catch (Exception const& error) {
        return std::string_view(error.what()) == text;
    }
    return false;
}

struct Path_case {
    char const* name;
    // Names just the directories that need an answer of their own; the others are sensitive.
    QMap<QString, S> answers;
    // Runs before the probe's list is compared, so the list includes what this predicate caused,
    // forks included. An epoch the predicate builds with another probe leaves no trace there.
    std::function<bool(Policy_epoch const&)> holds;
    // What the epoch's probe must have been asked, in order; unchecked when absent.
    std::optional<QStringList> asked = std::nullopt;
};

// Must stay above the table, which uses it: globals in one source file are initialized in the
// order they are written.
QString const cwd = QDir::currentPath();

std::vector<Path_case> const path_cases = {
    { "root key has the root and no components", {},
        [](Policy_epoch const& e) {
            // The root has no parent to ask about, so the expected probe list is empty. That is a
            // demand for no probing, unlike a list left out.
            Key const root = e.key(u"/");
            return root.root.text == u"/" && root.root.sensitivity == sensitive
                && root.components.isEmpty();
        },
        QStringList {} },
    { "trailing separator is dropped", {},
        [](Policy_epoch const& e) {
            return e.key(u"/a/b/") == e.key(u"/a/b") && e.key(u"//a//b") == e.key(u"/a/b");
        } },
    { "dot segments are cleaned", {},
        [](Policy_epoch const& e) { return e.key(u"/a/./b/../c") == e.key(u"/a/c"); } },
    { "keying asks each parent from the top down", {},
        [](Policy_epoch const& e) {
            // A component's case rule comes from the directory holding it, so the last one is
            // never probed itself: three components need "/", "/a" and "/a/b".
            Key const key = e.key(u"/a/b/c");
            return key.components.size() == 3 && key.components[2].text == u"c";
        },
        QStringList { "/", "/a", "/a/b" } },
    { "an insensitive directory joins spellings of its entries", { { "/data", insensitive } },
        [](Policy_epoch const& e) {
            // "data" takes its rule from "/", which is sensitive, and "Notes" takes its rule from
            // "/data", which is not. Only the second may differ in spelling.
            Key const key = e.key(u"/data/Notes");
            return key == e.key(u"/data/notes") && key.components[0].sensitivity == sensitive
                && key.components[1].sensitivity == insensitive;
        } },
    { "a sensitive parent keeps spellings apart", { { "/data", insensitive } },
        [](Policy_epoch const& e) { return !(e.key(u"/Data/notes") == e.key(u"/data/notes")); } },
    { "an insensitive root joins them again", { { "/", insensitive } },
        [](Policy_epoch const& e) { return e.key(u"/Data/notes") == e.key(u"/data/notes"); } },
    { "a probe answer other than 1 means sensitive", { { "/", static_cast<S>(2) } },
        [](Policy_epoch const& e) {
            // The probe answers 2 for "/", and the key stores sensitive instead of the raw value,
            // so the two spellings stay apart.
            return e.key(u"/A").components[0].sensitivity == sensitive
                && !(e.key(u"/A") == e.key(u"/a"));
        } },
    { "matching follows the sensitivity of the key's component", {},
        [](Policy_epoch const&) {
            // Only the last component ignores case here. "/a/B" therefore matches, while "/A/b"
            // fails on the first component.
            Key const loose = key_of("/", { { sensitive, "a" }, { insensitive, "b" } });
            Key const strict = key_of("/", { { sensitive, "a" }, { sensitive, "b" } });
            // Matching needs the same number of components too: neither the shorter "/a" nor the
            // longer "/a/b/c" matches a key of two.
            return matches_key(u"/a/B", loose) && !matches_key(u"/a/B", strict)
                && matches_key(u"/a/b/", strict) && !matches_key(u"/A/b", loose)
                && !matches_key(u"/a", loose) && !matches_key(u"/a/b/c", loose);
        } },
    { "within and ancestor tests count parts", {},
        [](Policy_epoch const& e) {
            Key const a = e.key(u"/a");
            // The text comes first and the key second. Within means at or below the key and
            // ancestor means at or above it, so "/a" itself satisfies both.
            return is_within_key(u"/a/b/c", a) && is_within_key(u"/a", a) && !is_within_key(u"/", a)
                && !is_within_key(u"/b/c", a) && is_ancestor_of_key(u"/", a)
                && is_ancestor_of_key(u"/a", a) && !is_ancestor_of_key(u"/a/b", a);
        } },
    { "empty texts match nothing", {},
        [](Policy_epoch const& e) {
            // Keying "/a" needs the answer for "/" alone. The expected list holds nothing more, so
            // the empty texts below cause no probing.
            Key const a = e.key(u"/a");
            return !matches_key(u"", a) && !is_within_key(u"", a) && !is_ancestor_of_key(u"", a)
                && !matches_key(u"", Key {}) && is_empty_key(e.key(u"")) && e.same(u"", u"")
                && !e.same(u"", u"/a") && !e.same(u"/a", u"") && !e.is_within(u"", u"/a")
                && !e.is_within(u"/a", u"") && is_empty_key(matching_bucket(u""));
        },
        QStringList { "/" } },
    { "a relative path keeps an empty root", {},
        [](Policy_epoch const& e) {
            Key const relative = e.key(u"x/y");
            Key const absolute = e.key(QString(cwd + QStringLiteral("/x/y")));
            // Both keys name the same place, yet they differ because the relative one has an empty
            // root. The current directory serves for probing but does not become part of the key.
            return relative.root.text.isEmpty() && relative.components.size() == 2
                && !(relative == absolute) && !matches_key(u"x/y", absolute)
                && matches_key(u"x/y", relative)
                && !matches_key(QString(cwd + QStringLiteral("/x/y")), relative);
        } },
    { "a relative path is keyed from the current directory", {},
        [](Policy_epoch const& e) { return e.key(u"x/y").components.size() == 2; },
        QStringList { cwd, normalized(cwd + QStringLiteral("/x")) } },
    { "buckets ignore case everywhere", {},
        [](Policy_epoch const& e) {
            // A bucket can be made from a key or straight from text, and both ways must agree.
            // Case is ignored in the components, but the root text still counts, which keeps "/a"
            // and "a" in different buckets.
            Key const bucket = matching_bucket(e.key(u"/a/B"));
            return matching_bucket(u"/A/b") == matching_bucket(u"/a/B")
                && bucket == matching_bucket(u"/A/b") && bucket.root.text == u"/"
                && bucket.root.sensitivity == sensitive
                && bucket.components[0].sensitivity == insensitive
                && !(matching_bucket(u"/a") == matching_bucket(u"a"));
        } },
    { "exactly equal texts are the same without keying", {},
        [](Policy_epoch const& e) { return e.same(u"/x/Y", u"/x/Y"); }, QStringList {} },
    { "same and within key under the epoch", { { "/data", insensitive } },
        [](Policy_epoch const& e) {
            // Ignoring case does not pass down to subdirectories: entries of "/data" are joined,
            // but "/data/a" is probed for itself and answers sensitive, so "B" and "b" below it
            // stay apart.
            return e.same(u"/data/A", u"/data/a/") && !e.same(u"/data/a/B", u"/data/a/b")
                && e.is_within(u"/data/Notes/x", u"/data/notes") && e.is_within(u"/data", u"/data")
                && !e.is_within(u"/data", u"/data/notes") && !e.is_within(u"/Data/x", u"/data");
        } },
    { "ordering agrees with equality", {},
        [](Policy_epoch const& e) {
            Key const a = e.key(u"/a");
            Key const ab = e.key(u"/a/b");
            Key_component const loose_b { insensitive, "b" };
            Key_component const strict_b { sensitive, "b" };
            // A prefix sorts before the longer key, and sensitive sorts before insensitive for
            // equal text. Insensitive "B" and "b" are equal, so neither may sort first, or an
            // ordered container would hold both.
            return a < ab && !(ab < a) && !(a < a) && strict_b < loose_b
                && !(Key_component { insensitive, "B" } < loose_b)
                && !(loose_b < Key_component { insensitive, "B" })
                && Key_component { insensitive, "B" } == loose_b && !(strict_b == loose_b);
        } },
    { "the cache counts directories and their text", {},
        [](Policy_epoch const& e) {
            (void)e.key(u"/ab/c");
            (void)e.key(u"/ab/d");
            // Two directories are cached, "/" with 1 unit and "/ab" with 3, which gives 4. The
            // second path has the same parents and adds nothing.
            return e.cache_usage() == std::pair<std::size_t, std::size_t>(2, 4);
        },
        QStringList { "/", "/ab" } },
    { "a fork collects each parent once", {},
        [](Policy_epoch const& e) {
            auto const fork = e.fork_for_paths({ "/a/b", "/a/c", "/", "" }, 100, nullptr, true);
            // The parents of the four paths are "/" and "/a", 1 + 2 = 3 units; the root and the
            // empty text contribute none. The answers go into the fork, and this epoch's own cache
            // stays empty.
            return fork && fork->cache_usage() == std::pair<std::size_t, std::size_t>(2, 3)
                && e.cache_usage() == std::pair<std::size_t, std::size_t>(0, 0);
        },
        QStringList { "/", "/a" } },
    { "a fork over budget throws before probing", {},
        [](Policy_epoch const& e) {
            // The parents "/" and "/a" come to 3 units, one more than the budget of 2. The empty
            // probe list shows that the budget is checked before any directory is asked.
            return throws_with<std::invalid_argument>(
                [&] { (void)e.fork_for_paths({ "/a/b", "/a/c" }, 2, nullptr, true); },
                "Observation policy parent text budget exhausted");
        },
        QStringList {} },
    { "a fork without enforcement ignores the budget", {},
        [](Policy_epoch const& e) {
            return e.fork_for_paths({ "/a/b", "/a/c" }, 2, nullptr, false) != nullptr;
        },
        QStringList { "/", "/a" } },
    { "a fork reuses this epoch's answers", { { "/a", insensitive } },
        [](Policy_epoch const& e) {
            (void)e.key(u"/a/x");
            // The fork needs "/", "/a" and "/a/b". This epoch already knows the first two, so only
            // "/a/b" is asked anew.
            auto const fork = e.fork_for_paths({ "/a/b/c" }, 100, nullptr, true);
            return fork && fork->key(u"/a/B") == fork->key(u"/a/b");
        },
        QStringList { "/", "/a", "/a/b" } },
    { "a fork fails when this epoch and the previous one disagree", {},
        [](Policy_epoch const& e) {
            // This epoch caches "/a" as sensitive while the previous one caches it as insensitive.
            // The fork gives up with a null result instead of choosing one.
            Policy_epoch const previous(
                [](QString const& d) { return d == u"/a" ? insensitive : sensitive; });
            (void)previous.key(u"/a/x");
            (void)e.key(u"/a/x");
            return e.fork_for_paths({ "/a/y" }, 100, &previous, true) == nullptr;
        } },
    { "a fork inherits an answer given under another spelling", {},
        [](Policy_epoch const& e) {
            // Has its own record, so its questions do not show up in the list expected from the
            // case's probe, which must stay empty.
            Recording_probe const earlier({ { "/", insensitive }, { "/A", insensitive } });
            Policy_epoch const previous(earlier.function());
            (void)previous.key(u"/A/x");
            // The root ignores case, so the cached "/A" is the same directory as "/a" and its
            // answer can be taken over without probing.
            auto const fork = e.fork_for_paths({ "/a/y" }, 100, &previous, true);
            // The fork holds "/" and "/a", 1 + 2 = 3 units. The previous epoch still holds two
            // directories, so looking up the other spelling added nothing to it.
            return fork && fork->cache_usage() == std::pair<std::size_t, std::size_t>(2, 3)
                && fork->key(u"/a/Y") == fork->key(u"/a/y") && previous.cache_usage().first == 2;
        },
        QStringList {} },
    { "a fork fails on an ambiguous inherited answer", {},
        [](Policy_epoch const& e) {
            Policy_epoch const previous([](QString const& d) {
                // The lambda compares exact spellings, so "/AB" and "/ab" get different answers
                // even though the insensitive root makes them one directory.
                return d == u"/" || d == u"/AB" ? insensitive : sensitive;
            });
            (void)previous.key(u"/AB/x");
            (void)previous.key(u"/ab/x");
            // Neither cached spelling is exact; both key equal to the fork's, with two answers.
            return e.fork_for_paths({ "/Ab/y" }, 100, &previous, true) == nullptr;
        } },
    { "a fork of nothing is empty and uses the same probe", {},
        [](Policy_epoch const& e) {
            // With no paths there is no parent text, so even an enforced budget of 0 is enough.
            auto const fork = e.fork_for_paths({}, 0, nullptr, true);
            if (!fork || fork->cache_usage() != std::pair<std::size_t, std::size_t>(0, 0))
                return false;
            (void)fork->key(u"/q/r");
            // The fork can still probe for paths it was not built for. It stores "/" and "/q" in
            // its own cache, leaving this epoch's cache empty.
            return fork->cache_usage().first == 2 && e.cache_usage().first == 0;
        },
        QStringList { "/", "/q" } },
};

TEST(Path_name, keys_match_and_fork_as_the_cases_say)
{
    for (Path_case const& c : path_cases) {
        SCOPED_TRACE(c.name);
        Recording_probe const probe(c.answers);
        // A new epoch for each case starts with an empty cache; a shared one would hide probes
        // that an earlier case had already made.
        Policy_epoch const epoch(probe.function());
        EXPECT_TRUE(c.holds(epoch));
        if (c.asked) {
            EXPECT_EQ(probe.asked(), *c.asked);
        }
    }
}

TEST(Path_name, normalizing_keeps_empty_texts_empty)
{
    // A null text stays null, which is stricter than the emptiness checked on the next line.
    EXPECT_TRUE(normalized(QString()).isNull());
    EXPECT_TRUE(normalized(QStringLiteral("")).isEmpty());
    // The ".." cancels "c", and the doubled, dotted and trailing separators vanish, which leaves
    // "/a/b".
    EXPECT_EQ(normalized(QStringLiteral("/a//b/./c/../")), QStringLiteral("/a/b"));
    EXPECT_EQ(normalized(QStringLiteral("/")), QStringLiteral("/"));
}

TEST(Path_name, an_empty_probe_is_refused_at_construction)
{
    // The refusal comes from the constructor, so an epoch without a probe never gets as far as
    // keying a path.
    EXPECT_TRUE(throws_with<std::invalid_argument>(
        [] { Policy_epoch const epoch { Policy_epoch::Probe() }; },
        "Observation policy epoch requires a probe"));
    // The default epoch answers sensitive everywhere.
    Policy_epoch const plain;
    EXPECT_EQ(plain.directory_case_sensitivity(QStringLiteral("/x")), sensitive);
    EXPECT_FALSE(plain.key(u"/x/A") == plain.key(u"/x/a"));
}

TEST(Path_name, eight_threads_probe_each_directory_once)
{
    struct Counts {
        QMutex mutex;
        QMap<QString, int> calls;
        std::atomic<int> inside { 0 };
        std::atomic<bool> overlapped { false };
    };
    auto counts = std::make_shared<Counts>();
    Policy_epoch const epoch([counts](QString const& directory) {
        // The old count is nonzero when another thread is still inside the probe. The epoch must
        // therefore run its probe calls one at a time, even for different directories.
        if (counts->inside.fetch_add(1) != 0)
            counts->overlapped = true;
        {
            QMutexLocker const lock(&counts->mutex);
            ++counts->calls[directory];
        }
        // Invites another thread to run while this one is still counted as inside, which makes an
        // overlap more likely to show.
        std::this_thread::yield();
        counts->inside.fetch_sub(1);
        // Makes "/t/d3" and the "e3" directories ignore case, so the compared keys carry both
        // kinds of component.
        return directory.endsWith(u'3') ? insensitive : sensitive;
    });

    QStringList paths;
    for (int d = 0; d < 8; ++d) {
        for (int e = 0; e < 8; ++e)
            paths.append(QStringLiteral("/t/d%1/e%2/file").arg(d).arg(e));
    }
    constexpr int thread_count = 8;
    std::latch start(thread_count);
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread appends to its own element only, so the lists
    // need no lock.
    std::vector<QList<Key>> keys(thread_count);
    for (int t = 0; t < thread_count; ++t) {
        // The index is captured by value, because the loop goes on changing its variable while the
        // threads run.
        threads.emplace_back([&, t] {
            // Holds every thread until all eight have arrived, so that they compete for a cache
            // that is still empty.
            start.arrive_and_wait();
            // Each thread walks the paths from another starting point.
            for (qsizetype i = 0; i < paths.size(); ++i)
                keys[t].append(epoch.key(paths[(i + t * 8) % paths.size()]));
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_FALSE(counts->overlapped.load());
    // "/", "/t", eight "/t/dN" and sixty-four "/t/dN/eM".
    EXPECT_EQ(counts->calls.size(), 74);
    // A count of 2 would mean that two threads both missed the cache and each asked about the same
    // directory.
    for (auto entry = counts->calls.constBegin(); entry != counts->calls.constEnd(); ++entry)
        EXPECT_EQ(entry.value(), 1) << entry.key().toStdString();
    EXPECT_EQ(epoch.cache_usage().first, 74u);
    for (int t = 1; t < thread_count; ++t) {
        // Thread 0 walks from the start, so its key at an index belongs to the path at that index.
        // Thread 1 at step 60 keyed path (60 + 8) % 64 = 4, and is compared with thread 0's key 4.
        for (qsizetype i = 0; i < paths.size(); ++i)
            EXPECT_TRUE(keys[t][i] == keys[0][(i + t * 8) % paths.size()]);
    }
}

} // namespace
} // namespace kzr::path_name
