#pragma once

// The desktop's side of the state a scripted desktop peer publishes: session, repository,
// account and launcher records as a desktop writes them, and the collections of one snapshot.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace corvantic::companion::test {

// A canonical identity whose last group is `n`; `kind` tells identities of one number apart.
[[nodiscard]] QString desktop_peer_identity(int n, int kind = 0);

// A running session record with every required member, its id desktop_peer_identity(n, 1).
[[nodiscard]] QJsonObject desktop_session_record(int n);
// A repository on its own (no worktree family), its id desktop_peer_identity(n, 2), named
// "repository-<n>".
[[nodiscard]] QJsonObject desktop_repository_record(int n);
// An account of provider "anthropic" with fourteen days of usage and the representative launcher
// "launcher-<n>"; desktop_launcher_record(n) is that launcher, bound to the account.
[[nodiscard]] QJsonObject desktop_account_record(int n);
[[nodiscard]] QJsonObject desktop_launcher_record(int n);
// The account id of desktop_account_record(n).
[[nodiscard]] QString desktop_account_id(int n);

// A session-action target as a desktop publishes it, its key desktop_peer_identity(n, 3): session
// desktop_session_record(n), running for the group "live" and closed for the others, with every
// action enabled that the group allows.
[[nodiscard]] QJsonObject desktop_session_action_target(
    int n, QString const& group = QStringLiteral("live"));

// What one snapshot carries. An envelope left empty is written for the version the welcome
// selected (ready, no error); one that is set goes out as it is.
struct Desktop_peer_state {
    QJsonArray sessions;
    QJsonArray repositories;
    QJsonArray accounts;
    QJsonArray launchers;
    std::optional<QJsonValue> repositories_capability;
    std::optional<QJsonValue> usage_capability; // heads both accounts and launchers
};

// Sessions 1 to `sessions`, repositories 1 and 2, accounts 1 and 2 with their launchers.
[[nodiscard]] Desktop_peer_state desktop_peer_sample_state(int sessions = 3);

} // namespace corvantic::companion::test
