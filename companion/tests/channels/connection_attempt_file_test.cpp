/*
 * Exercises the functions that begin, claim and read a saved connection attempt, which share state
 * through one JSON file under a test root. A begin saves a record naming its own attempt as the
 * recovery authority; a claim raises the generation and keeps that authority; a read answers only
 * for the client and credential the record holds. The fixture gives the tests the file's path and
 * wrappers for calls that are expected to succeed. Other tests put damaged records, held or
 * leftover lock files and killed helper processes in the way, then check the error text and what
 * is left on disk.
 */
#include "companion/channels/connection_attempt_file.h"
#include "companion/protocol/protocol_basics.h"
#include "companion/tests/storage/storage_test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <utility>

namespace corvantic::companion {
namespace {

using testing::file_bytes;
using testing::file_mode;
using testing::Helper_process;
using testing::kill_helper_at_random_moment;
using testing::put_file;
using testing::Storage_test;

// Lowercase matters: the tests below expect the upper-case form of this same identity to be
// refused, both inside a file and as an argument.
QString const client = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
QString const credential_a = QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da");
QString const credential_b = QStringLiteral("c56a4180-65aa-42ec-a945-5fd21dec0538");
QString const saved_attempt_id = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// A saved record as the file holds it, with one change to its members.
QByteArray saved_record(
    QString const& generation, std::function<void(QJsonObject&)> const& change = {})
{
    // The generation is a string because neither a double nor a signed 64-bit integer, the number
    // forms Qt's JSON offers, holds every unsigned 64-bit value exactly. The attempt is its own
    // recovery authority, as in the record a begin leaves.
    QJsonObject record {
        { QStringLiteral("version"), 1 },
        { QStringLiteral("client_id"), client },
        { QStringLiteral("credential_id"), credential_a },
        { QStringLiteral("attempt"),
            QJsonObject { { QStringLiteral("version"), 1 },
                { QStringLiteral("attempt_id"), saved_attempt_id },
                { QStringLiteral("generation"), generation },
                { QStringLiteral("intent"), QStringLiteral("recover") },
                { QStringLiteral("recovery_authority_id"), saved_attempt_id } } },
    };
    // An empty std::function tests false, so leaving the argument out gives the unchanged, valid
    // record.
    if (change)
        change(record);
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

// Holds no state of its own: the wrappers fix the client and root(), so the file is all that
// carries over from one call to the next.
class Connection_attempt_file : public Storage_test {
protected:
    // Spelled out by hand, so a record that moves elsewhere under root() fails the tests that look
    // at the file.
    [[nodiscard]] QString path() const
    {
        return root() + QStringLiteral("/companion/companion/connection_attempt.json");
    }

    // A failed begin is recorded as a non-fatal failure and a default attempt is returned, so the
    // caller carries on without touching an empty optional.
    Connection_attempt begin(QString const& credential = credential_a)
    {
        QString error;
        std::optional<Connection_attempt> attempt =
            begin_companion_connection_attempt(client, credential, root(), &error);
        EXPECT_TRUE(attempt.has_value()) << error.toStdString();
        return attempt.value_or(Connection_attempt());
    }

    Connection_attempt claim(QString const& credential = credential_a)
    {
        QString error;
        std::optional<Connection_attempt> attempt =
            claim_companion_connection_attempt(client, credential, root(), &error);
        EXPECT_TRUE(attempt.has_value()) << error.toStdString();
        return attempt.value_or(Connection_attempt());
    }

    // Drops the error, so an empty result can mean either no record for this pair or an invalid
    // one. Tests that must tell these apart call the read function themselves.
    std::optional<Connection_attempt> saved(QString const& credential = credential_a)
    {
        return read_companion_connection_attempt(client, credential, root());
    }
};

TEST_F(Connection_attempt_file, begin_starts_a_chain_that_claims_continue)
{
    // What begin returns and what it saves differ: the caller gets intent connect with no
    // authority, while the file already says recover with this attempt as the authority. A claim
    // returns exactly what it saves.
    Connection_attempt const first = begin();
    EXPECT_TRUE(is_canonical_identity(first.attempt_id));
    EXPECT_EQ(first.generation, 1U);
    EXPECT_EQ(first.intent, Connection_intent::connect);
    EXPECT_TRUE(first.recovery_authority_id.isEmpty());

    // Members appear in alphabetical order because QJsonObject keeps its keys sorted. Comparing
    // whole bytes also fixes the quoted generation and the compact form.
    QByteArray const expected_file = "{\"attempt\":{\"attempt_id\":\"" + first.attempt_id.toUtf8()
        + "\",\"generation\":\"1\",\"intent\":\"recover\",\"recovery_authority_id\":\""
        + first.attempt_id.toUtf8() + "\",\"version\":1},\"client_id\":\"" + client.toUtf8()
        + "\",\"credential_id\":\"" + credential_a.toUtf8() + "\",\"version\":1}";
    EXPECT_EQ(file_bytes(path()), expected_file);
    EXPECT_EQ(file_mode(path()), 0600U);
    EXPECT_EQ(saved(),
        (Connection_attempt { first.attempt_id, 1, Connection_intent::recover, first.attempt_id }));

    Connection_attempt const second = claim();
    EXPECT_EQ(second.generation, 2U);
    EXPECT_EQ(second.intent, Connection_intent::recover);
    EXPECT_EQ(second.recovery_authority_id, first.attempt_id);
    EXPECT_NE(second.attempt_id, first.attempt_id);
    EXPECT_EQ(saved(), second);

    // The authority stays with the attempt that began the chain, not the one before: generations
    // run 1, 2, 3 and both claims name the first attempt.
    Connection_attempt const third = claim();
    EXPECT_EQ(third.generation, 3U);
    EXPECT_EQ(third.recovery_authority_id, first.attempt_id);
    EXPECT_NE(third.attempt_id, second.attempt_id);
    EXPECT_FALSE(QFileInfo::exists(path() + QStringLiteral(".lock"))) << "lock left behind";
}

TEST_F(Connection_attempt_file, read_answers_only_for_its_client_and_credential)
{
    // Having nothing saved is not an error: the result is empty and so is the error text. Only
    // that text separates this case from a damaged record.
    QString error;
    EXPECT_FALSE(read_companion_connection_attempt(client, credential_a, root(), &error));
    EXPECT_TRUE(error.isEmpty());
    begin();
    EXPECT_TRUE(saved().has_value());
    // Here credential_b merely serves as a well-formed client identity that differs from the saved
    // one.
    EXPECT_FALSE(read_companion_connection_attempt(credential_b, credential_a, root(), &error));
    EXPECT_FALSE(read_companion_connection_attempt(client, credential_b, root(), &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(Connection_attempt_file, claim_needs_a_chain_of_its_own)
{
    // A claim continues a chain and never starts one. With no file, another credential or another
    // client it fails and leaves the disk as it was.
    QString error;
    EXPECT_FALSE(claim_companion_connection_attempt(client, credential_a, root(), &error));
    EXPECT_EQ(error, u"The saved connection changed before it could be recovered.");
    EXPECT_FALSE(QFileInfo::exists(path()));

    begin(credential_a);
    QByteArray const before = file_bytes(path());
    EXPECT_FALSE(claim_companion_connection_attempt(client, credential_b, root(), &error));
    EXPECT_EQ(error, u"The saved connection changed before it could be recovered.");
    EXPECT_FALSE(claim_companion_connection_attempt(credential_b, credential_a, root(), &error));
    EXPECT_EQ(file_bytes(path()), before);
}

TEST_F(Connection_attempt_file, begin_for_another_credential_continues_the_generation)
{
    begin(credential_a);
    claim(credential_a);
    // The count belongs to the file and not to a credential: begin gives 1, claim gives 2, and a
    // begin for the other credential gives 3 instead of starting again at 1.
    Connection_attempt const other = begin(credential_b);
    EXPECT_EQ(other.generation, 3U);
    EXPECT_EQ(other.intent, Connection_intent::connect);
    // There is room for one record, so the new chain replaces the old one and the first credential
    // has nothing left to read or claim.
    EXPECT_FALSE(saved(credential_a).has_value());
    EXPECT_EQ(saved(credential_b)->attempt_id, other.attempt_id);
    EXPECT_EQ(claim(credential_b).recovery_authority_id, other.attempt_id);
}

TEST_F(Connection_attempt_file, generations_end_at_the_largest_counter)
{
    // This is 2^64 - 2, one below the largest unsigned 64-bit value, so exactly one more claim
    // fits.
    put_file(path(), saved_record(QStringLiteral("18446744073709551614")));
    Connection_attempt const last = claim();
    EXPECT_EQ(last.generation, 18'446'744'073'709'551'615ULL);
    EXPECT_EQ(last.recovery_authority_id, saved_attempt_id);

    QByteArray const exhausted = file_bytes(path());
    QString error;
    // One more step would wrap the counter to 0, a generation the reader refuses. Both operations
    // stop instead, begin for a new credential included, and the file keeps its last record.
    EXPECT_FALSE(claim_companion_connection_attempt(client, credential_a, root(), &error));
    EXPECT_EQ(error, u"The connection attempt sequence is exhausted.");
    EXPECT_FALSE(begin_companion_connection_attempt(client, credential_b, root(), &error));
    EXPECT_EQ(error, u"The connection attempt sequence is exhausted.");
    EXPECT_EQ(file_bytes(path()), exhausted);
}

TEST_F(Connection_attempt_file, an_invalid_record_fails_every_operation_and_stays)
{
    // Each entry breaks one rule: an unknown member, a wrong version, a version of the wrong type,
    // an upper-case identity, a missing member, an attempt that is no object, generation zero, a
    // leading zero, a top level that is no object, text that is not JSON, and an empty file.
    QByteArray const invalid[] = {
        saved_record(
            QStringLiteral("5"), [](QJsonObject& r) { r[QStringLiteral("extra")] = true; }),
        saved_record(QStringLiteral("5"), [](QJsonObject& r) { r[QStringLiteral("version")] = 2; }),
        saved_record(QStringLiteral("5"),
            [](QJsonObject& r) { r[QStringLiteral("version")] = QStringLiteral("1"); }),
        saved_record(QStringLiteral("5"),
            [](QJsonObject& r) { r[QStringLiteral("client_id")] = client.toUpper(); }),
        saved_record(
            QStringLiteral("5"), [](QJsonObject& r) { r.remove(QStringLiteral("credential_id")); }),
        saved_record(QStringLiteral("5"),
            [](QJsonObject& r) { r[QStringLiteral("attempt")] = QStringLiteral("x"); }),
        saved_record(QStringLiteral("0")),
        saved_record(QStringLiteral("05")),
        QByteArray("[]"),
        QByteArray("not json"),
        QByteArray(),
    };
    for (QByteArray const& bytes : invalid) {
        put_file(path(), bytes);
        QString error;
        EXPECT_FALSE(read_companion_connection_attempt(client, credential_a, root(), &error));
        EXPECT_EQ(error, u"The saved connection attempt is invalid.") << bytes.data();
        // Cleared between calls so that a message left by the previous one cannot satisfy the next
        // check.
        error.clear();
        EXPECT_FALSE(begin_companion_connection_attempt(client, credential_a, root(), &error));
        EXPECT_EQ(error, u"The saved connection attempt is invalid.") << bytes.data();
        error.clear();
        EXPECT_FALSE(claim_companion_connection_attempt(client, credential_a, root(), &error));
        EXPECT_EQ(error, u"The saved connection attempt is invalid.") << bytes.data();
        // No operation repairs or replaces a record it cannot read; not even begin, which needs
        // the old generation to count on from.
        EXPECT_EQ(file_bytes(path()), bytes);
    }

    // An oversized file fails with a different message, so the size is judged apart from the
    // content.
    put_file(path(), QByteArray(2'049, ' '));
    QString error;
    EXPECT_FALSE(begin_companion_connection_attempt(client, credential_a, root(), &error));
    EXPECT_EQ(error, u"profile record is too large");
}

TEST_F(Connection_attempt_file, begin_refuses_identifiers_it_could_not_read_back)
{
    // An upper-case client, an empty credential and a client that is no identity at all. Saving
    // any of these would leave a record that later reads reject.
    for (auto const& [client_id, credential_id] :
        { std::pair { client.toUpper(), credential_a }, std::pair { client, QString() },
            std::pair { QStringLiteral("client"), credential_a } }) {
        QString error;
        EXPECT_FALSE(begin_companion_connection_attempt(client_id, credential_id, root(), &error));
        EXPECT_EQ(error, u"The connection attempt could not be saved.");
    }
    // The refusal comes before anything is written, so no file appears.
    EXPECT_FALSE(QFileInfo::exists(path()));
}

TEST_F(Connection_attempt_file, another_process_holding_the_lock_makes_begin_fail_at_once)
{
    begin();
    QByteArray const before = file_bytes(path());
    Helper_process holder({ QStringLiteral("hold-lock"), path() + QStringLiteral(".lock") });
    // Waiting for this line ensures the helper holds the lock before the calls below compete for
    // it.
    ASSERT_EQ(holder.read_line(), u"locked");

    QString error;
    EXPECT_FALSE(begin_companion_connection_attempt(client, credential_a, root(), &error));
    EXPECT_EQ(error, u"The connection attempt could not be saved.");
    error.clear();
    EXPECT_FALSE(claim_companion_connection_attempt(client, credential_a, root(), &error));
    EXPECT_EQ(error, u"The connection attempt could not be saved.");
    // Reading takes no lock.
    EXPECT_TRUE(saved().has_value());
    EXPECT_EQ(file_bytes(path()), before);

    holder.release();
    // Begin took generation 1 and the two refused calls used none up, so the first claim after the
    // release gets 2.
    EXPECT_EQ(claim().generation, 2U);
}

TEST_F(Connection_attempt_file, a_lock_file_left_by_a_dead_process_does_not_block)
{
    // Empty: killed before it wrote a word; otherwise what a lock file naming its holder held.
    for (QByteArray const& left :
        { QByteArray(), QByteArray("4194302\nstorage_test_helper\nlocalhost\n") }) {
        // The file's presence alone must not count as a held lock, whatever it contains.
        put_file(path() + QStringLiteral(".lock"), left);
        QString error;
        EXPECT_TRUE(begin_companion_connection_attempt(client, credential_a, root(), &error))
            << error.toStdString();
        // Put back because a successful operation removes the lock file, and the claim would
        // otherwise meet none.
        put_file(path() + QStringLiteral(".lock"), left);
        EXPECT_TRUE(claim_companion_connection_attempt(client, credential_a, root(), &error))
            << error.toStdString();
    }
}

TEST_F(Connection_attempt_file, a_process_killed_while_saving_never_leaves_it_locked)
{
    // Pairs the name the helper process is given with the function this process calls for the same
    // operation. Both functions have one signature, so the type of either serves.
    struct Step {
        QString name;
        decltype(&begin_companion_connection_attempt) advance;
    };
    Step const steps[] = {
        { QStringLiteral("begin"), &begin_companion_connection_attempt },
        { QStringLiteral("claim"), &claim_companion_connection_attempt },
    };
    constexpr int kills = 132;
    // The seed goes into every failure message, so the sequence of random values behind a failing
    // run is known.
    unsigned const seed = std::random_device()();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);

    // A record must exist before the first kill, because a claim needs a chain and each round
    // expects a readable record.
    begin();
    for (int round = 0; round < kills; ++round) {
        // Rounds alternate between the operations, so 132 kills give 66 to each.
        Step const& step = steps[round % std::size(steps)];
        SCOPED_TRACE(::testing::Message() << step.name.toStdString() << " round " << round);
        kill_helper_at_random_moment(
            { QStringLiteral("attempt-loop"), step.name, root(), client, credential_a }, random);
        // A fatal assertion inside the helper function only returns from that function; this check
        // ends the test as well.
        ASSERT_FALSE(HasFatalFailure());

        // The killed change either committed or left the earlier record; the next one goes
        // through at once.
        QString error;
        std::optional<Connection_attempt> const before =
            read_companion_connection_attempt(client, credential_a, root(), &error);
        ASSERT_TRUE(before.has_value()) << error.toStdString();
        std::optional<Connection_attempt> const next =
            step.advance(client, credential_a, root(), &error);
        ASSERT_TRUE(next.has_value()) << error.toStdString();
        // The record is read after the kill, so the step is exactly one whether or not the killed
        // change was committed.
        EXPECT_EQ(next->generation, before->generation + 1);
        if (step.advance == &claim_companion_connection_attempt)
            EXPECT_EQ(next->recovery_authority_id, before->recovery_authority_id);
        else
            EXPECT_EQ(next->intent, Connection_intent::connect);
        EXPECT_EQ(saved().value_or(Connection_attempt()).attempt_id, next->attempt_id);
    }
}

TEST_F(Connection_attempt_file, an_unavailable_location_is_reported)
{
    QString error;
    // A relative root is refused with an error by begin, which has to write, but a read just finds
    // nothing there.
    EXPECT_FALSE(begin_companion_connection_attempt(
        client, credential_a, QStringLiteral("relative"), &error));
    EXPECT_EQ(error, u"the profile data location is unavailable");
    error.clear();
    EXPECT_FALSE(read_companion_connection_attempt(
        client, credential_a, QStringLiteral("relative"), &error));
    EXPECT_TRUE(error.isEmpty()) << "nothing can be saved there";
}

} // namespace
} // namespace corvantic::companion
