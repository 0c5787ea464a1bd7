// The mirror's queue of removal requests over a real removal file in a temporary folder: recorded
// offline, saved, handed off and saved again before it leaves, cancelled, reloaded, and carried
// across desktops.
#include "mobile/src/tests/mirror_action_samples.h"
#include "mobile/src/tests/mirror_fixture.h"
#include "mobile/src/tests/support/run_until.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using namespace action_samples;

// The authorization scope that the scripted source reports by default. One test later swaps it for
// 64 times "b" to act as a different connection.
QString const scope(64, u'a');
// Identity 901 plays the other desktop in the tests below, and epoch 301 this desktop after a
// restart.
QString const desktop = identity(900);
QString const epoch = identity(300);

// One action as the link received it, in the order of sending.
struct Sent {
    QString action;
    QStringList target_keys;
    QString request_id;
    QJsonArray file_records; // the file as it was when the action left
};

// Puts the fixture's mirror over a temporary folder and records what it sends. Saving and loading
// finish through the event loop, so tests wait with run_until or settle before they look at the
// file.
class Mirror_removals : public Mirror_fixture {
public:
    Mirror_removals()
    {
        // Scripted before open(), so that the mirror built there finds a desktop, a scope and an
        // epoch from the start. The mirror made by the base class had no folder and is replaced.
        m_source.script_result(u"selected_desktop_id"_s, desktop);
        m_source.script_result(u"authorization_scope"_s, scope);
        m_source.script_result(u"session_actions_epoch"_s, epoch);
        m_source.run_session_actions(
            [this](QString const& action, QStringList const& keys, QString const& request_id) {
                // The file is read inside the call, while the action is leaving. Read any later,
                // it could not prove that the hand-off was saved first.
                m_sent.append(Sent { action, keys, request_id, file_records() });
            });
        open();
    }

    // A mirror over the folder, once its saved removals are loaded.
    void open()
    {
        rebuild_mirror(m_root.path());
        // The end of loading does not mean success: the reason may be gone or be a different one.
        // Tests that depend on it check removal_requests_available.
        EXPECT_TRUE(run_until([this] {
            return !m_mirror->removal_requests_disabled_reason().startsWith(u"Loading"_s);
        }));
    }
    void publish_targets(QVariantList const& targets)
    {
        Q_EMIT m_source.session_action_targets_changed(targets);
    }
    // Announces the connection first and then a link that is ready and not busy, which is what a
    // queued removal waits for.
    void become_ready()
    {
        go_online();
        Q_EMIT m_source.session_actions_state_changed(true, false, QString());
    }
    QString file_path() const
    {
        return m_root.path() + u"/companion/session-removal/removal-requests.json"_s;
    }
    // Gives an empty array for an absent or unreadable file as well as for one without records, so
    // an empty result means only that nothing is recorded.
    QJsonArray file_records() const
    {
        QFile file(file_path());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object().value(u"records"_s).toArray();
    }
    // An empty map means that the mirror holds no removal for this session; the tests use that to
    // see that one is finished or cancelled.
    QVariantMap state(int n) const
    {
        return m_mirror->session_action_states().value(key(n)).toMap();
    }
    QString status(int n) const { return state(n).value(u"status"_s).toString(); }
    // Runs the event loop until the status is reached, for example from "saving" to "queued" once
    // the file has been written.
    [[nodiscard]] bool settle(int n, QString const& wanted)
    {
        return run_until([&] { return status(n) == wanted; });
    }
    // The pending removals are a list and not a map, so the entry is searched for by key. Without
    // a match the map is empty and its message compares unequal to any expected text.
    QVariantMap pending_entry(int n) const
    {
        for (QVariant const& entry : m_mirror->pending_removals()) {
            if (entry.toMap().value(u"target_key"_s) == key(n))
                return entry.toMap();
        }
        return {};
    }

    QTemporaryDir m_root;
    QList<Sent> m_sent;
};

TEST_F(Mirror_removals, an_offline_removal_is_saved_and_leaves_once_the_desktop_is_ready)
{
    auto const probe = bind(
        { u"pending_removals"_s, u"removal_requests_available"_s, u"session_action_targets"_s });
    // Recording needs only the loaded file, not a connection, so it is possible before the desktop
    // is reached.
    ASSERT_TRUE(probe->property("removal_requests_available").toBool());
    Q_EMIT source().connection_changed(Connection_state::offline, QString(), Connection_link {});
    publish_targets({ target(3, u"resumable"_s) });

    // Returns the id of the recorded intent, or an empty string if the request was refused.
    QString const intent = mirror().submit_session_action(u"remove"_s, { key(3) });
    ASSERT_FALSE(intent.isEmpty());
    // The call returns before the file is written. "saving" becomes "queued" only when the record
    // is on disk.
    EXPECT_EQ(status(3), u"saving"_s);
    ASSERT_TRUE(settle(3, u"queued"_s));
    QVariantList const entries = probe->property("pending_removals").toList();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(
        entries[0].toMap().value(u"message"_s), u"Removal will be checked after reconnecting."_s);
    EXPECT_TRUE(entries[0].toMap().value(u"queued"_s).toBool());
    EXPECT_TRUE(entries[0].toMap().value(u"cancel_enabled"_s).toBool());
    // The desktop still lists session 3 as before. The mirror lays its own removal over that
    // entry, turning remove off and cancelling on.
    QVariantMap const overlay = probe->property("session_action_targets").toList().at(0).toMap();
    EXPECT_TRUE(overlay.value(u"removal_pending"_s).toBool());
    EXPECT_FALSE(overlay.value(u"remove_enabled"_s).toBool());
    EXPECT_TRUE(overlay.value(u"revoke_removal_enabled"_s).toBool());
    ASSERT_EQ(file_records().size(), 1);
    EXPECT_EQ(file_records()[0].toObject().value(u"state"_s), u"queued"_s);
    // The file carries the id that the caller received, which ties the saved record to the
    // request.
    EXPECT_EQ(file_records()[0].toObject().value(u"intent_id"_s), intent);
    EXPECT_TRUE(m_sent.isEmpty());

    become_ready();
    ASSERT_TRUE(run_until([this] { return !m_sent.isEmpty(); }));
    ASSERT_EQ(m_sent.size(), 1);
    EXPECT_EQ(m_sent[0].action, u"remove"_s);
    EXPECT_EQ(m_sent[0].target_keys, QStringList({ key(3) }));
    // Saved as handed off before it left.
    ASSERT_EQ(m_sent[0].file_records.size(), 1);
    QJsonObject const handed_off = m_sent[0].file_records[0].toObject();
    EXPECT_EQ(handed_off.value(u"state"_s), u"handed_off"_s);
    // The request id is saved too, so a result that names it can be matched to this record.
    EXPECT_EQ(handed_off.value(u"request_id"_s), m_sent[0].request_id);
    // The sequence is stored as a string, and the first hand-off gets 1.
    EXPECT_EQ(handed_off.value(u"sequence"_s), u"1"_s);
    EXPECT_EQ(status(3), u"pending"_s);

    // A completed result does not end the removal yet. The record stays, now as "completed",
    // because the desktop's list may still show the session.
    Q_EMIT source().session_action_result_changed(
        m_sent[0].request_id, result(u"completed"_s, { outcome(3, u"completed"_s) }));
    EXPECT_EQ(pending_entry(3).value(u"message"_s),
        u"Removal completed. Waiting for updated Sessions."_s);
    ASSERT_TRUE(run_until([this] {
        return file_records().size() == 1
            && file_records()[0].toObject().value(u"state"_s) == u"completed"_s;
    }));
    // Once the desktop no longer lists the session, the removal is done with.
    publish_targets({});
    // Memory and file are both awaited, since the file is rewritten in its own time.
    ASSERT_TRUE(run_until([this] { return file_records().isEmpty() && state(3).isEmpty(); }));
    EXPECT_EQ(m_sent.size(), 1);
}

// An intent belongs to the call, while a request id belongs to one action for one session.
TEST_F(Mirror_removals, one_call_for_two_targets_shares_an_intent_and_sends_two_actions)
{
    publish_targets({ target(4, u"non_resumable"_s), target(3, u"non_resumable"_s) });
    QString const intent = mirror().submit_session_action(u"remove"_s, { key(4), key(3) });
    ASSERT_TRUE(settle(3, u"queued"_s));
    ASSERT_TRUE(settle(4, u"queued"_s));
    EXPECT_EQ(state(3).value(u"record"_s).toMap().value(u"intent_id"_s), intent);
    EXPECT_EQ(state(4).value(u"record"_s).toMap().value(u"intent_id"_s), intent);
    become_ready();
    ASSERT_TRUE(run_until([this] { return m_sent.size() == 1; }));
    // Session 3 goes first, although 4 comes first in both the list and the call.
    EXPECT_EQ(m_sent[0].target_keys, QStringList({ key(3) }));
    // The link holds further actions while one is pending.
    Q_EMIT source().session_actions_state_changed(true, true, QString());
    // The handler only records, so the test gives the answer itself. The result comes while the
    // link is still busy; freeing the link in the next statement lets session 4 go.
    Q_EMIT source().session_action_result_changed(
        m_sent[0].request_id, result(u"completed"_s, { outcome(3, u"completed"_s) }));
    Q_EMIT source().session_actions_state_changed(true, false, QString());
    ASSERT_TRUE(run_until([this] { return m_sent.size() == 2; }));
    EXPECT_EQ(m_sent[1].target_keys, QStringList({ key(4) }));
    EXPECT_NE(m_sent[0].request_id, m_sent[1].request_id);
}

TEST_F(Mirror_removals, revoking_while_preparing_cancels_the_hand_off)
{
    publish_targets({ target(3, u"resumable"_s) });
    mirror().submit_session_action(u"remove"_s, { key(3) });
    ASSERT_TRUE(settle(3, u"queued"_s));
    become_ready();
    // The status changes within the signal, but the hand-off still has to be saved. No event loop
    // runs before the cancellation below, so that one is in time.
    ASSERT_EQ(status(3), u"preparing"_s);
    // Taken now, because the state disappears with the cancellation while the result stays
    // available under this id.
    QString const request_id = state(3).value(u"request_id"_s).toString();
    EXPECT_FALSE(mirror().submit_session_action(u"revoke_removal"_s, { key(3) }).isEmpty());
    EXPECT_EQ(pending_entry(3).value(u"message"_s), u"Saving cancellation."_s);
    // "not_offered" tells the caller that the desktop did not receive the request, unlike a
    // removal whose result is unknown.
    ASSERT_TRUE(run_until([&] {
        return mirror().session_action_results().value(request_id).toMap().value(u"phase"_s)
            == u"not_offered"_s;
    }));
    EXPECT_EQ(mirror().session_action_results().value(request_id).toMap().value(u"message"_s),
        u"The removal request was cancelled before sending."_s);
    ASSERT_TRUE(run_until([this] { return state(3).isEmpty(); }));
    ASSERT_TRUE(run_until([this] { return file_records().isEmpty(); }));
    // Nothing left at any point, even though the link was ready throughout.
    EXPECT_TRUE(m_sent.isEmpty());
}

// The six requests are made without running the event loop in between, so later ones arrive while
// earlier ones are still being saved. None may be lost or be taken for a change by another
// companion.
TEST_F(Mirror_removals, quick_removals_are_all_saved)
{
    QVariantList targets;
    // Uses sessions 11 to 16.
    for (int n = 1; n <= 6; ++n)
        targets.append(target(10 + n, u"resumable"_s));
    publish_targets(targets);
    for (int n = 1; n <= 6; ++n)
        ASSERT_FALSE(mirror().submit_session_action(u"remove"_s, { key(10 + n) }).isEmpty());
    for (int n = 1; n <= 6; ++n)
        ASSERT_TRUE(settle(10 + n, u"queued"_s)) << n;
    EXPECT_TRUE(mirror().removal_requests_available());
    EXPECT_EQ(file_records().size(), 6);
}

TEST_F(Mirror_removals, a_failed_revocation_puts_the_state_back)
{
    publish_targets({ target(3, u"resumable"_s) });
    mirror().submit_session_action(u"remove"_s, { key(3) });
    ASSERT_TRUE(settle(3, u"queued"_s));
    // The whole state is kept, not just the status, so that the comparison below also covers the
    // record and the flags.
    QVariantMap const before = state(3);
    {
        QFile file(file_path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // A well-formed file without records, as another companion could have written it. The
        // store has to notice that the content differs from what it last saw, not that it is
        // malformed.
        file.write(R"({"records":[],"version":1})");
    }
    auto const probe = bind({ u"last_notice"_s, u"removal_requests_disabled_reason"_s });
    mirror().submit_session_action(u"revoke_removal"_s, { key(3) });
    // The cancellation cannot be saved over a file that someone else changed, and from then on the
    // mirror stops taking removal requests.
    ASSERT_TRUE(run_until([this] { return !mirror().removal_requests_available(); }));
    // The removal was shown as being cancelled while the save ran. As the save failed, it must
    // look exactly as it did before.
    ASSERT_TRUE(run_until([&] { return state(3) == before; }));
    EXPECT_EQ(probe->property("last_notice").toString(),
        u"Pending removal requests could not be saved. Saved removal requests changed in another companion."_s);
    EXPECT_EQ(probe->property("removal_requests_disabled_reason").toString(),
        u"Saved removal requests changed in another companion."_s);
    // Further requests are refused with an empty id, since they could not be recorded either.
    EXPECT_EQ(mirror().submit_session_action(u"remove"_s, { key(3) }), QString());
}

TEST_F(Mirror_removals, a_reloaded_hand_off_is_never_sent_again)
{
    publish_targets({ target(3, u"resumable"_s) });
    mirror().submit_session_action(u"remove"_s, { key(3) });
    ASSERT_TRUE(settle(3, u"queued"_s));
    // The link takes the hand-off and is gone before it answers.
    m_source.run_session_actions([](QString const&, QStringList const&, QString const&) { });
    become_ready();
    ASSERT_TRUE(run_until([this] { return status(3) == u"pending"_s; }));

    // The new mirror knows only what the file says: the removal was handed off and no answer was
    // saved. The desktop may or may not have acted on it, hence "indeterminate".
    open();
    publish_targets({ target(3, u"resumable"_s) });
    EXPECT_EQ(status(3), u"indeterminate"_s);
    EXPECT_EQ(pending_entry(3).value(u"message"_s),
        u"The removal result is unconfirmed. It will not be sent again."_s);
    EXPECT_FALSE(pending_entry(3).value(u"queued"_s).toBool());
    // Forgets the first sending, so that the check at the end sees only what the new mirror does.
    source().clear_calls();
    become_ready();
    QCoreApplication::processEvents();
    // Asks the source for its calls and not m_sent, because the handler that filled m_sent was
    // replaced above.
    EXPECT_TRUE(source().calls_of(u"submit_session_action"_s).isEmpty());
}

TEST_F(Mirror_removals, recording_cuts_long_titles_and_refuses_an_odd_target_alone)
{
    QVariantMap long_title = target(3, u"resumable"_s);
    // The emoji takes two UTF-16 units, so the title has 121. A cut at 120 would leave half of the
    // pair; the expected title drops it whole and keeps the 119 letters.
    long_title.insert(u"title"_s, QString(119, u'x') + QString::fromUtf16(u"\U0001F600"));
    QVariantMap odd = target(4, u"non_resumable"_s);
    // Only the session id is malformed. The target key stays valid, so the request does find its
    // target and is refused for its content.
    odd.insert(u"session_id"_s, u"not an identity"_s);
    publish_targets({ long_title, odd });
    ASSERT_FALSE(mirror().submit_session_action(u"remove"_s, { key(3) }).isEmpty());
    ASSERT_TRUE(settle(3, u"queued"_s));
    EXPECT_EQ(state(3).value(u"record"_s).toMap().value(u"title"_s), QString(119, u'x'));

    auto const probe = bind({ u"last_notice"_s });
    EXPECT_EQ(mirror().submit_session_action(u"remove"_s, { key(4) }), QString());
    EXPECT_EQ(probe->property("last_notice").toString(),
        u"The removal request does not identify an authorized recorded session."_s);
    // A refusal leaves no trace: no state for session 4, no extra record, and a queue that still
    // accepts requests.
    EXPECT_TRUE(state(4).isEmpty());
    EXPECT_TRUE(mirror().removal_requests_available());
    EXPECT_EQ(file_records().size(), 1);
}

TEST_F(Mirror_removals, removal_gates)
{
    // The two sessions are in different groups. A single call may take several targets, as shown
    // above with two non_resumable ones, but these do not fit together, and the call is refused as
    // a whole.
    publish_targets({ target(3, u"resumable"_s), target(4, u"non_resumable"_s) });
    auto const probe = bind({ u"last_notice"_s });
    EXPECT_EQ(mirror().submit_session_action(u"remove"_s, { key(3), key(4) }), QString());
    EXPECT_EQ(probe->property("last_notice").toString(), u"No remove for session 4."_s);
    EXPECT_EQ(mirror().submit_session_action(u"revoke_removal"_s, { key(3) }), QString());
    EXPECT_EQ(probe->property("last_notice").toString(), u"This session has no pending removal."_s);
    // This epoch is not an identity, so there is nothing valid to tie a request to. It is put back
    // once the refusal has been checked.
    source().script_result(u"session_actions_epoch"_s, u"restarted"_s);
    EXPECT_EQ(mirror().submit_session_action(u"remove"_s, { key(3) }), QString());
    EXPECT_EQ(probe->property("last_notice").toString(),
        u"Reconnect to an authorized desktop before recording a removal request."_s);
    source().script_result(u"session_actions_epoch"_s, epoch);

    mirror().submit_session_action(u"remove"_s, { key(3) });
    ASSERT_TRUE(settle(3, u"queued"_s));
    // The desktop restarted: the request is kept but never sent.
    source().script_result(u"session_actions_epoch"_s, identity(301));
    // No signal was emitted after the epoch changed; the message is worked out from the source's
    // present answers whenever the list is read.
    EXPECT_EQ(pending_entry(3).value(u"message"_s),
        u"The desktop restarted. This recorded request has not been sent; cancel it before choosing a current session."_s);
    become_ready();
    QCoreApplication::processEvents();
    // The link is ready, yet a request recorded under epoch 300 does not go to a desktop that now
    // reports 301.
    EXPECT_TRUE(m_sent.isEmpty());
    // The epoch still differs as well, so this also shows that the message about the scope takes
    // precedence.
    source().script_result(u"authorization_scope"_s, QString(64, u'b'));
    EXPECT_EQ(pending_entry(3).value(u"message"_s),
        u"Waiting for the original authorized connection. Cancel this request to stop waiting."_s);
    // Cancelling works even though neither scope nor epoch matches any more, so such a request can
    // still be got rid of.
    mirror().submit_session_action(u"revoke_removal"_s, { key(3) });
    ASSERT_TRUE(run_until([this] { return state(3).isEmpty(); }));
    EXPECT_TRUE(file_records().isEmpty());
}

TEST_F(Mirror_removals, the_budget_counts_every_desktop)
{
    QJsonArray records;
    // 8191 records leave room for exactly one more: the first request below makes 8192, and the
    // next is refused.
    for (int n = 0; n < 8191; ++n) {
        // All of them belong to desktop 901 while 900 is selected, so they are not shown but must
        // still be counted. Each needs its own target key, hence 20000 + n; the intent can be
        // shared.
        records.append(QJsonObject {
            { u"target_key"_s, identity(20'000 + n) },
            { u"desktop_id"_s, identity(901) },
            { u"session_id"_s, identity(200) },
            { u"desktop_epoch"_s, epoch },
            { u"intent_id"_s, identity(400) },
            { u"authorization_scope"_s, scope },
            { u"session_group"_s, u"resumable"_s },
            { u"target_kind"_s, u"remembered"_s },
            { u"title"_s, QString() },
            { u"state"_s, u"queued"_s },
        });
    }
    // No mirror may be working on the file while the test writes it.
    m_mirror.reset();
    // Nothing has been saved in this test yet, so the folder may not exist.
    QDir().mkpath(QFileInfo(file_path()).path());
    QFile file(file_path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject { { u"records"_s, records }, { u"version"_s, 1 } })
            .toJson(QJsonDocument::Compact));
    // Closing writes out what is still buffered, so that the mirror opened next reads the complete
    // file.
    file.close();
    open();
    // Also shows that the handwritten records are accepted as valid; otherwise the refusal below
    // could have another cause.
    ASSERT_TRUE(mirror().removal_requests_available())
        << mirror().removal_requests_disabled_reason().toStdString();
    publish_targets({ target(3, u"resumable"_s), target(4, u"resumable"_s) });
    ASSERT_FALSE(mirror().submit_session_action(u"remove"_s, { key(3) }).isEmpty());
    ASSERT_TRUE(settle(3, u"queued"_s));
    EXPECT_EQ(mirror().submit_session_action(u"remove"_s, { key(4) }), QString());
    EXPECT_EQ(mirror().last_notice(), u"Too many pending removal requests are retained."_s);
}

TEST_F(Mirror_removals, removals_follow_their_desktop)
{
    publish_targets({ target(3, u"resumable"_s) });
    mirror().submit_session_action(u"remove"_s, { key(3) });
    ASSERT_TRUE(settle(3, u"queued"_s));
    go_online();
    // The second argument marks the link as busy, which keeps the removal queued although the
    // desktop is online.
    Q_EMIT source().session_actions_state_changed(true, true, QString());
    source().script_result(u"submit_session_action"_s, identity(700));
    m_source.run_session_actions({});
    publish_targets({ target(3, u"resumable"_s), target(1, u"live"_s) });
    // The link is free and then busy again before the event loop runs, so the removal must still
    // be queued.
    Q_EMIT source().session_actions_state_changed(true, false, QString());
    // The desktop is busy with something else.
    Q_EMIT source().session_actions_state_changed(true, true, QString());
    ASSERT_EQ(status(3), u"queued"_s);

    // The script only changes the source's answer; the signal that follows makes the mirror act on
    // it.
    source().script_result(u"selected_desktop_id"_s, identity(901));
    Q_EMIT source().desktop_selection_changed();
    EXPECT_TRUE(mirror().session_action_states().isEmpty());
    EXPECT_TRUE(mirror().pending_removals().isEmpty());
    // The removal is hidden for the other desktop but stays in the file.
    ASSERT_EQ(file_records().size(), 1);

    source().script_result(u"selected_desktop_id"_s, desktop);
    // A change of the paired desktops has the same effect as a change of the selection: the
    // removals of the current desktop come back.
    Q_EMIT source().paired_desktops_changed();
    EXPECT_EQ(status(3), u"queued"_s);
    EXPECT_EQ(mirror().session_action_states().size(), 1);

    // Forgetting the desktop clears its removals from the file.
    mirror().forget_pending_removals(desktop);
    // Requests are held off while the file is being cleared, and the wait below ends when they are
    // accepted again.
    EXPECT_EQ(mirror().removal_requests_disabled_reason(), u"Clearing saved removal requests."_s);
    ASSERT_TRUE(run_until([this] { return mirror().removal_requests_available(); }));
    EXPECT_TRUE(file_records().isEmpty());
    EXPECT_TRUE(mirror().session_action_states().isEmpty());
}

// A companion killed at any moment, again and again, over one folder: each run loads what the last
// left, no removal leaves twice, and none that left is queued again.
TEST(Mirror_removal_kills, a_killed_companion_sends_no_removal_twice)
{
    // Shared by all rounds, so each helper starts from whatever the killed ones left behind.
    QTemporaryDir root;
    QString const directory = root.path() + u"/companion/session-removal"_s;
    // Collects the intents of all rounds, since a second sending would most likely come from a
    // later run that loaded the first one's record.
    QSet<QString> sent;
    int rounds_with_sends = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        QProcess helper;
        helper.setProgram(QStringLiteral(CORVANTIC_MIRROR_REMOVAL_HELPER));
        helper.setArguments({ root.path() });
        // The helper's error output goes to the test's own, so its standard output holds only the
        // lines that are parsed here.
        helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper.start();
        ASSERT_TRUE(helper.waitForStarted(60'000));
        // Also ends when the helper exits early, so a failed start shows up in the comparison
        // below and not as a timeout.
        ASSERT_TRUE(run_until(
            [&] { return helper.canReadLine() || helper.state() == QProcess::NotRunning; }));
        ASSERT_EQ(helper.readLine().trimmed(), QByteArray("ready"));
        // From 20 to 199 milliseconds, counted after "ready", so the kill can fall into any phase
        // of recording, saving or sending.
        QDeadlineTimer const moment(QRandomGenerator::global()->bounded(20, 200));
        ASSERT_TRUE(run_until([&] { return moment.hasExpired(); }));
        // Gives the helper no chance to finish a save or tidy up.
        helper.kill();
        ASSERT_TRUE(helper.waitForFinished(60'000));
        // Read after the process has ended, so everything it flushed before the kill is included.
        QList<QByteArray> const lines = helper.readAll().split('\n');
        bool sends = false;
        for (QByteArray const& line : lines) {
            if (!line.startsWith("sent "))
                continue;
            // Skips the five characters of "sent ".
            QString const intent = QString::fromUtf8(line.mid(5));
            EXPECT_FALSE(sent.contains(intent)) << "sent twice: " << intent.toStdString();
            sent.insert(intent);
            sends = true;
        }
        rounds_with_sends += sends ? 1 : 0;

        // Loads the file through the same store as the mirror, and only once the helper is gone. A
        // kill must not leave a file that the store rejects.
        Corvantic_mobile_removal_store store(root.path(), nullptr);
        QFuture<Mobile_removal_store_result> const load = store.load();
        ASSERT_TRUE(run_until([&] { return load.isFinished(); }));
        Mobile_removal_store_result const loaded = load.result();
        ASSERT_TRUE(loaded.ok) << loaded.error.toStdString();
        for (QVariant const& value : loaded.records) {
            QVariantMap const record = value.toMap();
            // A removal that left may be gone from the file or be there in a later state. "queued"
            // would let the next run send it again.
            if (sent.contains(record.value(u"intent_id"_s).toString())) {
                EXPECT_NE(record.value(u"state"_s), u"queued"_s);
            }
        }
        // A writer killed just before its rename leaves its temporary; a later writer removes it.
        for (QString const& name : QDir(directory).entryList(QDir::Files | QDir::Hidden)) {
            // "removal-requests.json." has 22 characters, so a temporary is that prefix with six
            // more. The lock file begins the same way and is ruled out by name.
            bool const temporary = name.startsWith(u"removal-requests.json."_s) && name.size() == 28
                && name != u"removal-requests.json.lock"_s;
            EXPECT_TRUE(name == u"removal-requests.json"_s
                || name == u"removal-requests.json.lock"_s || temporary)
                << name.toStdString();
        }
    }
    // A companion that goes on writing clears what the killed ones left.
    auto const leftovers = [&] {
        // Hidden files are listed too, so that no kind of leftover escapes the check.
        QStringList names = QDir(directory).entryList(QDir::Files | QDir::Hidden);
        names.removeAll(u"removal-requests.json"_s);
        names.removeAll(u"removal-requests.json.lock"_s);
        return names;
    };
    Corvantic_mobile_removal_store store(root.path(), nullptr);
    QFuture<Mobile_removal_store_result> job = store.load();
    // Each pass waits for the current job and then looks at the folder. If anything is left, the
    // records just read or written are saved again unchanged, since it is the writing that clears
    // temporaries.
    bool const cleared = run_until([&] {
        if (!job.isFinished())
            return false;
        EXPECT_TRUE(job.result().ok) << job.result().error.toStdString();
        if (leftovers().isEmpty())
            return true;
        // Started only after the previous job has finished, so two saves do not overlap.
        job = store.save(job.result().records);
        return false;
    });
    EXPECT_TRUE(cleared) << leftovers().join(u' ').toStdString();
    // If the loop above gave up, a save may still be running; it has to end before the store and
    // the folder go away.
    EXPECT_TRUE(run_until([&] { return job.isFinished(); }));
    // The kills are of a companion at work, not of one still starting.
    EXPECT_GT(rounds_with_sends, 0);
}

} // namespace
} // namespace corvantic_mobile::testing
