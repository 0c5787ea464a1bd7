/*
 * Checks how a message becomes one log line and how repeated calls are held back. `build_log_line`
 * joins timestamp, level marker and cleaned message within a limit on lines and on bytes, and
 * `meta_length` tells where the message begins. The throttle keeps its state in two atomics handed
 * in by the caller, and its count of refused calls can become the suffix that a `Log_stream`
 * appends. The stream tests go through the logger singleton, with a fixed timestamp so that whole
 * texts can be compared.
 */
#include "kzr_logger/log_stream.h"
#include "logger_test_support.h"

#include <QList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using kzr_log_detail::build_log_line;

// Cuts the line as a `QString`, because `meta_length` counts UTF-16 units and would be a wrong
// offset into the bytes after a non-ASCII timestamp.
std::string message_part(std::string const& message, Log_entry::Level level = Log_entry::info)
{
    kzr_log_detail::Built_log_line const built = build_log_line("T", level, message);
    return QString::fromStdString(built.line).mid(built.meta_length).toStdString();
}

struct Sanitised_case {
    char const* name;
    std::string message;
    std::string expected;
};

TEST(Log_line, sanitises_the_message)
{
    // Control and direction characters come out as `<U+XXXX>`, and invalid UTF-8 as one
    // replacement character (`EF BF BD`) per byte. The NUL case gives its length because a plain
    // literal would end at the NUL. The literal `"a\xFF" "b"` is split because `b` would otherwise
    // be read as another digit of the escape.
    std::vector<Sanitised_case> const cases = {
        { "trailing line ends go", "abc\r\n\n", "abc" },
        { "a carriage return before a line feed folds into it", "a\r\nb", "a\nb" },
        { "a lone carriage return is escaped", "a\rb", "a<U+000D>b" },
        { "a tab is escaped in capitals", "a\tb", "a<U+0009>b" },
        { "a NUL is escaped", std::string("a\0b", 3), "a<U+0000>b" },
        { "DEL and C1 controls are escaped", "\x7F\xC2\x85", "<U+007F><U+0085>" },
        { "a right-to-left override is escaped", "x\xE2\x80\xAEy", "x<U+202E>y" },
        { "isolates and marks are escaped", "\xE2\x81\xA6\xE2\x80\x8F\xD8\x9C",
            "<U+2066><U+200F><U+061C>" },
        { "a no-break space is kept", "a\xC2\xA0z", "a\xC2\xA0z" },
        { "four-byte characters are kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" },
        { "a stray byte becomes one replacement",
            "a\xFF"
            "b",
            "a\xEF\xBF\xBD"
            "b" },
        { "each byte of an overlong pair is replaced", "\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "an encoded surrogate is three replacements", "\xED\xA0\x80",
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "beyond U+10FFFF is replaced", "\xF4\x90\x80\x80",
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "a sequence cut by the end is replaced", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD" },
    };
    for (Sanitised_case const& test : cases)
        EXPECT_EQ(message_part(test.message), test.expected) << test.name;
}

TEST(Log_line, meta_part_is_timestamp_and_marker)
{
    kzr_log_detail::Built_log_line const empty =
        build_log_line("2026-Dec-17 01:02:03", Log_entry::info, "");
    EXPECT_EQ(empty.line, "2026-Dec-17 01:02:03: INFO:     ");
    // With an empty message the line is all meta part, trailing blanks included.
    EXPECT_EQ(empty.meta_length, static_cast<int>(empty.line.size()));

    struct Marker_case {
        Log_entry::Level level;
        std::string line;
    };
    // The markers are padded to one width, so messages line up across levels. A value outside the
    // known levels gets neither marker nor separator, which leaves `Tm`.
    std::vector<Marker_case> const cases = {
        { Log_entry::error, "T: ERROR:    m" },
        { Log_entry::warning, "T: WARNING:  m" },
        { Log_entry::info, "T: INFO:     m" },
        { Log_entry::external, "T: EXTERNAL: m" },
        { Log_entry::debug_info, "T: DBG_INFO: m" },
        { Log_entry::debug_warning, "T: DBG_WARN: m" },
        { static_cast<Log_entry::Level>(64), "Tm" },
    };
    for (Marker_case const& test : cases)
        EXPECT_EQ(build_log_line("T", test.level, "m").line, test.line) << test.level;

    // The meta length counts UTF-16 code units, not bytes.
    kzr_log_detail::Built_log_line const wide = build_log_line("\xC3\xA9", Log_entry::info, "x");
    // The timestamp is one UTF-16 unit but two bytes. One unit, two for `: ` and ten for the
    // padded marker make 13; counting bytes would give 14.
    EXPECT_EQ(wide.meta_length, 13);
}

TEST(Log_line, keeps_at_most_256_lines)
{
    std::string message;
    for (int i = 0; i < 300; ++i)
        message += "line " + std::to_string(i) + "\n";
    std::string const line = build_log_line("T", Log_entry::info, message).line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 255);
    EXPECT_TRUE(line.ends_with("line 255 [log entry truncated]")) << line.substr(line.size() - 40);

    // The timestamp's own lines count.
    std::string const from_timestamp =
        build_log_line(std::string(255, '\n'), Log_entry::info, "a\nb").line;
    // The 255 line ends of the timestamp already make 256 lines, so `a` still fits on the last one
    // and `b` is cut.
    EXPECT_EQ(std::count(from_timestamp.begin(), from_timestamp.end(), '\n'), 255);
    EXPECT_TRUE(from_timestamp.ends_with(": INFO:     a [log entry truncated]"));
}

TEST(Log_line, is_bounded_to_65536_bytes)
{
    std::string const prefix = "T: INFO:     ";
    std::string const long_line =
        build_log_line("T", Log_entry::info, std::string(100000, 'x')).line;
    // The truncation note takes 22 bytes, which leaves 65514 for the text before it.
    EXPECT_EQ(long_line.size(), 65536u);
    EXPECT_TRUE(long_line.ends_with("x [log entry truncated]"));

    // Fills the text part to exactly 65514 bytes, the longest line that passes without a note.
    std::string const exact_message(65514 - prefix.size(), 'y');
    std::string const exact = build_log_line("T", Log_entry::info, exact_message).line;
    EXPECT_EQ(exact, prefix + exact_message);

    // A three-byte character that would end at byte 65515 is dropped whole.
    std::string const crossing_message =
        std::string(65514 - prefix.size() - 2, 'z') + "\xE2\x82\xAC";
    std::string const crossing = build_log_line("T", Log_entry::info, crossing_message).line;
    // The `z` run ends at byte 65512 and two more bytes would fit, but the character needs three.
    // It is left out, and the line comes to 65534 bytes.
    EXPECT_EQ(crossing.size(), 65512u + 22u);
    EXPECT_TRUE(crossing.ends_with("zz [log entry truncated]"));

    // An escape is never split either.
    std::string const escape_message = std::string(65514 - prefix.size() - 3, 'e') + "\t";
    // The limit applies to the escaped form: the text stands at 65511 bytes, where a raw tab would
    // fit, but `<U+0009>` needs eight.
    EXPECT_TRUE(build_log_line("T", Log_entry::info, escape_message)
            .line.ends_with("eee [log entry truncated]"));
}

TEST(Log_throttle, suppressed_suffix_is_capped)
{
    EXPECT_EQ(kzr_log_detail::make_suppressed_suffix(0), "");
    EXPECT_EQ(kzr_log_detail::make_suppressed_suffix(3), " (+3 suppressed)");
    // The displayed number stops at 1000000000, whatever the counter holds.
    EXPECT_EQ(kzr_log_detail::make_suppressed_suffix(4000000000u), " (+1000000000 suppressed)");
}

TEST(Log_throttle, allows_one_call_per_interval_and_counts_the_rest)
{
    std::atomic<long> last_time { 0 };
    std::atomic<unsigned> suppressed { 0 };
    auto const first = kzr_log_detail::throttle_seconds_counted(last_time, suppressed, 3600.0);
    EXPECT_TRUE(first.allowed);
    EXPECT_EQ(first.suppressed_count, 0u);
    auto const second = kzr_log_detail::throttle_seconds_counted(last_time, suppressed, 3600.0);
    EXPECT_FALSE(second.allowed);
    // A refused call reports zero. Its refusal is added to the shared counter and handed to the
    // next call that is let through.
    EXPECT_EQ(second.suppressed_count, 0u);

    // Once the interval has passed, the next call is allowed and reports the refused one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The interval belongs to the call and not to the stored state: 0.01 seconds is less than the
    // 20 milliseconds slept, while 3600 would still refuse.
    auto const later = kzr_log_detail::throttle_seconds_counted(last_time, suppressed, 0.01);
    EXPECT_TRUE(later.allowed);
    EXPECT_EQ(later.suppressed_count, 1u);

    (void)kzr_log_detail::throttle_seconds_counted(last_time, suppressed, 3600.0);
    // The call before this loop is refused and leaves one in the counter. An interval of zero,
    // below zero or under a nanosecond lets the call through and also empties the counter, as the
    // check after the loop shows.
    for (double const unlimited : { 0.0, -1.0, 1e-10 }) {
        auto const free =
            kzr_log_detail::throttle_seconds_counted(last_time, suppressed, unlimited);
        EXPECT_TRUE(free.allowed) << unlimited;
    }
    EXPECT_EQ(suppressed.load(), 0u);
}

TEST(Log_throttle, concurrent_callers_let_exactly_one_through)
{
    std::atomic<long> last_time { 0 };
    std::atomic<unsigned> suppressed { 0 };
    std::atomic<int> allowed { 0 };
    // Holds the threads back until all have been created, so that their first calls really
    // compete.
    std::atomic<bool> go { false };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int call = 0; call < 100; ++call) {
                if (kzr_log_detail::throttle_seconds_counted(last_time, suppressed, 3600.0).allowed)
                    ++allowed;
            }
        });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    // Of 8 times 100 calls one wins, and the other 799 must all be counted. Threads that lose the
    // race for the first slot count as refused, too.
    EXPECT_EQ(allowed.load(), 1);
    EXPECT_EQ(suppressed.load(), 799u);
}

// Collects what the logger records during a test. The lambda holds `this` and the logger outlives
// the fixture, so `TearDown` has to cut the connection.
class Log_stream_test : public testing::Test {
protected:
    void SetUp() override
    {
        kzr_logger_testing::reset_logger();
        KZR_logger::instance()->set_static_timestamp("T");
        m_connection = QObject::connect(KZR_logger::instance(), &KZR_logger::entry_recorded,
            [this](Log_entry const& entry) { m_entries.append(entry); });
    }
    void TearDown() override { QObject::disconnect(m_connection); }

    QList<Log_entry> m_entries;
    QMetaObject::Connection m_connection;
};

TEST_F(Log_stream_test, logs_the_collected_text_when_it_dies)
{
    // The temporary stream dies at the end of its statement and logs then, so the entries stand in
    // the order of the statements.
    ls_error() << "count " << 3 << ' ' << QStringLiteral("caf\u00e9") << std::string(" end");
    ls_warning() << "w";
    Log_stream(Log_entry::debug_info, true, kzr_log_detail::make_suppressed_suffix(3), 7) << "t";
    // A stream whose second argument is false logs nothing, not even its suffix, so four
    // statements give three entries.
    Log_stream(Log_entry::error, false, " suffix", 0) << "never";

    ASSERT_EQ(m_entries.size(), 3);
    EXPECT_EQ(m_entries[0].text, QStringLiteral("T: ERROR:    count 3 caf\u00e9 end"));
    EXPECT_EQ(m_entries[0].level, Log_entry::error);
    EXPECT_EQ(m_entries[0].stream_id, 0u);
    EXPECT_EQ(m_entries[1].text, QStringLiteral("T: WARNING:  w"));
    // The suffix follows the collected text directly and brings its own leading space. It belongs
    // to the message, so the meta length stays at 13.
    EXPECT_EQ(m_entries[2].text, QStringLiteral("T: DBG_INFO: t (+3 suppressed)"));
    EXPECT_EQ(m_entries[2].stream_id, 7u);
    EXPECT_EQ(m_entries[2].meta_length, 13);
}

} // namespace
