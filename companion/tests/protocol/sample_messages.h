/*
 * Builds filled-in protocol messages, so that a test can take one and change only what it is
 * about. The samples agree with one another: the welcome, the snapshot parts and the events share
 * the epoch identity(11) and the stream identity(12), and each response repeats the request_id of
 * one of the requests. Every call returns a new object by value, so a caller's changes do not
 * reach other tests.
 */
#pragma once

#include "companion/protocol/messages.h"
#include "companion/tests/protocol/session_record_sample.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <utility>

namespace corvantic::companion::samples {

// A canonical identity whose last group is `n`.
[[nodiscard]] inline QString identity(int n)
{
    // Pads n with zeros to twelve decimal digits, so identity(100) ends in 000000000100. Equal
    // numbers give equal text, which is how the samples refer to each other.
    return QStringLiteral("6f1c2d3e-4a5b-4c6d-8e7f-%1").arg(n, 12, 10, QChar(u'0'));
}

[[nodiscard]] inline Hello_message hello()
{
    Hello_message hello;
    hello.installation_id = identity(1);
    hello.client_id = identity(2);
    hello.credential_id = identity(3);
    hello.credential = QStringLiteral("c2WmoaD1BZSpPQCrgcAeAXruJl5zGFAxi1Zd");
    // Each capability lists several possible versions here, while the welcome names a single one
    // from each list: 2 out of 1 and 2, and 5.
    hello.capability_versions = { { QStringLiteral("sessions.read"), { 1, 2 } },
        { QStringLiteral("terminal.input"), { 5 } } };
    hello.connection_attempt =
        Connection_attempt { identity(4), 3, Connection_intent::connect, {} };
    return hello;
}

[[nodiscard]] inline Welcome_message welcome()
{
    Welcome_message welcome;
    welcome.installation_id = identity(10);
    welcome.instance_epoch = identity(11);
    welcome.stream_id = identity(12);
    welcome.next_mutation_sequence = 42;
    welcome.server_time_ms = 1'766'340'000'000;
    welcome.capability_versions = { { QStringLiteral("sessions.read"), 2 },
        { QStringLiteral("terminal.input"), 5 } };
    return welcome;
}

// Complete session records with distinct ids, from `first`.
[[nodiscard]] inline QJsonArray session_records(int count, int first = 100)
{
    // Ids count up from the first: three records by default get 100, 101 and 102. Arrays meant for
    // one snapshot need ranges that do not overlap, or ids repeat.
    QJsonArray records;
    for (int i = 0; i < count; ++i)
        records.append(sample_session_record(identity(first + i)));
    return records;
}

[[nodiscard]] inline QJsonObject capability_envelope(QString name, int version = 1)
{
    return QJsonObject { { QStringLiteral("name"), std::move(name) },
        { QStringLiteral("version"), version } };
}

[[nodiscard]] inline Snapshot_part_message snapshot_part(Snapshot_collection collection,
    std::int64_t part_index, std::int64_t part_count, QJsonArray records, std::int64_t offset = 0)
{
    Snapshot_part_message part;
    part.instance_epoch = identity(11);
    part.stream_id = identity(12);
    part.server_time_ms = 1'766'340'000'000;
    part.part_index = part_index;
    part.part_count = part_count;
    part.collection = collection;
    part.offset = offset;
    part.records = std::move(records);
    // Only a part at offset 0 carries a capability, and a sessions part never does. A later part
    // must therefore be given its real offset, since the default of 0 would add the capability
    // again.
    if (collection != Snapshot_collection::sessions && offset == 0)
        part.capability =
            capability_envelope(snapshot_collection_name(collection) + QStringLiteral(".read"));
    return part;
}

[[nodiscard]] inline Event_message event(
    QString name, QJsonObject payload, QByteArray binary_payload = {})
{
    Event_message event;
    event.instance_epoch = identity(11);
    event.stream_id = identity(12);
    // The same for every event, so a test that needs several in sequence has to set it.
    event.sequence = 7;
    event.name = std::move(name);
    event.payload = std::move(payload);
    event.binary_payload = std::move(binary_payload);
    return event;
}

[[nodiscard]] inline Event_message sessions_upserted(int count = 2)
{
    return event(QStringLiteral("sessions.upserted"),
        QJsonObject { { QStringLiteral("sessions"), session_records(count) } });
}

[[nodiscard]] inline Event_message terminal_canvas(qsizetype attachment_bytes)
{
    QByteArray attachment(attachment_bytes, '\0');
    // Gives a repeatable pattern, 7, 38, 69 and so on, cut to 8 bits. As 31 is odd, it repeats
    // only after 256 bytes, so bytes shifted by less than that do not match.
    for (qsizetype i = 0; i < attachment.size(); ++i)
        attachment[i] = static_cast<char>(i * 31 + 7);
    return event(QStringLiteral("session_log.terminal_canvas"),
        QJsonObject {
            { QStringLiteral("session_id"), identity(100) }, { QStringLiteral("frame"), 12 } },
        std::move(attachment));
}

[[nodiscard]] inline Request_message terminal_input()
{
    Request_message request;
    request.request_id = identity(20);
    request.operation = QStringLiteral("terminal.input");
    // Equal to next_mutation_sequence in the welcome, so this request can follow it directly.
    request.mutation_sequence = 42;
    request.arguments = QJsonObject {
        { QStringLiteral("session_id"), identity(100) },
        { QStringLiteral("items"),
            QJsonArray { QJsonObject { { QStringLiteral("kind"), QStringLiteral("text") },
                { QStringLiteral("text"), QStringLiteral("ls -la\u00e9") } } } },
    };
    return request;
}

// Sets no mutation_sequence, unlike the terminal input request.
[[nodiscard]] inline Request_message session_restart()
{
    Request_message request;
    request.request_id = identity(21);
    request.operation = QStringLiteral("sessions.restart");
    request.arguments = QJsonObject { { QStringLiteral("session_id"), identity(100) } };
    return request;
}

[[nodiscard]] inline Response_message successful_response()
{
    Response_message response;
    // Pairs with the terminal input request: the same request_id and sequence 42, so the next one
    // is 43.
    response.request_id = identity(20);
    response.ok = true;
    response.mutation_sequence = 42;
    response.next_mutation_sequence = 43;
    response.result = QJsonObject { { QStringLiteral("accepted"), true } };
    return response;
}

[[nodiscard]] inline Response_message failed_response()
{
    Response_message response;
    // Pairs with the restart request, and fills the error in place of a result and sequences.
    response.request_id = identity(21);
    response.ok = false;
    response.error = Response_error { QStringLiteral("session_not_found"),
        QStringLiteral("The session is no longer running.") };
    return response;
}

} // namespace corvantic::companion::samples
