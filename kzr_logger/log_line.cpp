/*
 * Turns a timestamp, a level and a raw message into one bounded line of well-formed text.
 * build_log_line() feeds the three parts in order through a single Sanitiser, so they share one
 * byte limit and one line feed allowance, and once a part is cut the later ones add nothing. The
 * length of the part before the message is returned too, for views that show the two separately.
 */
#include "kzr_framework/utf8_sequence.h"
#include "kzr_logger/log_entry.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kzr_log_detail {

namespace {

// Counted in bytes. The room for the suffix is held back here, so a cut line with its suffix still
// fits in k_log_line_limit.
constexpr std::size_t output_limit = k_log_line_limit - k_log_truncation_suffix.size();

// Tab and a lone carriage return count as escaped too; line feed is the one control character let
// through. The range from 0x7F covers DEL and the C1 controls.
bool is_escaped(char32_t code_point)
{
    if (code_point <= 0x1F)
        return code_point != U'\n';
    if (code_point >= 0x7F && code_point <= 0x9F)
        return true;
    // These are the Unicode marks, embeddings, overrides and isolates that steer text direction.
    // Left in place, they could make a line display in a different order from the one it was
    // logged in.
    return code_point == 0x061C || code_point == 0x200E || code_point == 0x200F
        || (code_point >= 0x202A && code_point <= 0x202E)
        || (code_point >= 0x2066 && code_point <= 0x2069);
}

// Length of the well-formed UTF-8 sequence at `at`, with its code point; 0 when malformed.
std::size_t decode_sequence(std::string_view input, std::size_t at, char32_t* code_point)
{
    kzr::Utf8_sequence const sequence = kzr::decode_utf8_sequence(input.substr(at));
    *code_point = sequence.code_point;
    return static_cast<std::size_t>(sequence.length);
}

// State lives across feed() calls, which is what makes the limits apply to the whole line. Use a
// fresh object for each line.
struct Sanitiser {
    std::string output;
    int line_feeds = 0;
    bool truncated = false;

    // All or nothing, so that a multi-byte character or an escape is not split at the limit. With
    // two bytes of room a three-byte character is refused whole; a piece that fills the room
    // exactly is accepted.
    bool append(std::string_view piece)
    {
        if (output.size() + piece.size() > output_limit) {
            truncated = true;
            return false;
        }
        output.append(piece);
        return true;
    }

    bool append_line_feed()
    {
        // The line feed past the allowance ends the line instead of being skipped, so text from
        // separate lines is not run together.
        if (line_feeds >= k_log_line_feed_limit) {
            truncated = true;
            return false;
        }
        if (!append("\n"))
            return false;
        ++line_feeds;
        return true;
    }

    void feed(std::string_view input)
    {
        std::size_t at = 0;
        while (at < input.size() && !truncated) {
            unsigned char const byte = static_cast<unsigned char>(input[at]);
            // Printable ASCII is copied a run at a time. Each character is one byte, so unlike in
            // append() the run may be cut anywhere and the output stays well-formed.
            if (byte >= 0x20 && byte <= 0x7E) {
                std::size_t end = at + 1;
                while (end < input.size() && static_cast<unsigned char>(input[end]) >= 0x20
                    && static_cast<unsigned char>(input[end]) <= 0x7E)
                    ++end;
                // Cannot wrap below zero, since every write keeps output within output_limit. With
                // room 5 and a run of 8, five bytes are copied and the line is marked truncated; a
                // run of exactly 5 is not a truncation.
                std::size_t const room = output_limit - output.size();
                std::size_t const run = end - at;
                output.append(input.substr(at, std::min(run, room)));
                if (run > room) {
                    truncated = true;
                    return;
                }
                at = end;
                continue;
            }
            if (byte == '\n') {
                if (!append_line_feed())
                    return;
                ++at;
                continue;
            }
            // CR LF becomes a single line feed. A carriage return on its own falls through to the
            // escape and appears as <U+000D>.
            if (byte == '\r' && at + 1 < input.size() && input[at + 1] == '\n') {
                if (!append_line_feed())
                    return;
                at += 2;
                continue;
            }
            char32_t code_point = 0;
            std::size_t const length = decode_sequence(input, at, &code_point);
            // One U+FFFD per bad byte, then on by a single byte, so that decoding can pick up
            // again at the next well-formed character.
            if (length == 0) {
                if (!append("\xEF\xBF\xBD"))
                    return;
                ++at;
                continue;
            }
            if (is_escaped(code_point)) {
                // The highest escaped code point is 0x2069, so four digits are enough and the
                // text, for example <U+202E>, takes 8 characters plus the terminator.
                char escape[16];
                std::snprintf(
                    escape, sizeof escape, "<U+%0*X>", 4, static_cast<unsigned>(code_point));
                if (!append(escape))
                    return;
            } else if (!append(input.substr(at, length))) {
                return;
            }
            at += length;
        }
    }
};

// The model cuts a QString by this length, so it must count UTF-16 units, not bytes: "é" is two
// bytes but one unit, and a character beyond U+FFFF is four bytes but two units.
std::int32_t utf16_length(std::string_view utf8)
{
    return static_cast<std::int32_t>(
        QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).size());
}

} // namespace

std::string_view level_marker(Log_entry::Level level)
{
    // A level not in the table gives an empty marker, and the message then follows the timestamp
    // directly.
    for (Log_level_marker const& entry : k_log_level_markers) {
        if (entry.level == level)
            return entry.marker;
    }
    return {};
}

std::string current_log_timestamp()
{
    auto const milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    std::time_t const seconds =
        static_cast<std::time_t>(static_cast<double>(milliseconds) / 1000.0);
    std::tm local {};
    // localtime_r fills the caller's own struct, where localtime would share one buffer between
    // threads.
    localtime_r(&seconds, &local);
    char buffer[80];
    std::size_t const length = std::strftime(buffer, sizeof buffer, "%Y-%b-%d %H:%M:%S", &local);
    return std::string(buffer, length);
}

Built_log_line build_log_line(
    std::string_view timestamp, Log_entry::Level level, std::string_view message)
{
    // Done before feeding, so trailing breaks use up none of the allowance: "done\r\n\n" is logged
    // as "done". Only the view shrinks; the caller's text is untouched.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.remove_suffix(1);
    Sanitiser sanitiser;
    sanitiser.feed(timestamp);
    sanitiser.feed(level_marker(level));
    Built_log_line built;
    // Must be taken between the marker and the message, while output holds nothing but the prefix.
    built.meta_length = utf16_length(sanitiser.output);
    sanitiser.feed(message);
    built.line = std::move(sanitiser.output);
    if (sanitiser.truncated)
        built.line.append(k_log_truncation_suffix);
    return built;
}

// Qt needs these registrations to copy the types into queued calls between threads. The once flag
// makes repeated and concurrent calls harmless.
void register_log_meta_types()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<Log_entry>();
        qRegisterMetaType<QList<Log_entry>>();
        qRegisterMetaType<Log_entry::Level>();
    });
}

} // namespace kzr_log_detail
