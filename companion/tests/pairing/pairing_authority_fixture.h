/*
 * Runs a real pairing authority for a test, from opening a window to a committed credential, and
 * gives direct access to the files it leaves behind. SetUp installs the record protection before
 * the authority is first loaded, and TearDown takes the two away in the reverse order. The helpers
 * build on each other: pair() opens a window, fills in a request, prepares a credential and uses
 * it once, while a test of a single step calls that step's helper itself. Time stands still until
 * a test changes the clock field.
 */
#pragma once

// A pairing authority over a temporary storage root, its files sealed by the host protection,
// with a clock the test moves.
#include "companion/pairing/companion_pairing_authority.h"
#include "companion/pairing/pairing_authority_documents.h"
#include "companion/pairing/pairing_authority_rules.h"
#include "companion/pairing/pairing_document.h"
#include "companion/storage/companion_protected_file.h"
#include "companion/storage/keyless_record_protection.h"
#include "companion/tests/pairing/pairing_authority_samples.h"
#include "platform/host/host_record_protection.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>

namespace corvantic::companion {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Pairing_error and not in the test namespace below.
inline void PrintTo(Pairing_error const& error, std::ostream* out)
{
    *out << pairing_error_code_name(error.code).toStdString() << " at "
         << pairing_error_stage_name(error.stage).toStdString() << ": \""
         << error.message.toStdString() << '"';
}

} // namespace corvantic::companion

namespace corvantic::companion::test {

using namespace Qt::StringLiterals;

// A device's signing key.
inline Paired_device_identity device_key(
    int n, Paired_device_carrier carrier = Paired_device_carrier::local)
{
    return { authority_samples::bytes_of(32, n * 7 + 1), carrier };
}

inline Pairing_error error_of(
    Pairing_error_code code, QString const& message, Pairing_error_stage stage = {})
{
    return { code, message, stage };
}

// What a pairing left the phone with.
struct Issued_credential {
    QString credential_id;
    QString credential;
};

class Pairing_authority_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temporary.isValid());
        install_keyless_record_protection(
            std::make_shared<host::Host_record_protection>(m_temporary.filePath(u"protection"_s)));
        reload();
        // A fatal assertion inside reload() returns from reload() only, so SetUp checks again
        // before a test can dereference an empty authority.
        ASSERT_TRUE(m_authority);
    }
    void TearDown() override
    {
        m_authority.reset();
        install_keyless_record_protection(nullptr);
    }

    [[nodiscard]] QString root() const { return m_temporary.filePath(u"desktop"_s); }
    [[nodiscard]] std::optional<Companion_pairing_authority> load(Pairing_error* error = nullptr)
    {
        // The clock captures this fixture and reads its time at each call, so the returned
        // authority must not outlive the fixture. The caller's error pointer is passed on as it
        // is, null included.
        return Companion_pairing_authority::load(
            authority_samples::installation_id, root(), [this] { return now; }, error);
    }
    // Drops the authority and loads it again from its files.
    void reload()
    {
        // The old authority has to go first, as it holds a lock on the same storage root.
        m_authority.reset();
        Pairing_error error;
        m_authority = load(&error);
        ASSERT_TRUE(m_authority) << error.message.toStdString();
        // The callback is set on one authority object, so it is set again after each load; the
        // count carries on across reloads.
        m_authority->set_pairing_demand_changed_callback([this] { ++demand_changes; });
    }
    [[nodiscard]] Companion_pairing_authority& authority() { return *m_authority; }
    // Lets go of the authority, and of its lock.
    void drop_authority() { m_authority.reset(); }

    // Opens a window and gives its secret.
    [[nodiscard]] QString open_window(QSet<QString> const& scope = authority_samples::local_scope(),
        Pending_pairing_policy policy = Pending_pairing_policy::keep_pending)
    {
        Pairing_error error;
        std::optional<Pairing_window_grant> const grant =
            authority().begin_pairing_window(scope, &error, policy);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value; a refused window gives an empty secret.
        EXPECT_TRUE(grant) << error.message.toStdString();
        return grant ? grant->pairing_secret : QString();
    }

    [[nodiscard]] static Pairing_request request(QString const& secret,
        std::optional<Paired_device_identity> identity = device_key(1),
        QSet<QString> const& scope = authority_samples::local_scope(),
        QString const& source = u"192.0.2.1"_s)
    {
        Pairing_request request;
        request.installation_id = authority_samples::installation_id;
        request.source_address = source;
        request.pairing_secret = secret;
        request.device_label = u"Pixel of Ada"_s;
        request.capability_scope = scope;
        // The version follows from the scope, so that the two agree: 1 when the relay is asked
        // for, as with relay_scope(), and 0 for local_scope().
        request.optional_relay_version = requests_optional_relay(scope) ? 1 : 0;
        request.device_identity = std::move(identity);
        return request;
    }

    [[nodiscard]] std::optional<Prepared_device_credential> prepare(
        Pairing_request const& pairing_request, Pairing_error* error = nullptr)
    {
        Pairing_error ignored;
        return authority().prepare_device_credential(pairing_request, error ? error : &ignored);
    }

    // Opens a window, prepares a credential for the request and commits it by its first use.
    [[nodiscard]] Issued_credential pair(
        std::optional<Paired_device_identity> identity = device_key(1),
        QSet<QString> const& scope = authority_samples::local_scope(),
        QString const& predecessor = {})
    {
        Pairing_request pairing_request = request(open_window(scope), std::move(identity), scope);
        pairing_request.predecessor_credential_id = predecessor;
        Pairing_error error;
        std::optional<Prepared_device_credential> const prepared = prepare(pairing_request, &error);
        EXPECT_TRUE(prepared) << error.message.toStdString();
        if (!prepared)
            return {};
        // A relay credential has its activation completed before its first use.
        if (requests_optional_relay(scope)) {
            EXPECT_TRUE(
                authority().complete_relay_credential_activation(prepared->device.credential_id));
        }
        Credential_authentication const committed = authority().authenticate_or_commit_pending(
            prepared->device.credential_id, prepared->credential);
        EXPECT_TRUE(committed.committed) << committed.error.message.toStdString();
        // Reached even when the activation or the commit failed; the test is then marked as
        // failed, yet goes on with these values.
        return { prepared->device.credential_id, prepared->credential };
    }

    [[nodiscard]] QString file_path(Companion_protected_file file, QString const& id = {}) const
    {
        return companion_protected_file_path(file, root(), id);
    }
    [[nodiscard]] QByteArray file_bytes(Companion_protected_file file, QString const& id = {}) const
    {
        QFile f(file_path(file, id));
        // A file that cannot be opened reads as empty, so an empty result does not tell a missing
        // file from an empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    [[nodiscard]] QByteArray state_file() const
    {
        return file_bytes(Companion_protected_file::pairing_authority);
    }
    // Seals a document as the authority would.
    void seal(Companion_protected_file file, QByteArray const& plaintext, QByteArray const& entropy,
        QString const& id = {})
    {
        QString error;
        // A failure here ends only seal(), and the calling test runs on unless it checks for a
        // fatal failure.
        ASSERT_TRUE(write_companion_protected_secret_atomically(
            file, plaintext, entropy, root(), &error, id))
            << error.toStdString();
    }
    // Every byte under the storage root, to look for what must never be there in clear.
    [[nodiscard]] QByteArray everything_on_disk() const
    {
        // The files are joined with nothing between them, and one that cannot be opened is left
        // out. The path given to the host protection lies beside root(), not under it, so it is
        // not searched.
        QByteArray all;
        QDirIterator it(
            root(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly))
                all += f.readAll();
        }
        return all;
    }

    std::int64_t now = authority_samples::start_ms;
    int demand_changes = 0;

private:
    QTemporaryDir m_temporary;
    std::optional<Companion_pairing_authority> m_authority;
};

} // namespace corvantic::companion::test
