// Pending pairings over the scripted desktop peer: what the interface lists, abandoning one that a
// running reconciliation connects with, and observation jobs that a desktop change makes stale.
// The global thread pool is held shut while a job must still be running, so nothing races it.
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/detail/stored_client_credential_records.h"
#include "companion/pairing/stored_client_credential.h"
#include "companion/storage/profile_lock_file.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QDateTime>
#include <QFuture>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::test::Desktop_peer;
using Access = Transport_test_access;
using Result = Pending_credential_reconciliation_result;

// Holds the global thread pool's one thread until opened: jobs queue up behind it.
class Pool_gate {
public:
    // Returns only once the blocker is running on the pool's single thread, so a job queued after
    // construction cannot start before the gate opens.
    Pool_gate()
        : m_saved(QThreadPool::globalInstance()->maxThreadCount())
    {
        // With a limit of one, the blocker alone is enough to fill the pool; with a higher limit a
        // queued job could run beside it.
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        m_blocker = QtConcurrent::run(QThreadPool::globalInstance(), [this] {
            m_started.release();
            m_open.acquire();
        });
        // Waits for the blocker's own release. Returning right after the run call would leave a
        // window in which the blocker is only queued and has not yet taken the thread.
        m_started.acquire();
    }
    // The running lambda holds this object's address and uses its semaphores, so the gate must
    // stay where it was built.
    Pool_gate(Pool_gate const&) = delete;
    Pool_gate& operator=(Pool_gate const&) = delete;
    // The order matters: the blocker is released first, then waited for because it still uses the
    // semaphores, and only then is the saved thread limit restored. Jobs that queued behind it may
    // still be running afterwards, so tests wait for their effects separately.
    ~Pool_gate()
    {
        open();
        m_blocker.waitForFinished();
        QThreadPool::globalInstance()->setMaxThreadCount(m_saved);
    }

    // May be called early, while the gate is still in scope, and again by the destructor: the
    // exchange lets only the first call release the semaphore.
    void open()
    {
        if (!std::exchange(m_opened, true))
            m_open.release();
    }

private:
    int m_saved;
    QSemaphore m_started;
    QSemaphore m_open;
    QFuture<void> m_blocker;
    // Read and written only by the thread that calls open(); the blocker touches nothing but the
    // two semaphores.
    bool m_opened = false;
};

// Adds one scripted desktop per test to the transport fixture. Tests that loop over cases keep the
// same peer and call fresh_phone() for each case, so whatever they set on the peer, such as the
// welcome fault, carries over until it is set again.
class Transport_pairings : public Transport_test {
protected:
    // The base fixture comes first. A failed assertion here is fatal, so a test body never runs
    // with a peer that did not become ready.
    void SetUp() override
    {
        Transport_test::SetUp();
        ASSERT_TRUE(m_peer_root.isValid());
        peer = std::make_unique<Desktop_peer>(
            corvantic::companion::test::Desktop_peer_settings { m_peer_root.path(), {}, false });
        ASSERT_TRUE(peer->ready()) << peer->error().toStdString();
        peer->state = corvantic::companion::test::desktop_peer_sample_state(1);
    }

    // A pairing the peer's authority staged and the phone has not yet connected with.
    Seeded_desktop pair_pending()
    {
        // The same scope goes into the issued credential and into the seeded desktop, so the two
        // records agree.
        QSet<QString> const scope { u"repositories.read"_s, u"sessions.launch"_s };
        QString error;
        // Issued by the peer itself rather than made up, so that a later hello with this
        // credential can be welcomed. A failure is reported without stopping the helper, which is
        // why the locator is set only when a credential exists.
        std::optional<corvantic::companion::Stored_client_credential> credential =
            peer->issue_credential(scope, {}, &error);
        EXPECT_TRUE(credential) << error.toStdString();
        // A pairing attaches the desktop's discovery port to a credential it stages.
        if (credential)
            credential->locator = corvantic::companion::Locator_capability { 1, 47'002 };
        Seeded_desktop_options options;
        options.installation_id = peer->installation_id();
        options.capability_scope = scope;
        options.credential = credential;
        // Seeds the credential as the pending one, which the tests later find either still
        // pending, removed, or turned into the active one.
        options.pending = true;
        return seed(options);
    }

    // What the pairing controller asks for the staged credential of `desktop`.
    static Pending_credential_reconciliation_request reconciliation_of(
        Seeded_desktop const& desktop, quint64 request_id)
    {
        Pending_credential_reconciliation_request request;
        request.request_id = request_id;
        request.without_credential_id = false;
        request.credential_id = desktop.credential.credential_id;
        request.installation_id = desktop.installation_id;
        request.pairing_data_root = desktop.storage_root;
        return request;
    }

    // Every answer the transport gives, in order.
    static void record_answers(
        Corvantic_mobile_transport_source& transport, QList<std::pair<quint64, Result>>& answers)
    {
        QObject::connect(&transport,
            &Corvantic_mobile_transport_source::pending_credential_reconciled, &transport,
            [&answers](quint64 id, Result result) { answers.append({ id, result }); });
    }

    std::unique_ptr<Desktop_peer> peer;

private:
    QTemporaryDir m_peer_root;
};

// A missing key at either level gives an empty string instead of an error, so callers check the
// result before relying on it.
QString observation_id(QVariant const& entry)
{
    return entry.toMap().value(u"observation"_s).toMap().value(u"observation_id"_s).toString();
}

TEST_F(Transport_pairings, abandoning_the_pairing_a_reconciliation_uses_answers_it)
{
    // Both cases run the same steps. They differ in whether the credential store is locked when
    // the abandonment job gets to run, and so in the answer, the notice and what remains stored.
    struct Case {
        char const* name;
        bool storage_locked; // the abandonment cannot take the credential store
        Result answer;
        QString notice;
        bool still_pending;
    };
    Case const cases[] {
        { "abandoned", false, Result::abandoned,
            u"Pending Local pairing was abandoned. Existing authorizations were retained."_s,
            false },
        // The transport's withdrawn answer.
        { "storage fails", true, Result::deferred,
            u"The pending pairing could not be read: could not lock paired client credential "
            u"storage"_s,
            true },
    };
    // The desktop never answers the hello: the reconciliation stays under way.
    peer->welcome_script.fault = corvantic::companion::test::Desktop_welcome_fault::silence;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_phone();
        Seeded_desktop const desktop = pair_pending();
        Corvantic_mobile_transport_settings slow = settings();
        // One minute, so that the silent desktop does not end the handshake by timeout while the
        // test is still looking at the running reconciliation.
        slow.handshake_timeout_ms = 60'000;
        slow.locator_episode_maximum_rounds = 0;
        auto const transport = make_transport(slow);
        Transport_log log(*transport);
        QList<std::pair<quint64, Result>> answers;
        record_answers(*transport, answers);

        Pending_credential_reconciliation_request const request = reconciliation_of(desktop, 7);
        // The peer serves both cases, so connections are counted from here: if one is already
        // recorded, the test waits for the second.
        qsizetype const hellos = peer->connections().size();
        transport->reconcile_pending_credential(request);
        ASSERT_TRUE(peer->wait_for_connection(hellos + 1));
        // The peer seeing the connection and the transport reaching this phase are separate
        // events, so both are awaited before the pairing list is read.
        ASSERT_TRUE(
            run_until([&] { return Access::phase(*transport) == Transport_phase::hello_sent; }));

        QVariantList entries = transport->pending_pairings();
        ASSERT_EQ(entries.size(), 1);
        QVariantMap const entry = entries.first().toMap();
        EXPECT_EQ(entry.value(u"carrier"_s), u"local"_s);
        EXPECT_TRUE(entry.value(u"available"_s).toBool());
        EXPECT_TRUE(entry.value(u"abandon_available"_s).toBool());
        // Finishing is not offered while a reconciliation is already connecting with the pairing.
        // The failed-storage case below sees it offered once that has ended.
        EXPECT_FALSE(entry.value(u"finish_available"_s).toBool());
        EXPECT_FALSE(entry.contains(u"desktop_name"_s));
        QVariantMap const observation = entry.value(u"observation"_s).toMap();
        EXPECT_EQ(observation.value(u"client_id"_s), desktop.client_id);
        EXPECT_EQ(observation.value(u"pending_installation_id"_s), desktop.installation_id);
        EXPECT_EQ(observation.value(u"pending_credential_id"_s), desktop.credential.credential_id);
        QString const id = observation_id(entries.first());
        // Also rules out the empty string that observation_id() gives for a missing key, which
        // would make the calls below meaningless.
        ASSERT_EQ(id.size(), 64);

        // Declared outside the gate's block so that the lock is still held when the gate opens and
        // the queued storage job runs.
        std::optional<corvantic::Profile_lock_file> lock;
        {
            // The abandonment's storage work has to queue behind the gate, which makes the state
            // between the accepted call and its result observable.
            Pool_gate gate;
            ASSERT_TRUE(transport->abandon_pending_pairing(id));
            // Taken over without an answer yet; the connection that used it is stopped.
            EXPECT_TRUE(answers.isEmpty());
            EXPECT_EQ(Access::phase(*transport), Transport_phase::idle);
            // While the storage changes nothing is offered.
            entries = transport->pending_pairings();
            ASSERT_EQ(entries.size(), 1);
            EXPECT_FALSE(entries.first().toMap().value(u"available"_s).toBool());
            // The pairing is already being abandoned, so neither resuming it nor a second
            // abandonment with the same id is accepted.
            EXPECT_FALSE(transport->resume_pending_pairing(id));
            EXPECT_FALSE(transport->abandon_pending_pairing(id));
            // The lock is taken after the abandonment was accepted but before its job can run. The
            // job therefore meets a locked store, and try_lock() cannot lose a race against it.
            if (c.storage_locked) {
                lock.emplace(corvantic::companion::detail::client_credential_lock_path(
                    desktop.storage_root));
                ASSERT_TRUE(lock->try_lock());
            }
        }
        // The gate's destructor has let the job run by now. The lock is released only after the
        // answer, since an earlier release could let the abandonment succeed.
        ASSERT_TRUE(run_until([&] { return !answers.isEmpty(); }));
        lock.reset();
        // Compares the whole list, so exactly one answer must have come, for example { 7,
        // abandoned } in the first case and { 7, deferred } in the second.
        EXPECT_EQ(answers, (QList<std::pair<quint64, Result>> { { 7, c.answer } }));
        ASSERT_TRUE(run_until([&] { return log.notices.contains(c.notice); }))
            << log.notices.join(u'\n').toStdString();

        // Read straight from disk, independent of what the transport reports. This needs the
        // test's own lock to be gone.
        std::optional<corvantic::companion::Stored_client_credentials> const stored =
            corvantic::companion::read_stored_client_credentials(
                desktop.client_id, desktop.storage_root);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->pending.has_value(), c.still_pending);
        // What the controller asks for after a change of pairing storage.
        transport->refresh_pairing_observations();
        // The refresh works in the background, so the list is read only after its job has
        // completed.
        ASSERT_TRUE(run_until([&] { return !Access::pairing_observation_in_flight(*transport); }));
        entries = transport->pending_pairings();
        ASSERT_EQ(entries.size(), c.still_pending ? 1 : 0);
        if (c.still_pending) {
            QVariantMap const kept = entries.first().toMap();
            // Nothing changed in storage, so the pairing is observed under the id it had before
            // the failed abandonment and can be acted on again.
            EXPECT_EQ(observation_id(entries.first()), id);
            EXPECT_TRUE(kept.value(u"available"_s).toBool());
            EXPECT_TRUE(kept.value(u"finish_available"_s).toBool());
        }
        // Delivers events that are still queued, so a second answer arriving late would be counted
        // by the check that follows.
        QCoreApplication::processEvents();
        EXPECT_EQ(answers.size(), 1);
    }
}

TEST_F(Transport_pairings, a_credential_staged_by_another_attempt_is_never_confirmed_for_this_one)
{
    fresh_phone();
    Seeded_desktop const desktop = pair_pending();
    // The desktop does not answer the first hello, so the reconciliation is still running when
    // another pairing attempt stages its own credential.
    peer->welcome_script.fault = corvantic::companion::test::Desktop_welcome_fault::silence;
    auto const transport = make_transport(settings());
    QList<std::pair<quint64, Result>> answers;
    record_answers(*transport, answers);

    Pending_credential_reconciliation_request const request = reconciliation_of(desktop, 9);
    qsizetype const hellos = peer->connections().size();
    transport->reconcile_pending_credential(request);
    corvantic::companion::test::Desktop_peer_connection* const first =
        peer->wait_for_connection(hellos + 1);
    ASSERT_TRUE(first);

    QString error;
    // A second credential from the same desktop, with a narrower scope and its own id. It stands
    // for the other attempt and must survive the first attempt's reconciliation.
    std::optional<corvantic::companion::Stored_client_credential> const other =
        peer->issue_credential({ u"repositories.read"_s }, {}, &error);
    ASSERT_TRUE(other) << error.toStdString();
    corvantic::companion::Pending_client_credential staged;
    staged.credential = *other;
    // One hour ahead, so the staged credential cannot expire during the test.
    staged.expires_at_ms = QDateTime::currentMSecsSinceEpoch() + 3'600'000;
    // The first credential is removed by its id before the other is staged. Both steps go directly
    // to storage, so the running reconciliation is not told about the replacement.
    ASSERT_TRUE(corvantic::companion::clear_pending_client_credential_if_matches(
        desktop.credential.credential_id, desktop.client_id, desktop.storage_root, &error, {},
        false))
        << error.toStdString();
    ASSERT_TRUE(corvantic::companion::stage_pending_client_credential(
        staged, desktop.client_id, desktop.storage_root, &error))
        << error.toStdString();
    // The next connection would be welcomed.
    peer->welcome_script.fault = corvantic::companion::test::Desktop_welcome_fault::none;
    // Ends the unanswered connection so that the transport has to go on from storage that now
    // holds another credential. The fault is lifted beforehand, so a rejection cannot be blamed on
    // a desktop that stays silent.
    first->close(u"server_shutdown"_s);

    // Only a rejection or a confirmation ends the wait. Other results, such as a deferral after
    // the closed connection, may come first, which is why the checks below search the list instead
    // of comparing it whole.
    auto const final_answer = [&] {
        return std::any_of(answers.cbegin(), answers.cend(), [](auto const& answer) {
            return answer.second == Result::rejected || answer.second == Result::confirmed;
        });
    };
    ASSERT_TRUE(run_until(final_answer));
    EXPECT_TRUE(answers.contains(std::pair<quint64, Result> { 9, Result::rejected }));
    EXPECT_FALSE(answers.contains(std::pair<quint64, Result> { 9, Result::confirmed }));
    std::optional<corvantic::companion::Stored_client_credentials> const stored =
        corvantic::companion::read_stored_client_credentials(
            desktop.client_id, desktop.storage_root);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->pending);
    // Rejecting the first attempt must leave the other attempt's pending credential in place.
    EXPECT_EQ(stored->pending->credential.credential_id, other->credential_id);
}

TEST_F(Transport_pairings, an_observation_job_is_dropped_once_the_desktop_changed)
{
    // Desktops 1 and 3 get no pending pairing and are the ones selected in turn; 2 and 4 carry the
    // pending ones. Desktop 4 is seeded without a name to exercise the fallback to its host.
    seed(1, u"Desktop A"_s);
    Seeded_desktop const named = seed(2, u"Desktop B"_s);
    seed(3, u"Desktop C"_s);
    Seeded_desktop const unnamed = seed(4);
    // Paired again from a new code: each keeps its confirmed credential beside a pending one.
    QStringList pending_ids;
    for (Seeded_desktop const* desktop : { &named, &unnamed }) {
        corvantic::companion::Pending_client_credential pending { desktop->credential,
            QDateTime::currentMSecsSinceEpoch() + 86'400'000, false };
        // The list's size before the append makes the ids distinct: 10 for desktop 2 and 11 for
        // desktop 4. Everything else is copied from the confirmed credential.
        pending.credential.credential_id = seeded_credential_id(10 + pending_ids.size());
        pending_ids.append(pending.credential.credential_id);
        QString error;
        ASSERT_TRUE(corvantic::companion::stage_pending_client_credential(
            pending, desktop->client_id, desktop->storage_root, &error))
            << error.toStdString();
    }

    auto const transport = make_transport();
    transport->apply_application_state(Qt::ApplicationInactive);
    ASSERT_TRUE(transport->select_paired_desktop(desktop_id(1)));
    // Created after the selection, so the lines counted below do not include what that selection
    // itself logged.
    Transport_log log(*transport);
    // Each published observation result adds one line of this kind, which lets the test count
    // results without seeing the jobs.
    auto const published = [&] { return log.matching(u"choices"_s).size(); };
    auto const job_done = [&] { return !Access::pairing_observation_in_flight(*transport); };

    // A repeat asked for while a job of the same desktop runs starts when it completes.
    {
        Pool_gate gate;
        transport->refresh_pairing_observations();
        EXPECT_TRUE(Access::pairing_observation_in_flight(*transport));
        transport->refresh_pairing_observations();
        // Taken while the gate is shut, when neither the running job nor the repeat can have
        // published. From a count of 0 the test waits for 2: one for the job and one for the
        // repeat.
        qsizetype const before = published();
        gate.open();
        ASSERT_TRUE(run_until([&] { return published() == before + 2 && job_done(); }));
    }
    // The other desktops' pairings in list order, by the list's name or else the host the
    // desktop was reached at.
    QVariantList const entries = transport->pending_pairings();
    ASSERT_EQ(entries.size(), 2);
    // In the same order as pending_ids, so one index checks both the name and the credential of an
    // entry.
    QString const names[] { u"Desktop B"_s, unnamed.credential.endpoint.host() };
    for (qsizetype i = 0; i < entries.size(); ++i) {
        QVariantMap const other = entries.at(i).toMap();
        EXPECT_EQ(other.value(u"desktop_name"_s).toString(), names[i]);
        EXPECT_EQ(other.value(u"carrier"_s), u"local"_s);
        EXPECT_TRUE(other.value(u"available"_s).toBool());
        EXPECT_EQ(other.value(u"observation"_s).toMap().value(u"pending_credential_id"_s),
            pending_ids.at(i));
    }
    // An absent name also reads as an empty string, so an empty host would let the comparison
    // above pass without proving the fallback.
    ASSERT_FALSE(names[1].isEmpty());

    // Its result, and the repeat asked for before the change, are dropped.
    {
        Pool_gate gate;
        transport->refresh_pairing_observations();
        transport->refresh_pairing_observations();
        // Changes the desktop while one job is held and a repeat is waiting, which makes both of
        // them belong to a selection that no longer applies.
        ASSERT_TRUE(transport->select_paired_desktop(desktop_id(3)));
        // Copied after the selection, because selecting may log choices of its own; from here on
        // any added line would come from a stale result.
        QStringList const choices = log.matching(u"choices"_s);
        gate.open();
        ASSERT_TRUE(run_until(job_done));
        QCoreApplication::processEvents();
        EXPECT_EQ(log.matching(u"choices"_s), choices);
        // Checked again after the events were delivered: had the repeat survived the change, it
        // would have started a new job by now.
        EXPECT_FALSE(Access::pairing_observation_in_flight(*transport));
    }
    EXPECT_EQ(transport->selected_desktop_id(), desktop_id(3));
    // Dropping the stale result does not lose the pairings: desktops 2 and 4 are both still listed
    // for the newly selected desktop 3.
    EXPECT_EQ(transport->pending_pairings().size(), 2);
}

TEST_F(Transport_pairings, resuming_another_desktops_pending_pairing_connects_with_it)
{
    struct Case {
        char const* name;
        bool desktop_answers;
        bool stays; // else it returns to the desktop selected before
    };
    Case const cases[] {
        { "the desktop confirms it", true, true },
        { "the desktop never answers", false, false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_phone();
        // Set in both cases, since the peer is shared and would otherwise keep the fault of the
        // case before.
        peer->welcome_script.fault = c.desktop_answers
            ? corvantic::companion::test::Desktop_welcome_fault::none
            : corvantic::companion::test::Desktop_welcome_fault::silence;
        seed(1, u"Desktop A"_s);
        Seeded_desktop const staged = pair_pending();
        Corvantic_mobile_transport_settings fast = settings();
        // The silent case has to fail several times before the transport gives up, so it uses 200
        // ms and short reconnect delays. The answering case gets 30 seconds, so a slow machine
        // does not turn a good welcome into a timeout.
        fast.handshake_timeout_ms = c.desktop_answers ? 30'000 : 200;
        fast.reconnect_initial_delay_ms = 100;
        fast.reconnect_maximum_delay_ms = 300;
        fast.locator_episode_maximum_rounds = 0;
        auto const transport = make_transport(fast);
        Transport_log log(*transport);
        QList<quint64> answered;
        // Records every answer whatever its result, since the test expects none at all.
        QObject::connect(transport.get(),
            &Corvantic_mobile_transport_source::pending_credential_reconciled, transport.get(),
            [&](quint64 id, Result) { answered.append(id); });
        transport->apply_application_state(Qt::ApplicationInactive);
        ASSERT_TRUE(transport->select_paired_desktop(desktop_id(1)));
        // The resume call needs an observation id, so the pairing of the desktop that is not
        // selected has to be observed and listed first.
        transport->refresh_pairing_observations();
        ASSERT_TRUE(run_until([&] { return !Access::pairing_observation_in_flight(*transport); }));
        QVariantList const entries = transport->pending_pairings();
        ASSERT_EQ(entries.size(), 1);
        QString const id = observation_id(entries.first());
        // Made active only once the id is known and before resuming, so that the resumed pairing
        // is able to connect.
        transport->apply_application_state(Qt::ApplicationActive);

        qsizetype const hellos = peer->connections().size();
        ASSERT_TRUE(transport->resume_pending_pairing(id));
        // The selection moves as soon as the resume is accepted, before the desktop has answered
        // anything.
        EXPECT_EQ(transport->selected_desktop_id(), staged.installation_id);
        corvantic::companion::test::Desktop_peer_connection const* const connection =
            peer->wait_for_connection(hellos + 1);
        ASSERT_TRUE(connection);
        // Shows that the pending credential itself is presented to the desktop, and not one
        // belonging to the desktop selected before.
        EXPECT_EQ(connection->hello()->hello.credential_id, staged.credential.credential_id);
        if (c.stays) {
            ASSERT_TRUE(run_until([&] {
                return Access::phase(*transport) == Transport_phase::established;
            })) << log.lines.join(u'\n').toStdString();
            std::optional<corvantic::companion::Stored_client_credentials> const stored =
                corvantic::companion::read_stored_client_credentials(
                    staged.client_id, staged.storage_root);
            // The welcome turned the pending credential into the active one: the same id that was
            // staged is now stored as active.
            ASSERT_TRUE(stored && stored->active);
            EXPECT_EQ(stored->active->credential_id, staged.credential.credential_id);
            EXPECT_EQ(transport->selected_desktop_id(), staged.installation_id);
        } else {
            ASSERT_TRUE(run_until([&] {
                return log.notices.contains(
                    u"Desktop connection stopped after repeated failures."_s);
            })) << log.lines.join(u'\n').toStdString();
            // Awaited separately from the notice, because the return to desktop 1 may follow it
            // rather than come with it.
            ASSERT_TRUE(
                run_until([&] { return transport->selected_desktop_id() == desktop_id(1); }));
        }
        // A pairing the transport resumed itself is answered to nobody.
        QCoreApplication::processEvents();
        EXPECT_TRUE(answered.isEmpty());
    }
}

} // namespace
} // namespace corvantic_mobile::testing
