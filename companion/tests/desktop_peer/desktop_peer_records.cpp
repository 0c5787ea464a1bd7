/*
 * Builds the JSON records and the sample state that the desktop peer tests publish, with ids,
 * names and counts derived from a small number. Where a complete sample exists elsewhere, a
 * function takes it and overwrites the members that must vary or link records together; the
 * repository record and the action target are written out here. Links hold because both sides call
 * the same id helper, so an account and its launcher agree when built from the same number.
 */
#include "companion/tests/desktop_peer/desktop_peer_records.h"

#include "companion/tests/protocol/session_record_sample.h"
#include "companion/tests/protocol/usage/usage_publication_sample.h"

namespace corvantic::companion::test {

using namespace Qt::StringLiterals;

namespace {

// Keeps the last decimal digit only, so 1 and 11 give the same account id, while launcher_id tells
// them apart.
char account_digit(int n)
{
    return static_cast<char>('0' + (n % 10));
}

QString launcher_id(int n)
{
    return u"launcher-%1"_s.arg(n);
}

} // namespace

// The last group is the kind in two decimal digits followed by the number in ten: number 5 of kind
// 7 ends in "070000000005". The widths are minimums, so a kind above 99 would make the group too
// long for an identity.
QString desktop_peer_identity(int n, int kind)
{
    return u"7a2b3c4d-5e6f-4a7b-8c9d-%1%2"_s.arg(kind, 2, 10, QChar(u'0'))
        .arg(n, 10, 10, QChar(u'0'));
}

QJsonObject desktop_session_record(int n)
{
    QJsonObject record = sample_session_record(desktop_peer_identity(n, 1));
    record.insert("title"_L1, u"Session %1"_s.arg(n));
    return record;
}

// Ending and removing exclude each other: "live" allows the first, another group the second.
// Resuming is allowed for "resumable" alone, whose session is closed too.
QJsonObject desktop_session_action_target(int n, QString const& group)
{
    QJsonObject session = desktop_session_record(n);
    bool const live = group == "live"_L1;
    if (!live)
        session.insert("lifecycle"_L1, u"closed"_s);
    QJsonObject target {
        { "target_key"_L1, desktop_peer_identity(n, 3) },
        { "session_id"_L1, session.value("session_id"_L1) },
        { "attention_priority"_L1, 1 },
        { "repository_id"_L1, session.value("repository_id"_L1).toString() },
        { "title"_L1, session.value("title"_L1) },
        { "session_group"_L1, group },
        { "target_kind"_L1, u"terminal"_s },
        { "session"_L1, session },
        { "end_enabled"_L1, live },
        { "end_reason"_L1, QString() },
        { "remove_enabled"_L1, !live },
        { "remove_reason"_L1, QString() },
        { "resume_enabled"_L1, group == "resumable"_L1 },
        { "resume_reason"_L1, QString() },
        { "close_history"_L1,
            QJsonObject { { "version"_L1, 1 }, { "remember_enabled"_L1, true },
                { "forget_enabled"_L1, true }, { "remember_reason"_L1, QString() },
                { "forget_reason"_L1, QString() } } },
    };
    return target;
}

QJsonObject desktop_repository_record(int n)
{
    QString const name = u"repository-%1"_s.arg(n);
    // The byte count below is taken from this path as UTF-8, so the two stay in step:
    // "~/src/repository-1" gives 18.
    QString const path = u"~/src/"_s + name;
    return QJsonObject {
        { "repository_id"_L1, desktop_peer_identity(n, 2) },
        { "worktree_family_id"_L1, QString() },
        { "canonical_worktree_name"_L1, QString() },
        { "is_canonical_worktree"_L1, false },
        { "name"_L1, name },
        { "repository_path_display"_L1, path },
        { "repository_path_complete"_L1, true },
        { "repository_path_utf8_bytes"_L1, path.toUtf8().size() },
        { "vcs_status"_L1, u"contains-changes"_s },
        { "changed_count"_L1, n },
        { "untracked_count"_L1, 1 },
        { "current_branch"_L1, u"main"_s },
        { "default_branch"_L1, u"main"_s },
        { "active_session_count"_L1, 0 },
    };
}

QString desktop_account_id(int n)
{
    return usage_sample::account_id(account_digit(n));
}

QJsonObject desktop_account_record(int n)
{
    return usage_sample::account(account_digit(n), launcher_id(n),
        usage_sample::unversioned_quota(launcher_id(n)), usage_sample::ready_usage(1'000));
}

QJsonObject desktop_launcher_record(int n)
{
    // The sample launcher is bound to the account by overwriting its account id.
    QJsonObject record = usage_sample::launcher(launcher_id(n));
    record.insert("account_id"_L1, desktop_account_id(n));
    return record;
}

Desktop_peer_state desktop_peer_sample_state(int sessions)
{
    // Both capability envelopes stay unset here. A count of zero or less gives no sessions, but
    // still two of each other record.
    Desktop_peer_state state;
    for (int n = 1; n <= sessions; ++n)
        state.sessions.append(desktop_session_record(n));
    for (int n = 1; n <= 2; ++n) {
        state.repositories.append(desktop_repository_record(n));
        state.accounts.append(desktop_account_record(n));
        state.launchers.append(desktop_launcher_record(n));
    }
    return state;
}

} // namespace corvantic::companion::test
