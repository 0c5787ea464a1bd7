// A phone storage seeded with a credential the scripted desktop peer issued, read back and
// presented to the peer.
#include "companion/pairing/stored_client_credential.h"
#include "companion/protocol/message_decoding.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "companion/tests/pairing/pairing_phone_side.h"
#include "companion/tests/storage/storage_test_support.h"
#include "mobile/src/tests/support/phone_storage_seed.h"

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
namespace companion = corvantic::companion;

// Checks that a credential the desktop issued survives being written into a phone's storage and
// can still be used to log in. The scripted peer issues it, the seeding helper writes it below the
// fixture's root, the stored-credential reader loads it back, and a phone socket says hello with
// the loaded ids and secret. A last step seeds with a foreign installation id and expects a
// refusal. Teardown runs the pending deferred deletions before the base fixture's own teardown.
class Desktop_peer_seed : public corvantic::testing::Storage_test {
protected:
    void TearDown() override
    {
        companion::testing::delete_deferred_objects();
        Storage_test::TearDown();
    }
};

TEST_F(Desktop_peer_seed, stores_the_issued_credential_as_the_active_one_the_peer_welcomes)
{
    companion::test::Desktop_peer peer({ temporary_path(u"desktop"_s), {}, false });
    ASSERT_TRUE(peer.ready()) << peer.error().toStdString();
    QString error;
    std::optional<companion::Stored_client_credential> const issued =
        peer.issue_credential({ u"sessions.read"_s, u"repositories.read"_s }, {}, &error);
    ASSERT_TRUE(issued) << error.toStdString();

    // Both values must come from the same peer, because seeding compares the installation id with
    // the one inside the credential.
    Seeded_desktop_options options;
    options.installation_id = peer.installation_id();
    options.credential = issued;
    std::optional<Seeded_desktop> const seeded = seed_paired_desktop(root(), options, &error);
    ASSERT_TRUE(seeded) << error.toStdString();
    std::optional<companion::Stored_client_credentials> const stored =
        companion::read_stored_client_credentials(seeded->client_id, seeded->storage_root, &error);
    // The reader's result and its active entry are both optional, so this check has to stop the
    // test before the reference below is taken.
    ASSERT_TRUE(stored && stored->active) << error.toStdString();
    EXPECT_FALSE(stored->pending);
    companion::Stored_client_credential const& active = *stored->active;
    EXPECT_EQ(active.credential_id, issued->credential_id);
    EXPECT_EQ(active.credential, issued->credential);
    EXPECT_EQ(active.capability_scope, issued->capability_scope);
    EXPECT_EQ(active.endpoint, peer.endpoint());
    EXPECT_EQ(active.leaf_certificate_sha256, peer.target().certificate_sha256);

    // The socket dials the endpoint read from storage rather than the peer's own, so the stored
    // address is exercised too.
    companion::test::Phone_socket phone(peer.target(active.endpoint), false);
    ASSERT_TRUE(phone.connect_and_send(companion::test::hello_bytes(
        active.installation_id, active.credential_id, active.credential)));
    ASSERT_TRUE(phone.wait_for_text());
    // Taking the first message relies on the wait above having succeeded; on an empty list it
    // would be invalid.
    companion::Decode_result const welcome =
        companion::decode_message(phone.messages.first(), companion::Message_size_class::large);
    ASSERT_TRUE(welcome.message);
    EXPECT_EQ(companion::message_kind(*welcome.message), companion::Message_kind::welcome);
    companion::test::Desktop_peer_connection const* const connection = peer.wait_for_connection(1);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->authenticated());
    EXPECT_FALSE(connection->hello()->authentication.committed) << "it was active already";

    // The credential is still set in the options, so only the installation id no longer fits.
    options.installation_id = companion::test::desktop_peer_identity(1, 97);
    EXPECT_FALSE(seed_paired_desktop(root(), options, &error));
    EXPECT_EQ(error, u"the given credential belongs to another installation"_s);
}

} // namespace
} // namespace corvantic_mobile::testing
