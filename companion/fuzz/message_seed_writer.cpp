// Writes the seed corpora of the message fuzzers: every kind of message as the encoder writes it,
// and messages at and just past the limits of the format. A message past a limit is one the
// encoder refuses, so it is the encoding of the message at the limit with one small edit.
//   message_seed_writer SEEDS_FOLDER
#include "companion/fuzz/seed_files.h"
#include "companion/protocol/binary_application_record.h"
#include "companion/protocol/message_encoding.h"
#include "companion/protocol/message_format.h"
#include "companion/protocol/vocabularies.h"
#include "companion/tests/protocol/sample_messages.h"
#include "test_support/byte_edits.h"

#include <QDir>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace corvantic::companion;
using namespace Qt::StringLiterals;

struct Seed {
    char const* file;
    Companion_message message;
};

std::vector<Seed> message_seeds()
{
    using samples::snapshot_part;
    Hello_message recovering = samples::hello();
    recovering.connection_attempt = Connection_attempt { samples::identity(5), 9,
        Connection_intent::recover, samples::identity(6) };
    Event_message log_append = samples::event(u"session_log.append"_s,
        QJsonObject { { u"session_id"_s, samples::identity(100) },
            { u"entries"_s,
                QJsonArray { QJsonObject { { u"text"_s, u"build \u2713 passed\n"_s },
                    { u"at_ms"_s, qint64 { 1'766'340'000'123 } } } } } });
    return {
        { "hello.json", samples::hello() },
        { "hello_recover.json", recovering },
        { "welcome.json", samples::welcome() },
        { "snapshot_sessions.json",
            snapshot_part(Snapshot_collection::sessions, 0, 4, samples::session_records(2)) },
        { "snapshot_repositories.json",
            snapshot_part(Snapshot_collection::repositories, 1, 4,
                QJsonArray { QJsonObject {
                    { u"repository_id"_s, samples::identity(300) }, { u"ratio"_s, 0.25 } } }) },
        { "snapshot_launchers_empty.json",
            snapshot_part(Snapshot_collection::launchers, 3, 4, {}) },
        { "event_sessions_upserted.json", samples::sessions_upserted(1) },
        { "event_log_append.json", log_append },
        { "event_terminal_canvas.ccbe", samples::terminal_canvas(64) },
        { "request_terminal_input.json", samples::terminal_input() },
        { "request_restart.json", samples::session_restart() },
        { "response_ok.json", samples::successful_response() },
        { "response_failed.json", samples::failed_response() },
    };
}

using Seeds = std::vector<std::pair<char const*, QByteArray>>;

constexpr auto& limits = companion_message_json_limits;

// `bytes` with its one occurrence of `from` replaced; empty, which no seed may be, otherwise.
QByteArray edited(QByteArray const& bytes, QByteArrayView from, QByteArrayView to)
{
    return corvantic::testing::replace_once(bytes, from, to).value_or(QByteArray());
}

QJsonArray zeros(qsizetype count)
{
    QJsonArray array;
    for (qsizetype i = 0; i < count; ++i)
        array.append(0);
    return array;
}

// Adds members of long texts to the object that `members` picks until the message encodes to
// exactly `size` bytes; every text stays within the string limit.
template <typename Message>
std::optional<Message> padded(Message message, QJsonObject Message::* members, qsizetype size)
{
    for (int n = 0;; ++n) {
        qsizetype const missing = size - encode_message(message, nullptr).size();
        if (missing == 0)
            return message;
        QString const name = u"p%1"_s.arg(n);
        // ,"name":"" around the text; a last member needs room for its own name.
        qsizetype const text = missing - (name.size() + 6);
        if (text < 0)
            return std::nullopt;
        // When one text cannot take it all, leave room for the next member.
        qsizetype const most = limits.maximum_string_bytes;
        qsizetype const length = text <= most ? text : std::min(most, text - 16);
        (message.*members).insert(name, QString(length, u'x'));
    }
}

Request_message request_with(QJsonObject arguments)
{
    Request_message request = samples::session_restart();
    for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it)
        request.arguments.insert(it.key(), it.value());
    return request;
}

// A large event one byte past the standard bound: refused as standard, admitted as large. One
// byte less (a single mutation away) is within the standard bound too; a seed for that would
// double the size of all the seeds.
Seeds size_class_seeds()
{
    std::optional<Event_message> const large =
        padded(samples::event(u"repositories.replaced"_s, {}), &Event_message::payload,
            maximum_message_bytes(Message_size_class::standard) + 1);
    return { { "event_large_past_standard_bound.json",
        large ? encode_message(*large, nullptr) : QByteArray() } };
}

// The string, array, member, depth and number limits of the JSON text, each once at the limit
// and once just past it.
Seeds limit_seeds()
{
    Seeds seeds;
    QByteArray const text = encode_message(
        request_with({ { u"text"_s, QString(limits.maximum_string_bytes, u'x') } }), nullptr);
    seeds.emplace_back("request_string_at_limit.json", text);
    seeds.emplace_back(
        "request_string_past_limit.json", edited(text, "\"text\":\"", "\"text\":\"x"));

    QByteArray const items = encode_message(
        request_with({ { u"items"_s, zeros(limits.maximum_array_items) } }), nullptr);
    seeds.emplace_back("request_array_at_limit.json", items);
    seeds.emplace_back(
        "request_array_past_limit.json", edited(items, "\"items\":[", "\"items\":[0,"));

    QJsonObject members;
    for (qsizetype i = 1; i < limits.maximum_object_members; ++i) // session_id is one
        members.insert(u"m%1"_s.arg(i, 3, 10, QChar(u'0')), 0);
    QByteArray const wide = encode_message(request_with(members), nullptr);
    seeds.emplace_back("request_members_at_limit.json", wide);
    seeds.emplace_back("request_members_past_limit.json",
        edited(wide, "\"arguments\":{", "\"arguments\":{\"extra\":0,"));

    // The root is depth 1 and the arguments depth 2, so this array nests to the limit.
    QJsonValue nested = 0;
    for (int depth = 3; depth <= limits.maximum_depth; ++depth)
        nested = QJsonArray { nested };
    QByteArray const deep = encode_message(request_with({ { u"nested"_s, nested } }), nullptr);
    seeds.emplace_back("request_depth_at_limit.json", deep);
    seeds.emplace_back("request_depth_past_limit.json", edited(deep, "[0]", "[[0]]"));

    // The longest lexeme, the smallest subnormal and the 64-bit integers; past them a longer
    // lexeme, an underflow to zero and an integer out of range.
    QByteArray const longest = "-0." + QByteArray(limits.maximum_number_bytes - 4, '0') + "1";
    QJsonObject const placeholders {
        { u"long"_s, 0.5 },
        { u"tiny"_s, std::numeric_limits<double>::denorm_min() },
        { u"max"_s, std::numeric_limits<qint64>::max() },
        { u"min"_s, std::numeric_limits<qint64>::min() },
    };
    QByteArray const numbers = edited(
        encode_message(request_with(placeholders), nullptr), "\"long\":0.5", "\"long\":" + longest);
    seeds.emplace_back("request_numbers_at_limits.json", numbers);
    seeds.emplace_back(
        "request_number_too_long.json", edited(numbers, longest, "-0.0" + longest.sliced(3)));
    seeds.emplace_back("request_number_underflowing.json", edited(numbers, "5e-324", "2e-324"));
    seeds.emplace_back("request_integer_past_range.json",
        edited(numbers, "9223372036854775807", "9223372036854775808"));
    // The largest double, which a receiver reads but a sender may not write (it is integral and
    // beyond 64 bits), and one that rounds past it.
    QByteArray const largest = edited(encode_message(request_with({ { u"huge"_s, 0.5 } }), nullptr),
        "\"huge\":0.5", "\"huge\":1.7976931348623157e308");
    seeds.emplace_back("request_largest_double.json", largest);
    seeds.emplace_back("request_number_overflowing.json",
        edited(largest, "1.7976931348623157e308", "1.7976931348623159e308"));
    return seeds;
}

// The binary record fuzzer's input: flags, a 24-bit attachment length, the JSON text.
QByteArray framing_input(QByteArray const& json, std::uint32_t attachment_length)
{
    char length[4];
    qToBigEndian(attachment_length, length);
    return QByteArray(1, '\0') + QByteArray(length + 1, 3) + json;
}

Seeds framing_seeds()
{
    auto const json = [](QString name) {
        return encode_message(
            samples::event(std::move(name), QJsonObject { { u"frame"_s, 3 } }), nullptr);
    };
    Seeds seeds = {
        { "terminal_canvas.bin", framing_input(json(u"session_log.terminal_canvas"_s), 96) },
        { "terminal_canvas_images.bin",
            framing_input(json(u"session_log.terminal_canvas.images"_s), 32) },
        { "terminal_canvas_row_coverage.bin",
            framing_input(json(u"session_log.terminal_canvas.row_coverage"_s), 16) },
        { "sessions_upserted.bin",
            framing_input(encode_message(samples::sessions_upserted(1), nullptr), 8) },
        { "welcome.bin", framing_input(encode_message(samples::welcome(), nullptr), 8) },
    };
    // Each attachment at its event's bound and one byte past it; a record at its own bound and
    // one byte past it, whatever its attachment.
    for (auto [name, at, past] : {
             std::tuple { u"session_log.terminal_canvas"_s, "terminal_canvas_at_limit.bin",
                 "terminal_canvas_past_limit.bin" },
             std::tuple { u"session_log.terminal_canvas.images"_s,
                 "terminal_canvas_images_at_limit.bin", "terminal_canvas_images_past_limit.bin" },
             std::tuple { u"session_log.terminal_canvas.row_coverage"_s,
                 "terminal_canvas_row_coverage_at_limit.bin",
                 "terminal_canvas_row_coverage_past_limit.bin" },
         }) {
        auto const bound = static_cast<std::uint32_t>(maximum_event_binary_payload_bytes(name));
        seeds.emplace_back(at, framing_input(json(name), bound));
        seeds.emplace_back(past, framing_input(json(name), bound + 1));
    }
    QByteArray const canvas = json(u"session_log.terminal_canvas"_s);
    auto const filling = static_cast<std::uint32_t>(maximum_binary_application_record_bytes
        - binary_application_record_header_bytes - canvas.size());
    seeds.emplace_back("record_at_bound.bin", framing_input(canvas, filling));
    seeds.emplace_back("record_past_bound.bin", framing_input(canvas, filling + 1));
    return seeds;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: message_seed_writer SEEDS_FOLDER\n");
        return 2;
    }
    QDir const root(QString::fromLocal8Bit(argv[1]));
    for (Seed const& seed : message_seeds()) {
        Protocol_error error;
        QByteArray const bytes = encode_message(seed.message, &error);
        for (char const* target : { "message_decoding", "message_round_trip" }) {
            if (!corvantic::companion::fuzz::write_seed_file(root, target, seed.file, bytes)) {
                std::fprintf(stderr, "%s: %s\n", seed.file, qPrintable(error.message));
                return 1;
            }
        }
    }
    for (auto const& [target, seeds] : { std::pair { "binary_record_decoding", framing_seeds() },
             std::pair { "message_limits", limit_seeds() },
             std::pair { "message_size_classes", size_class_seeds() } }) {
        for (auto const& [file, bytes] : seeds) {
            if (!corvantic::companion::fuzz::write_seed_file(root, target, file, bytes)) {
                std::fprintf(stderr, "%s: not written\n", file);
                return 1;
            }
        }
    }
    return 0;
}
