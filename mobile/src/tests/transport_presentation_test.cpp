// Provider images and the presentation reads over a real pinned websocket to the scripted desktop
// peer: the index's missing icons (PNGs drawn when the test runs) fetched one request each and
// published once all arrived, failed fetches retried as a group until the index is given up,
// answers of an older index ignored, and the record checks of both presentation reads.
#include "companion/protocol/presentation/presentation_fetch.h"
#include "companion/protocol/presentation/presentation_index.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using namespace corvantic::companion;
using corvantic::companion::test::Desktop_operation_answer;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::test::Desktop_peer_connection;
using corvantic::companion::test::desktop_peer_identity;
using Access = Transport_test_access;

// Goes to peer_seed_options when a pair is seeded. It names both presentation scopes, one for each
// of the two presentation reads that the last test checks.
QSet<QString> const phone_scope { u"repositories.read"_s, u"sessions.presentation"_s,
    u"repositories.presentation"_s };

// Draws a 64 by 64 gradient whose blue channel is `shade`, so two shades give two different PNGs
// and hashes. Red and green stay within a byte, as 63 * 4 is 252, and alpha runs from 255 down to
// 192.
QByteArray png_icon(int shade)
{
    // A QImage made from a size starts with uninitialised pixels. The two loops write each of
    // them, which keeps the PNG, and so its hash, the same for the same shade.
    QImage image(64, 64, QImage::Format_ARGB32);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x)
            image.setPixel(x, y, qRgba(x * 4, y * 4, shade, 255 - x));
    }
    QByteArray bytes;
    // The buffer writes straight into `bytes`, and has to be open for writing before QImage can
    // save to it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    return bytes;
}

// One icon as the desktop would hold it. The index and the fetch answer both take their descriptor
// from here, so the announced size and hash match the bytes sent later.
struct Resource {
    QString id;
    QByteArray bytes;

    [[nodiscard]] Presentation_resource_descriptor descriptor() const
    {
        // Width and height repeat the 64 by 64 of png_icon and must change with it. Size and
        // SHA-256 are computed from the bytes; toHex gives the digest as 64 lower-case digits.
        return { id, u"image/png"_s, 64, 64, bytes.size(),
            QString::fromLatin1(
                QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) };
    }
};

// Pairs a phone transport with a scripted desktop peer. SetUp seeds the pair but starts no
// transport, so a test can still change the peer's answers before it calls connect_transport.
class Transport_presentation : public Transport_test {
protected:
    // If an assertion in here fails fatally, GoogleTest skips the test body, so the tests can rely
    // on `peer` being there.
    void SetUp() override
    {
        Transport_test::SetUp();
        start_pair();
    }

    // Lets one test run several cases, each with a new phone and a new peer. The transport goes
    // first, so none of its signals can still append to the lists cleared below. `connection` is a
    // plain pointer obtained from the peer and is set to null before the peer goes.
    void fresh_pair()
    {
        transport.reset();
        log.reset();
        connection = nullptr;
        peer.reset();
        published.clear();
        repository_presentations.clear();
        session_presentations.clear();
        fresh_phone();
        start_pair();
    }

    void start_pair()
    {
        // An ASSERT leaves just the function it stands in. The wrapper passes a fatal failure of
        // start_desktop_peer on, so that the lines below do not run on a peer that never started.
        ASSERT_NO_FATAL_FAILURE(start_desktop_peer(peer));
        peer->state = corvantic::companion::test::desktop_peer_sample_state(1);
        // With no scripted answer the fetches stay open, and each test replies by hand through
        // answer() or fail(), in the order and with the revision it wants.
        peer->set_answer(
            u"provider_presentation.fetch"_s, { Desktop_operation_answer::Kind::none, {}, {} });
        // Both reads succeed with an empty list by default. barrier() can therefore cause a
        // session read at any time without bringing in records.
        peer->set_answer(u"sessions.presentation.read"_s,
            { Desktop_operation_answer::Kind::result, { { "sessions"_L1, QJsonArray {} } }, {} });
        peer->set_answer(u"repositories.presentation.read"_s,
            { Desktop_operation_answer::Kind::result, { { "repositories"_L1, QJsonArray {} } },
                {} });
        QString error;
        // The options are derived from the running peer, so this has to follow its start. On
        // failure the result is empty and `error` supplies the text of the assertion below.
        std::optional<Seeded_desktop_options> const options =
            peer_seed_options(*peer, phone_scope, &error);
        ASSERT_TRUE(options) << error.toStdString();
        seed(*options);
    }

    // Starts the phone and returns once the peer has its connection and the log says it is online.
    // Answers that the first reads should get must be set on the peer before this call.
    void connect_transport()
    {
        Corvantic_mobile_transport_settings fast = settings();
        // Short reconnect delays keep a test from waiting long if a connection has to be tried
        // again.
        fast.reconnect_initial_delay_ms = 100;
        fast.reconnect_maximum_delay_ms = 300;
        fast.locator_episode_maximum_rounds = 0;
        transport = make_transport(fast);
        log = std::make_unique<Transport_log>(*transport);
        using T = Corvantic_mobile_transport_source;
        // The receivers are connected before start(), so a publication that follows the connection
        // at once is still recorded.
        QObject::connect(transport.get(), &T::provider_presentations_changed, &context,
            [this](
                QList<Mirrored_provider_presentation> const& value) { published.append(value); });
        QObject::connect(transport.get(), &T::repository_presentations_changed, &context,
            [this](QVariantList const& value) { repository_presentations.append(value); });
        QObject::connect(transport.get(), &T::session_presentations_changed, &context,
            [this](QVariantList const& value) { session_presentations.append(value); });
        transport->start();
        connection = peer->wait_for_connection(1);
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(run_until([&] { return !log->matching(u"connection online"_s).isEmpty(); }));
    }

    // Describes one package with a light and a dark icon and one launcher that uses it. Two
    // missing resources are the least that can show whether the phone waits for the whole set.
    // Only the revision differs between calls.
    [[nodiscard]] Presentation_index_payload index(std::uint64_t revision) const
    {
        Presentation_index_payload payload;
        payload.projection_revision = revision;
        payload.resources = { light.descriptor(), dark.descriptor() };
        Presentation_package_record package;
        package.package_id = u"com.example.agent"_s;
        summarize_presentation_label(u"Agent"_s, package);
        package.light_resource_id = light.id;
        package.dark_resource_id = dark.id;
        payload.packages = { package };
        payload.launchers = { { u"launcher-1"_s, u"com.example.agent"_s } };
        return payload;
    }

    // Returns whether the event could be sent. An encoding error is reported as a non-fatal
    // failure.
    bool send_index(std::uint64_t revision)
    {
        Protocol_error error;
        QJsonObject const payload = encode_presentation_index_payload(index(revision), 1, error);
        EXPECT_TRUE(error.ok()) << error.message.toStdString();
        return connection->send_event(u"provider_presentation.index"_s, payload);
    }

    // The fetches that arrived, once there are `count`.
    QList<Request_message> fetches(qsizetype count)
    {
        // Each poll scans the requests from the start, so the list is cleared first; otherwise a
        // second poll would add the same fetches again.
        QList<Request_message> found;
        bool const arrived = run_until([&] {
            found.clear();
            for (Request_message const& request : connection->requests()) {
                if (request.operation == "provider_presentation.fetch"_L1)
                    found.append(request);
            }
            // `count` is a lower bound, and further fetches are returned as well. That is why
            // tests compare the size afterwards: fetches(2).size() == 2 also says that no third
            // one has come.
            return found.size() >= count;
        });
        EXPECT_TRUE(arrived) << found.size() << " of " << count;
        return found;
    }

    // Returns once the phone has handled everything sent before: the read that an announcing
    // event asks for arrives after it.
    [[nodiscard]] bool barrier()
    {
        auto const reads = [&] {
            qsizetype count = 0;
            for (Request_message const& request : connection->requests())
                count += request.operation == "sessions.presentation.read"_L1 ? 1 : 0;
            return count;
        };
        // Counted before the event is sent, so that even a very quick read is seen as growth. The
        // number is compared with an earlier one, not with zero, because the phone also reads the
        // sessions on its own after connecting.
        qsizetype const before = reads();
        return connection->send_event(u"sessions.presentation.changed"_s, {})
            && run_until([&] { return reads() > before; });
    }

    // Replies to one fetch with the icon it asked for. The revision comes from the caller, not
    // from the request, which lets a test answer on behalf of an older index.
    bool answer(Request_message const& fetch, std::uint64_t revision)
    {
        // An id other than the light one gets the dark icon, which is enough because the index
        // names just these two.
        Resource const& resource =
            fetch.arguments.value("resource_id"_L1).toString() == light.id ? light : dark;
        Protocol_error error;
        Response_message response;
        // The request id ties the response to its fetch, so two open fetches can be answered in
        // either order.
        response.request_id = fetch.request_id;
        response.ok = true;
        response.result = encode_presentation_fetch_result(
            { revision, resource.descriptor(), resource.bytes }, 1, error);
        EXPECT_TRUE(error.ok()) << error.message.toStdString();
        return connection->send_response(response);
    }

    // Refuses one fetch with an error response; `ok` is left at its default. The connection itself
    // stays up, so the phone sees a failed request and not a lost peer.
    bool fail(Request_message const& fetch)
    {
        Response_message response;
        response.request_id = fetch.request_id;
        response.error = Response_error { u"unavailable"_s, u"Not now."_s };
        return connection->send_response(response);
    }

    // The ids are 64 characters long and differ from each other. They are made up and are not the
    // hashes of the bytes, which descriptor() works out separately.
    Resource const light { QString(64, u'a'), png_icon(10) };
    Resource const dark { QString(64, u'b'), png_icon(200) };
    std::unique_ptr<Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    std::unique_ptr<Transport_log> log;
    // Not owned; it comes from wait_for_connection and must not be used after the peer is reset.
    Desktop_peer_connection* connection = nullptr;
    QObject context;
    // Each signal adds one entry, so the size of the outer list counts publications and the inner
    // list holds what one of them carried.
    QList<QList<Mirrored_provider_presentation>> published;
    QList<QVariantList> repository_presentations;
    QList<QVariantList> session_presentations;
};

// Answers the two fetches one at a time, with a check in between that half a set is not published.
TEST_F(Transport_presentation, two_missing_icons_are_fetched_and_published_together)
{
    connect_transport();
    ASSERT_TRUE(send_index(1));
    QList<Request_message> const sent = fetches(2);
    ASSERT_EQ(sent.size(), 2);
    // Compared as a set, because the order in which the two icons are asked for is not part of
    // what is tested.
    QSet<QString> const asked { sent[0].arguments.value("resource_id"_L1).toString(),
        sent[1].arguments.value("resource_id"_L1).toString() };
    EXPECT_EQ(asked, (QSet<QString> { light.id, dark.id }));
    EXPECT_FALSE(sent[0].mutation_sequence);

    ASSERT_TRUE(answer(sent[0], 1));
    // The other fetch is still out: nothing is asked again, nothing is shown yet.
    ASSERT_TRUE(barrier());
    EXPECT_TRUE(published.isEmpty());
    ASSERT_TRUE(answer(sent[1], 1));
    ASSERT_TRUE(run_until([&] { return !published.isEmpty(); }));
    // One publication for both icons together, not one for each answer.
    ASSERT_EQ(published.size(), 1);
    ASSERT_EQ(published[0].size(), 1);
    EXPECT_EQ(published[0][0].launcher_id, u"launcher-1"_s);
    EXPECT_TRUE(published[0][0].light_source.startsWith(u"data:image/png;base64,"_s));
    EXPECT_EQ(fetches(2).size(), 2);

    // The same revision again changes nothing.
    ASSERT_TRUE(send_index(1));
    // That nothing happens cannot be waited for directly. Once the barrier's read arrives, the
    // repeated index has been handled, and an extra fetch or publication would show in the counts
    // below.
    ASSERT_TRUE(barrier());
    EXPECT_EQ(fetches(2).size(), 2);
    EXPECT_EQ(published.size(), 1);
    EXPECT_FALSE(connection->closed());
}

// Each round of two fetches fails. After three retries, at 250, 500 and 1,000 ms, the fourth
// failure ends the attempts: 2 + 3 * 2 = 8 fetches for one index.
TEST_F(Transport_presentation, failed_fetches_are_retried_then_given_up)
{
    connect_transport();
    ASSERT_TRUE(send_index(1));
    QList<Request_message> sent = fetches(2);
    // The number of fetches so far. The newest pair is at total - 2 and total - 1: sent[0] and
    // sent[1] in the first round, sent[2] and sent[3] in the second.
    qsizetype total = 2;
    for (int delay : { 250, 500, 1'000 }) {
        SCOPED_TRACE(delay);
        ASSERT_TRUE(fail(sent[total - 2]));
        // A delay of -1 means that no retry is waiting. The first failure of a pair is already
        // enough to start the timer.
        ASSERT_TRUE(run_until([&] { return Access::presentation_retry_delay(*transport) != -1; }));
        EXPECT_EQ(Access::presentation_retry_delay(*transport), delay);
        // A failure while waiting keeps the delay and is not counted.
        ASSERT_TRUE(fail(sent[total - 1]));
        total += 2;
        sent = fetches(total);
        ASSERT_EQ(sent.size(), total);
    }
    ASSERT_TRUE(fail(sent[total - 2]));
    ASSERT_TRUE(fail(sent[total - 1]));
    // Given up: no timer, no further fetch, nothing published, until another index.
    ASSERT_TRUE(barrier());
    // Longer than the last delay of 1,000 ms, so a repeat of that retry would have fired by now.
    // The check of the delay below covers a timer set for later.
    QTest::qWait(1'200);
    EXPECT_EQ(Access::presentation_retry_delay(*transport), -1);
    EXPECT_EQ(fetches(total).size(), total);
    EXPECT_TRUE(published.isEmpty());

    ASSERT_TRUE(send_index(2));
    // `total` is 8 here, so the new index brings sent[8] and sent[9], which are answered with
    // revision 2.
    sent = fetches(total + 2);
    ASSERT_EQ(sent.size(), total + 2);
    ASSERT_TRUE(answer(sent[total], 2));
    ASSERT_TRUE(answer(sent[total + 1], 2));
    ASSERT_TRUE(run_until([&] { return published.size() == 1; }));
    EXPECT_FALSE(connection->closed());
}

TEST_F(Transport_presentation, answers_of_an_older_index_are_ignored)
{
    connect_transport();
    ASSERT_TRUE(send_index(1));
    // Both fetches of revision 1 must be out before the second index is sent; otherwise there
    // would be no older answers to give.
    QList<Request_message> const older = fetches(2);
    ASSERT_TRUE(send_index(2));
    // This list holds all four requests in order of arrival: 0 and 1 belong to revision 1, 2 and 3
    // to revision 2.
    QList<Request_message> const newer = fetches(4);
    ASSERT_EQ(newer.size(), 4);
    // The outdated answers go first, while the newer fetches are still open. Were they accepted,
    // they would complete a set of their own and cause a second publication.
    ASSERT_TRUE(answer(older[0], 1));
    ASSERT_TRUE(answer(older[1], 1));
    ASSERT_TRUE(answer(newer[2], 2));
    ASSERT_TRUE(answer(newer[3], 2));
    ASSERT_TRUE(run_until([&] { return !published.isEmpty(); }));
    // Gives a second publication the chance to appear before the count is checked.
    ASSERT_TRUE(barrier());
    EXPECT_EQ(published.size(), 1);
    EXPECT_EQ(fetches(4).size(), 4);
    EXPECT_FALSE(connection->closed());
}

// Feeds each read one scripted result. A valid record is published unchanged; an invalid one
// produces a notice and the phone closes the connection.
TEST_F(Transport_presentation, presentation_reads_are_checked_record_by_record)
{
    QString const session = desktop_peer_identity(1, 1);
    QJsonObject const session_record { { "session_id"_L1, session },
        { "output_liveness"_L1, u"active"_s }, { "observation_degraded"_L1, false } };
    // The colour is the one member that varies, so a refused repository can be put down to its
    // colour alone.
    auto const repository = [](QString const& color) {
        return QJsonObject { { "repository_id"_L1, desktop_peer_identity(1, 2) },
            { "name"_L1, u"repository-1"_s }, { "badge_color"_L1, color } };
    };
    QString const repository_invalid = u"Repository presentation contained an invalid record."_s;
    struct Case {
        char const* name;
        QString operation;
        QJsonObject result;
        QString notice; // empty: published
    };
    Case const cases[] {
        { "six lower-case digits", u"repositories.presentation.read"_s,
            { { "repositories"_L1, QJsonArray { repository(u"#0f9a3c"_s) } } }, {} },
        { "upper-case digits", u"repositories.presentation.read"_s,
            { { "repositories"_L1, QJsonArray { repository(u"#0F9A3C"_s) } } },
            repository_invalid },
        { "five digits", u"repositories.presentation.read"_s,
            { { "repositories"_L1, QJsonArray { repository(u"#0f9a3"_s) } } }, repository_invalid },
        { "a repeated session", u"sessions.presentation.read"_s,
            { { "sessions"_L1, QJsonArray { session_record, session_record } } },
            u"Session presentation contained an invalid record."_s },
        { "a session list that is no list", u"sessions.presentation.read"_s,
            { { "sessions"_L1, QJsonObject {} } },
            u"Session presentation exceeded its schema or resource limit."_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused result ends with a closed connection, so each case needs its own pair.
        fresh_pair();
        // Has to stand between the two calls: fresh_pair sets the empty default answers again, and
        // connect_transport sets off the reads.
        peer->set_answer(c.operation, { Desktop_operation_answer::Kind::result, c.result, {} });
        connect_transport();
        bool const sessions = c.operation == "sessions.presentation.read"_L1;
        if (c.notice.isEmpty()) {
            ASSERT_TRUE(run_until([&] {
                return !(sessions ? session_presentations : repository_presentations).isEmpty();
            }));
            QVariantList const list =
                (sessions ? session_presentations : repository_presentations).last();
            ASSERT_EQ(list.size(), 1);
            // The result has a single member, the list, so begin() reaches it under either name.
            // Its first record must come out with the same members and values.
            EXPECT_EQ(
                list[0].toMap(), c.result.begin().value().toArray()[0].toObject().toVariantMap());
            EXPECT_FALSE(connection->closed());
        } else {
            // If the notice never comes, the failure message prints the notices that did.
            ASSERT_TRUE(run_until([&] { return log->notices.contains(c.notice); }))
                << log->notices.join(u'\n').toStdString();
            EXPECT_TRUE(connection->wait_for_close());
        }
    }
}

} // namespace
} // namespace corvantic_mobile::testing
