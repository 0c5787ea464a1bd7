// Writes the seed corpora of the message fuzzers: every kind of message as the encoder writes it.
//   message_seed_writer SEEDS_FOLDER
#include "companion/protocol/binary_application_record.h"
#include "companion/protocol/message_encoding.h"
#include "companion/tests/protocol/sample_messages.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <cstdio>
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

// The binary record fuzzer's input: flags, a 24-bit attachment length, the JSON text.
QByteArray framing_input(QByteArray const& json, std::uint32_t attachment_length)
{
    char length[4];
    qToBigEndian(attachment_length, length);
    return QByteArray(1, '\0') + QByteArray(length + 1, 3) + json;
}

std::vector<std::pair<char const*, QByteArray>> framing_seeds()
{
    auto const json = [](QString name) {
        return encode_message(
            samples::event(std::move(name), QJsonObject { { u"frame"_s, 3 } }), nullptr);
    };
    return {
        { "terminal_canvas.bin", framing_input(json(u"session_log.terminal_canvas"_s), 96) },
        { "terminal_canvas_images.bin",
            framing_input(json(u"session_log.terminal_canvas.images"_s), 32) },
        { "terminal_canvas_row_coverage.bin",
            framing_input(json(u"session_log.terminal_canvas.row_coverage"_s), 16) },
        { "sessions_upserted.bin",
            framing_input(encode_message(samples::sessions_upserted(1), nullptr), 8) },
        { "welcome.bin", framing_input(encode_message(samples::welcome(), nullptr), 8) },
    };
}

bool write(QDir const& folder, char const* file, QByteArray const& bytes)
{
    if (bytes.isEmpty() || !folder.mkpath(u"."_s))
        return false;
    QFile out(folder.filePath(QString::fromLatin1(file)));
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(bytes) == bytes.size();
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
            if (!write(QDir(root.filePath(QString::fromLatin1(target))), seed.file, bytes)) {
                std::fprintf(stderr, "%s: %s\n", seed.file, qPrintable(error.message));
                return 1;
            }
        }
    }
    for (auto const& [file, bytes] : framing_seeds()) {
        if (!write(QDir(root.filePath(u"binary_record_decoding"_s)), file, bytes)) {
            std::fprintf(stderr, "%s: not written\n", file);
            return 1;
        }
    }
    return 0;
}
