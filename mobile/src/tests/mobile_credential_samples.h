/*
 * Builds client credentials and stores them in a desktop's storage root through the companion's
 * own functions, so that tests start from what a pairing leaves behind. plain_credential and
 * joint_credential make the values; stage stores one as pending, promote turns a pending one into
 * the active one, activate stores an active one directly, and spoil_credentials leaves a record
 * without usable content. The four that write take the client id from client_of, so the records of
 * one root belong to one client.
 */
#pragma once

// Credentials as a pairing leaves them in a desktop's storage root, for the mobile tests.
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/detail/stored_client_credential_records.h"
#include "companion/pairing/relay_pairing_records.h"
#include "companion/storage/companion_protected_file.h"
#include "companion/storage/profile_identifier.h"
#include "companion/tests/pairing/relay_pairing_samples.h"

#include <QString>
#include <QUrl>

#include <gtest/gtest.h>

namespace corvantic_mobile::samples {

using namespace Qt::StringLiterals;
using corvantic::companion::Client_capability_store_disposition;
using corvantic::companion::Pending_client_credential;
using corvantic::companion::Stored_client_credential;
using corvantic::companion::relay_samples::base64url;
using corvantic::companion::relay_samples::bytes_of;
using corvantic::companion::relay_samples::identity;

// A credential for the local network only.
inline Stored_client_credential plain_credential(QString const& installation_id, int n)
{
    // The id and the secret both follow from `n`: 2 gives identity(1'002) and bytes_of(32, 52).
    // Pass different numbers when one desktop needs two distinct credentials.
    Stored_client_credential value;
    value.credential_id = identity(1'000 + n);
    value.credential = base64url(bytes_of(32, 50 + n));
    value.capability_scope = { u"sessions.read"_s, u"terminals.write"_s };
    value.endpoint = QUrl(u"wss://10.0.0.2:47000/companion"_s);
    value.installation_id = installation_id;
    value.leaf_certificate_sha256 = bytes_of(32, 9);
    return value;
}

// A joint credential whose relay capability decodes; without an endpoint the desktop is
// reachable through the relay only.
inline Stored_client_credential joint_credential(
    QString const& installation_id, int n, bool with_endpoint)
{
    Stored_client_credential value = corvantic::companion::relay_samples::credential();
    value.credential_id = identity(1'000 + n);
    value.credential = base64url(bytes_of(32, 50 + n));
    value.installation_id = installation_id;
    if (with_endpoint)
        value.endpoint = QUrl(u"wss://10.0.0.2:47000/companion"_s);
    corvantic::companion::Relay_pairing_capability capability =
        corvantic::companion::relay_samples::capability();
    // The capability has to name this desktop and this credential before it is encoded below,
    // since the credential carries only the encoded form and later changes to `capability` would
    // not reach it.
    capability.binding.desktop_installation_id = installation_id;
    capability.credential_id = value.credential_id;
    value.locator = corvantic::companion::Locator_capability { 1, 47'002 };
    value.optional_relay = encode_optional_relay_capability(capability);
    return value;
}

// Decides by scope alone, so a plain credential, whose scope lacks this entry, counts as not
// joint.
inline bool is_joint(Stored_client_credential const& credential)
{
    return credential.capability_scope.contains(u"pairing.optional_relay"_s);
}

// The client id the phone uses for `root`.
inline QString client_of(QString const& root)
{
    // On failure the test is marked as failed but goes on with an empty id.
    QString error;
    std::optional<QString> const client =
        corvantic::companion::load_or_create_companion_client_id(root, &error);
    EXPECT_TRUE(client) << error.toStdString();
    return client.value_or(QString());
}

// ASSERT_TRUE leaves only this helper, so after a failure the calling test still runs on. The same
// holds for the other helpers here that return nothing.
inline void stage(Stored_client_credential const& credential, QString const& root)
{
    QString error;
    ASSERT_TRUE(corvantic::companion::stage_pending_client_credential(
        Pending_client_credential { credential, 4'000'000'000'000, false }, client_of(root), root,
        &error))
        << error.toStdString();
}

// Needs a credential staged earlier in the same root: only its id is handed over, so the content
// comes from the pending record. The scope picks the disposition, and the last callback accepts
// whatever it is given.
inline void promote(Stored_client_credential const& credential, QString const& root)
{
    QString error;
    ASSERT_TRUE(corvantic::companion::promote_pending_client_credential(credential.credential_id,
        is_joint(credential) ? Client_capability_store_disposition::joint_persisted
                             : Client_capability_store_disposition::no_locator_requested,
        client_of(root), root, &error, nullptr,
        [](Stored_client_credential const&) { return true; }))
        << error.toStdString();
}

// Writes the active credential in one step, with no pending record before it.
inline void activate(Stored_client_credential const& credential, QString const& root)
{
    QString error;
    ASSERT_TRUE(corvantic::companion::write_stored_client_credential(
        credential, client_of(root), root, &error))
        << error.toStdString();
}

// A credential record that opens but does not read.
inline void spoil_credentials(QString const& root)
{
    using corvantic::companion::Companion_protected_file;
    // The directory is made first so that the write has somewhere to go. The associated data
    // belongs to this root's client, so opening succeeds and a reader fails on the content, which
    // has neither an active nor a pending credential.
    QString error;
    ASSERT_TRUE(corvantic::companion::ensure_companion_protected_file_directory(
        Companion_protected_file::paired_client_credential, root, &error));
    ASSERT_TRUE(corvantic::companion::write_companion_protected_secret_atomically(
        Companion_protected_file::paired_client_credential,
        R"({"active":null,"pending":null,"version":1})",
        corvantic::companion::detail::client_credential_associated_data(client_of(root)), root,
        &error))
        << error.toStdString();
}

} // namespace corvantic_mobile::samples
