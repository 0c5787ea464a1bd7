#include "companion/channels/relay/relay_websocket.h"
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/relay_paired_device.h"
#include "companion/pairing/relay_pairing_flow.h"
#include "companion/tests/channels/network_namespace_scope.h"
#include "companion/tests/channels/relay_channel_test_support.h"
#include "companion/tests/pairing/pairing_client_test_support.h"
#include "companion/tests/pairing/pairing_test_desktop.h"
#include "companion/tests/pairing/relay_pairing_samples.h"
#include "companion/tests/storage/storage_test_support.h"

#include <QSignalSpy>
#include <QTimer>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;
using Code = Companion_pairing_client::Error_code;
using Stage = Companion_pairing_client::Failure_stage;
using testing::Pairing_client_record;
using testing::phone_client_id;
using testing::run_until;
using testing::wall_clock_ms;

// A valid assertion of `size` bytes: three dot-separated groups.
QByteArray assertion_of(qsizetype size)
{
    // The ending ".b.c" takes four bytes, so a size of 4'086 means 4'082 times 'a' before it. The
    // size has to be at least 5, or the first group is empty.
    return QByteArray(size - 4, 'a') + ".b.c";
}

Relay_rendezvous rendezvous_until(qint64 expires_at_ms, QByteArray const& assertion = "aa.bb.cc")
{
    // Leaves `usable_until_ms` at its default, with which a channel still opens, as the "usable"
    // case below shows. Cases about that limit set it themselves.
    Relay_rendezvous rendezvous;
    rendezvous.assertion = Pairing_secret_buffer(assertion);
    rendezvous.expires_at_ms = expires_at_ms;
    return rendezvous;
}

// A binding on this machine's loopback, on the relay's port.
Relay_pairing_binding loopback_binding()
{
    Relay_pairing_binding binding;
    binding.environment = Relay_environment { 2 };
    binding.label = u"relay binding for tests"_s;
    binding.route = testing::relay_test_route();
    // The path carries the same route bytes as `route`, in base64url without padding, and the two
    // have to agree. No port is given, so the wss default of 443 applies.
    binding.relay_url = QUrl(u"wss://127.0.0.1/relay/v1/routes/"_s
        + QString::fromLatin1(binding.route.toBase64(
            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    binding.desktop_installation_id = testing::desktop_installation_id;
    return binding;
}

TEST(Relay_phone_channel, is_opened_only_for_a_usable_binding_key_and_rendezvous)
{
    struct Case {
        char const* what;
        std::function<void(Relay_pairing_binding&, QByteArray&, Relay_rendezvous&)> spoil;
        bool opens;
    };
    // Read once for all cases: `now - 1` is already past when a channel is opened, while `now +
    // 60'000` leaves a minute for the whole loop.
    qint64 const now = wall_clock_ms();
    // Two pairs of cases mark limits. An assertion of 4'086 bytes passes and one of 4'087 does
    // not: with the ten characters of "KZR-Relay " in front, the longer of the accepted values
    // makes 4'096. The expiry and the usable time are separate limits, so a rendezvous with a
    // minute left before its expiry is still refused once its usable time is over.
    Case const cases[] = {
        { "usable", [](auto&, auto&, auto&) {}, true },
        { "assertion of 4086 bytes",
            [](auto&, auto&, Relay_rendezvous& r) {
                r.assertion = Pairing_secret_buffer(assertion_of(4'086));
            },
            true },
        { "assertion of 4087 bytes",
            [](auto&, auto&, Relay_rendezvous& r) {
                r.assertion = Pairing_secret_buffer(assertion_of(4'087));
            },
            false },
        { "assertion of two groups",
            [](auto&, auto&, Relay_rendezvous& r) { r.assertion = Pairing_secret_buffer("aa.bb"); },
            false },
        { "binding on another port",
            [](Relay_pairing_binding& b, auto&, auto&) { b.relay_url.setPort(8'443); }, false },
        { "binding for another route",
            [](Relay_pairing_binding& b, auto&, auto&) { b.route[0] = 'x'; }, false },
        { "pre-shared key of 31 bytes", [](auto&, QByteArray& key, auto&) { key.chop(1); }, false },
        { "expired rendezvous",
            [now](auto&, auto&, Relay_rendezvous& r) { r.expires_at_ms = now - 1; }, false },
        { "rendezvous no longer usable",
            [now](auto&, auto&, Relay_rendezvous& r) { r.usable_until_ms = now - 1; }, false },
        { "rendezvous usable a while longer",
            [now](auto&, auto&, Relay_rendezvous& r) { r.usable_until_ms = now + 60'000; }, true },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so what one case spoils does not reach the next and a refusal
        // has a single cause.
        Relay_pairing_binding binding = loopback_binding();
        QByteArray key = testing::relay_test_pre_shared_key();
        Relay_rendezvous rendezvous = rendezvous_until(now + 60'000);
        c.spoil(binding, key, rendezvous);
        std::unique_ptr<Relay_application_channel> channel =
            open_relay_phone_channel(binding, key, rendezvous);
        EXPECT_EQ(channel != nullptr, c.opens);
        if (channel)
            channel->abort();
    }
    // Deletions queued with deleteLater() need an event loop to run them, and this test runs none
    // itself, so they are carried out here.
    testing::delete_deferred_objects();
}

class Relay_pairing_flow_test : public corvantic::testing::Storage_test {
protected:
    void TearDown() override
    {
        // Queued objects go before the base class takes down its storage, so that none of them
        // outlives the directory it may still use.
        testing::delete_deferred_objects();
        Storage_test::TearDown();
    }

    static Relay_endpoints endpoints()
    {
        // The key is the environment that loopback_binding() names. The tests built on
        // relay_samples use environment 1 and bring their own map.
        return { { Relay_environment { 2 }, QUrl(u"https://relay-authority.test/v1"_s) } };
    }

    // A relay invitation to the loopback binding, as a desktop shows it and the phone decodes it.
    static Relay_invitation invitation(
        QByteArray const& assertion = testing::Relay_service_stand_in::route_token().toLatin1(),
        qint64 lifetime_ms = 120'000)
    {
        // One reading serves for encoding and decoding, so the time spent between the two cannot
        // make the invitation look expired.
        qint64 const now = wall_clock_ms();
        Relay_invitation value;
        value.binding = loopback_binding();
        value.pairing_secret =
            pairing_base64url(QByteArray::fromHex("00112233445566778899aabbccddeeff"));
        value.expires_at_ms = now + lifetime_ms;
        value.capability_scope = testing::phone_test_joint_scope();
        // The rendezvous lasts a minute at most and does not outlast the invitation: a lifetime of
        // 120'000 gives it 60'000, one of 3'000 gives it 3'000.
        value.rendezvous = rendezvous_until(now + std::min<qint64>(lifetime_ms, 60'000), assertion);
        value.pre_shared_key = Pairing_secret_buffer(testing::relay_test_pre_shared_key());
        // Passing through the encoded text gives the tests what a phone would hold after scanning,
        // including whatever the decoder checks or fills in.
        Pairing_secret_buffer const text = encode_relay_invitation(value);
        std::optional<Relay_invitation> decoded = decode_relay_invitation(text.view(), now);
        EXPECT_TRUE(decoded.has_value());
        // A fatal assertion cannot be used in a function that returns a value, so a failed
        // decoding is reported above and an empty invitation goes back to the test.
        return decoded ? std::move(*decoded) : Relay_invitation();
    }

    // A joint credential whose relay capability holds `relay_access`.
    static Stored_client_credential joint_credential(Pairing_secret_buffer relay_access)
    {
        // The access material is an opaque buffer here: callers pass either an encoded rendezvous
        // or encoded reconnect material, and the tests tell from the outcome how the two are
        // treated.
        Relay_pairing_capability capability = relay_samples::capability();
        capability.relay_access = std::move(relay_access);
        Stored_client_credential credential = relay_samples::credential();
        credential.locator = Locator_capability { 1, 47'002 };
        credential.optional_relay = encode_optional_relay_capability(capability);
        return credential;
    }
};

TEST_F(Relay_pairing_flow_test, a_start_is_refused_before_anything_is_opened)
{
    struct Case {
        char const* what;
        std::function<void(Relay_invitation&, Relay_endpoints&, QString&)> spoil;
        QString error;
    };
    // Each case spoils one argument of an otherwise startable pairing. All of them expect an empty
    // error text, so the refusal shows in the return value alone.
    Case const cases[] = {
        { "no authority for the environment",
            [](auto&, Relay_endpoints& map, auto&) { map.clear(); }, QString() },
        { "authority without encryption",
            [](auto&, Relay_endpoints& map, auto&) {
                map[Relay_environment { 2 }] = QUrl(u"http://relay-authority.test/v1"_s);
            },
            QString() },
        { "authority with a query",
            [](auto&, Relay_endpoints& map, auto&) {
                map[Relay_environment { 2 }] = QUrl(u"https://relay-authority.test/v1?x=1"_s);
            },
            QString() },
        { "client identity not canonical",
            [](auto&, auto&, QString& client) { client = client.toUpper(); }, QString() },
        { "scope without the device identity",
            [](Relay_invitation& invitation, auto&, auto&) {
                invitation.capability_scope.remove(u"pairing.device_identity"_s);
            },
            QString() },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Relay_invitation value = invitation();
        Relay_endpoints map = endpoints();
        QString client_identity = phone_client_id;
        c.spoil(value, map, client_identity);
        Companion_pairing_client client;
        Pairing_client_record record(client);
        // Filled beforehand, so the comparison with the empty text also proves that a refused
        // start clears what an earlier call left there.
        QString error = u"left over"_s;
        EXPECT_FALSE(start_relay_pairing(
            client, std::move(value), u"Pixel of Ada"_s, client_identity, root(), &error, map));
        EXPECT_EQ(error, c.error);
        // A refusal has to leave the client untouched: not active, and with no end reported
        // through its signals, since the caller already has the return value.
        EXPECT_FALSE(client.is_active());
        EXPECT_FALSE(record.ended());
    }
}

TEST_F(Relay_pairing_flow_test, a_pending_pairing_of_the_root_stops_a_relay_pairing)
{
    // The pending credential has a minute left, so it is still in force when the pairing starts.
    // It is staged under the same client identity and root that the start is given; the invitation
    // itself is usable.
    Pending_client_credential const pending { joint_credential(encode_relay_reconnect_material(
                                                  relay_samples::reconnect_material())),
        wall_clock_ms() + 60'000, false };
    ASSERT_TRUE(stage_pending_client_credential(pending, phone_client_id, root()));
    Companion_pairing_client client;
    Pairing_client_record record(client);
    QString error;
    EXPECT_FALSE(start_relay_pairing(
        client, invitation(), u"Pixel of Ada"_s, phone_client_id, root(), &error, endpoints()));
    // Unlike the malformed inputs of the previous test, this refusal has a text for the user to
    // see.
    EXPECT_EQ(error, u"A common pairing is awaiting confirmation");
    EXPECT_FALSE(record.ended());
}

TEST_F(Relay_pairing_flow_test, a_stored_rendezvous_is_handed_out_once)
{
    // Ten minutes ahead, which is twice the time a taken rendezvous may be used, so the shorter
    // limit can be told from the expiry.
    qint64 const expiry = wall_clock_ms() + 600'000;
    // Being const, this copy still holds the rendezvous after it was taken. A second attempt with
    // it can therefore be refused only because of what the store holds.
    Stored_client_credential const credential =
        joint_credential(encode_relay_rendezvous(rendezvous_until(expiry)));
    ASSERT_TRUE(write_stored_client_credential(credential, phone_client_id, root()));

    QString error;
    std::optional<Relay_rendezvous> const taken =
        take_optional_relay_rendezvous(credential, phone_client_id, root(), &error);
    ASSERT_TRUE(taken.has_value()) << error.toStdString();
    EXPECT_EQ(taken->assertion.view(), "aa.bb.cc");
    EXPECT_EQ(taken->expires_at_ms, expiry);
    // Taking the rendezvous starts its own limit of five minutes: the expiry stays ten minutes
    // ahead, but the usable time ends at 300'000 ms from now at the latest.
    EXPECT_GT(taken->usable_until_ms, 0);
    EXPECT_LE(taken->usable_until_ms, wall_clock_ms() + 300'000);

    std::optional<Stored_client_credential> const stored =
        read_stored_client_credential(phone_client_id, root());
    ASSERT_TRUE(stored.has_value());
    std::optional<Relay_pairing_capability> const capability =
        decode_optional_relay_capability(*stored, {});
    ASSERT_TRUE(capability.has_value());
    // Only the access material is used up. The binding stays in the stored capability, so the
    // device is still known by its relay.
    EXPECT_TRUE(capability->relay_access.empty());
    EXPECT_EQ(capability->binding, relay_samples::binding());

    // Neither the stored credential nor the one it was taken from gives it again.
    EXPECT_FALSE(take_optional_relay_rendezvous(*stored, phone_client_id, root(), &error));
    EXPECT_FALSE(take_optional_relay_rendezvous(credential, phone_client_id, root(), &error));
    // The refused attempts must not write either: the store still equals the copy read after the
    // first one.
    EXPECT_EQ(read_stored_client_credential(phone_client_id, root()), stored);
}

TEST_F(Relay_pairing_flow_test, reconnect_material_is_never_taken_as_a_rendezvous)
{
    Stored_client_credential const credential =
        joint_credential(encode_relay_reconnect_material(relay_samples::reconnect_material()));
    ASSERT_TRUE(write_stored_client_credential(credential, phone_client_id, root()));
    // Read back before the attempt, so the comparison afterwards shows that a refusal leaves the
    // stored material in place and does not use it up.
    std::optional<Stored_client_credential> const before =
        read_stored_client_credential(phone_client_id, root());
    QString error;
    EXPECT_FALSE(take_optional_relay_rendezvous(credential, phone_client_id, root(), &error));
    EXPECT_EQ(read_stored_client_credential(phone_client_id, root()), before);
    Relay_endpoints const authority { { Relay_environment { 1 }, relay_samples::authority() } };
    // Reconnect material is what makes a credential ready for confirmation, provided the map knows
    // an authority for its environment. With an empty map the same credential is not ready.
    EXPECT_TRUE(optional_relay_ready_for_confirmation(credential, authority));
    EXPECT_FALSE(optional_relay_ready_for_confirmation(credential, {}));
}

TEST_F(Relay_pairing_flow_test, a_joint_response_grants_a_credential_only_to_the_phone_it_names)
{
    Relay_endpoints const authority { { Relay_environment { 1 }, relay_samples::authority() } };
    QByteArray const phone_key = relay_samples::installation_identity().public_key;
    Relay_pairing_capability capability = relay_samples::capability();
    Pairing_wire_response base;
    base.ok = true;
    base.installation_id = relay_samples::identity(1);
    base.credential_id = relay_samples::identity(2);
    base.credential = relay_samples::base64url(relay_samples::bytes_of(32, 5));
    // Ten minutes, longer than the five for which a staged credential is kept, so the cap checked
    // below makes a difference.
    base.expires_at_ms = wall_clock_ms() + 600'000;
    base.capability_scope = relay_samples::relay_scope();
    // The public key in the joint material names the phone that the answer is meant for. The first
    // case passes the same key, the second a changed one.
    base.optional_relay = Joint_pairing_material { 1, phone_key,
        QUrl(u"wss://10.0.0.2:47000/companion"_s), relay_samples::bytes_of(32, 9),
        Locator_capability { 1, 47'001 }, encode_optional_relay_capability(capability) };

    struct Case {
        char const* what;
        std::function<void(Pairing_wire_response&, QByteArray&)> change;
        bool grants;
    };
    // The altered key differs in one bit and keeps its length, so it is refused as a different key
    // and not as a malformed one. Dropping one byte of the capability does the same for its
    // decoding: the joint material is there but cannot be read.
    Case const cases[] = {
        { "as issued", [](auto&, auto&) {}, true },
        { "for another phone",
            [](auto&, QByteArray& key) { key[0] = static_cast<char>(key[0] ^ 1); }, false },
        { "without joint material",
            [](Pairing_wire_response& r, auto&) { r.optional_relay.reset(); }, false },
        { "a capability that does not decode",
            [](Pairing_wire_response& r, auto&) { r.optional_relay->relay.material.chop(1); },
            false },
        { "a rejection", [](Pairing_wire_response& r, auto&) { r.ok = false; }, false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Pairing_wire_response response = base;
        QByteArray key = phone_key;
        c.change(response, key);
        std::optional<Stored_client_credential> const credential =
            client_credential_for_optional_relay_response(response, key, authority);
        // Fatal on a mismatch, because the lines below read the credential. Refused cases end here
        // and stage nothing, so the one granted case is the first to write to the store.
        ASSERT_EQ(credential.has_value(), c.grants);
        if (!credential)
            continue;
        EXPECT_EQ(credential->credential_id, base.credential_id);
        EXPECT_EQ(credential->endpoint, base.optional_relay->endpoint);
        EXPECT_EQ(credential->locator, base.optional_relay->locator);
        EXPECT_EQ(credential->optional_relay, base.optional_relay->relay);

        // Staged for at most five minutes, though the desktop allows ten.
        qint64 const before = wall_clock_ms();
        Companion_pairing_client::Channel_response const staged =
            stage_optional_relay_pairing_response(
                response, key, authority, phone_client_id, root());
        EXPECT_FALSE(staged.error.has_value());
        EXPECT_EQ(staged.disposition.outcome, Pairing_terminal_outcome::staged);
        EXPECT_EQ(staged.disposition.credential_id, base.credential_id);
        EXPECT_EQ(staged.disposition.capability_store_disposition,
            Client_capability_store_disposition::joint_persisted);
        std::optional<Stored_client_credentials> const stored =
            read_stored_client_credentials(phone_client_id, root());
        ASSERT_TRUE(stored && stored->pending);
        // Staging happens between the two clock readings, so an expiry of exactly five minutes
        // after it lies between `before + 300'000` and the later reading plus 300'000.
        EXPECT_GE(stored->pending->expires_at_ms, before + 300'000);
        EXPECT_LE(stored->pending->expires_at_ms, wall_clock_ms() + 300'000);
    }
}

} // namespace
} // namespace corvantic::companion

namespace corvantic::companion {
namespace {

// Phone, relay stand-in (on 127.0.0.1:443, as a binding requires) and desktop in one private
// network namespace. Making one needs root; without it the tests skip.
class Relay_pairing_namespace_test : public Relay_pairing_flow_test {
protected:
    // A skip here returns from SetUp() only; the test body is then left out, but TearDown() still
    // runs and has to cope with a relay or namespace that was not made.
    void SetUp() override
    {
        Relay_pairing_flow_test::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "relay pairing tests need root for a network namespace; skipped";
        m_namespace = std::make_unique<testing::Network_namespace_scope>();
        if (!m_namespace->ready())
            GTEST_SKIP() << "a network namespace cannot be made here; skipped: "
                         << m_namespace->failure();
        relay = std::make_unique<testing::Relay_service_stand_in>(chain, 443);
        ASSERT_TRUE(relay->listening());
        // The phone connects to the address in the binding, so a difference here would otherwise
        // show up later as an unexplained connection failure.
        ASSERT_EQ(relay->url(), loopback_binding().relay_url);
        // The phone's relay channel has no place for an authority of its own.
        set_extra_trusted_relay_authorities({ chain.authority });
    }

    void TearDown() override
    {
        // Takes back the extra authority first, so that it does not reach later tests, then the
        // relay and queued objects while their namespace still exists, then the namespace, and the
        // storage last.
        set_extra_trusted_relay_authorities({});
        relay.reset();
        testing::delete_deferred_objects();
        m_namespace.reset();
        Relay_pairing_flow_test::TearDown();
    }

    // Declared before the relay, which is built from it, so it is also destroyed after the relay.
    testing::Tls_test_chain const chain = testing::make_tls_test_chain();
    std::unique_ptr<testing::Relay_service_stand_in> relay;

private:
    std::unique_ptr<testing::Network_namespace_scope> m_namespace;
};

TEST_F(
    Relay_pairing_namespace_test, a_service_without_the_relay_subprotocol_sees_the_socket_aborted)
{
    relay->set_offers_subprotocol(false);
    // Both spies are in place before the pairing starts, so that a quick join or leave is not
    // missed.
    QSignalSpy joined(relay.get(), &testing::Relay_service_stand_in::peer_joined);
    QSignalSpy left(relay.get(), &testing::Relay_service_stand_in::peer_left);
    Companion_pairing_client client;
    Pairing_client_record record(client);
    QString error;
    ASSERT_TRUE(start_relay_pairing(
        client, invitation(), u"Pixel of Ada"_s, phone_client_id, root(), &error, endpoints()))
        << error.toStdString();
    ASSERT_TRUE(record.wait_for_end());
    ASSERT_EQ(record.failures.size(), 1);
    EXPECT_EQ(record.failures.first().code, Code::TRANSPORT_FAILED);
    // The failure is placed in the wait for a response, with a general text about the channel,
    // although no pairing answer was ever on its way.
    EXPECT_EQ(record.failures.first().stage, Stage::RESPONSE_WAIT);
    EXPECT_EQ(record.failures.first().detail, u"the protected pairing channel was interrupted");
    // The phone reports its failure without waiting for the other end to notice, so the departure
    // needs its own wait. One join and one leave mean that the phone did not try again.
    ASSERT_TRUE(run_until([&] { return left.size() == 1; }));
    ASSERT_EQ(joined.size(), 1);
    EXPECT_EQ(joined.first().first().value<Relay_role>(), Relay_role::phone);
    EXPECT_TRUE(relay->violations().isEmpty()) << relay->violations().join(u'\n').toStdString();
}

TEST_F(Relay_pairing_namespace_test, an_assertion_too_long_for_the_header_opens_no_channel)
{
    qint64 const now = wall_clock_ms();
    // One byte over the limit, then the limit itself: the first must give no channel, the second
    // must bring the full header to the relay.
    for (qsizetype const size : { 4'087, 4'086 }) {
        SCOPED_TRACE(size);
        // The record format takes both lengths, as the assertion on the decoded value requires.
        // The limit that parts them is thus applied when the channel is opened.
        Pairing_secret_buffer const record =
            encode_relay_rendezvous(rendezvous_until(now + 60'000, assertion_of(size)));
        std::optional<Relay_rendezvous> const rendezvous =
            decode_relay_rendezvous(record.view(), now);
        ASSERT_TRUE(rendezvous.has_value());
        std::unique_ptr<Relay_application_channel> channel = open_relay_phone_channel(
            loopback_binding(), testing::relay_test_pre_shared_key(), *rendezvous);
        if (size == 4'087) {
            EXPECT_EQ(channel, nullptr);
            continue;
        }
        ASSERT_NE(channel, nullptr);
        channel->start();
        // The stand-in knows only its own token, but the header reached it whole.
        QString const header =
            u"Authorization: KZR-Relay "_s + QString::fromLatin1(assertion_of(size));
        EXPECT_TRUE(run_until([&] { return relay->violations().contains(header); }));
    }
}

// One relay pairing with the test desktop, whose relay channel goes into its ceremony with the
// relay request decoder and a response preparer that adds joint material for the route.
struct Relay_pairing_case {
    char const* name;
    // An upper limit: the test uses the expiry of the pairing window instead when that comes
    // earlier.
    qint64 invitation_lifetime_ms;
    // With 0 the answer is delivered within the preparer's call, otherwise by a timer after this
    // many milliseconds.
    int answer_delay_ms;
    // Changes the acceptance before the desktop encodes it, given the invitation's expiry.
    std::function<void(test::Pairing_test_desktop&, Pairing_wire_response&, qint64)> change;
    std::optional<Code> code; // nothing: the pairing succeeds
    // Read only when `code` holds a value, so the successful cases leave it at its default.
    Stage stage;
};

// GoogleTest finds this by the argument's type and prints the name; without it a failing case
// would be shown as the raw bytes of the structure.
void PrintTo(Relay_pairing_case const& c, std::ostream* out)
{
    *out << c.name;
}

// The namespace fixture is an ordinary one, so the parameter interface is added beside it to
// provide GetParam().
class Relay_pairing_run : public Relay_pairing_namespace_test,
                          public ::testing::WithParamInterface<Relay_pairing_case> { };

// Opens a pairing window on the desktop, passes its invitation to both sides as text, lets the
// desktop join the route first and then starts the phone. The answer is changed or delayed as the
// case says; afterwards the signals, the disposition, the credential store and the prepared
// channel have to tell the same story.
TEST_P(Relay_pairing_run, ends_as_the_desktop_answers)
{
    Relay_pairing_case const& c = GetParam();
    test::Pairing_test_desktop desktop(
        test::Pairing_test_desktop_settings { temporary_path(u"desktop"_s), {}, {}, {} });
    ASSERT_TRUE(desktop.ready()) << desktop.error().toStdString();
    desktop.relay.binding = loopback_binding();
    desktop.relay.authority = endpoints().value(Relay_environment { 2 });
    Pairing_error window_error;
    std::optional<Pairing_bundle> const window =
        desktop.open_pairing_window(testing::phone_test_joint_scope(), {}, {}, &window_error);
    ASSERT_TRUE(window.has_value()) << window_error.message.toStdString();

    // The invitation the desktop shows for that window.
    qint64 const now = wall_clock_ms();
    Relay_invitation shown;
    shown.binding = loopback_binding();
    shown.pairing_secret = window->pairing_secret;
    // The phone must not be shown a longer life than the window has: a lifetime of 3'000 gives
    // `now + 3'000`, unless the window closes sooner.
    shown.expires_at_ms = std::min<qint64>(now + c.invitation_lifetime_ms, window->expires_at_ms);
    shown.capability_scope = window->capability_scope;
    shown.rendezvous = rendezvous_until(
        shown.expires_at_ms, testing::Relay_service_stand_in::route_token().toLatin1());
    shown.pre_shared_key = Pairing_secret_buffer(desktop.relay.pre_shared_key);
    Pairing_secret_buffer const text = encode_relay_invitation(shown);
    // Decoded once for each side, as both values are moved away below.
    std::optional<Relay_invitation> desktop_side = decode_relay_invitation(text.view(), now);
    std::optional<Relay_invitation> phone_side = decode_relay_invitation(text.view(), now);
    ASSERT_TRUE(desktop_side && phone_side);
    qint64 const invitation_expiry = shown.expires_at_ms;

    // Runs when the desktop has an answer to prepare, long after both sides chose their route. A
    // case that changes the desktop's relay binding here therefore alters the answer and not the
    // connection in use.
    desktop.set_response_preparer(
        [&desktop, &c, invitation_expiry](
            Pairing_wire_response const& response, std::function<void(QByteArray)> complete) {
            Pairing_wire_response answer = response;
            if (c.change)
                c.change(desktop, answer, invitation_expiry);
            // Takes copies of the answer and the callback, since a delayed delivery runs after
            // this call has returned and its arguments are gone. The joint material is added at
            // delivery, after the case has made its change.
            auto const deliver = [&desktop, answer, complete] {
                complete(desktop.joint_response_bytes(answer));
            };
            if (c.answer_delay_ms == 0)
                deliver();
            else
                QTimer::singleShot(c.answer_delay_ms, desktop.ceremony().get(), deliver);
        });
    ASSERT_TRUE(desktop.join_relay_route(
        *relay, std::make_shared<Relay_invitation const>(std::move(*desktop_side))))
        << desktop.error().toStdString();
    // The desktop has to be on the route before the phone starts, so that the phone's request
    // finds a peer and the measured times depend on the answer alone.
    ASSERT_TRUE(run_until([&] { return relay->has_peer(Relay_role::desktop); }));

    Companion_pairing_client client;
    Pairing_client_record record(client);
    QString error;
    ASSERT_TRUE(start_relay_pairing(client, std::move(*phone_side), u"Pixel of Ada"_s,
        phone_client_id, root(), &error, endpoints()))
        << error.toStdString();
    ASSERT_TRUE(record.wait_for_end());
    EXPECT_TRUE(relay->violations().isEmpty()) << relay->violations().join(u'\n').toStdString();
    Pairing_terminal_disposition const disposition = client.terminal_disposition();
    // Whatever the handler made of an answer was through the relay; without one, nothing was.
    EXPECT_EQ(disposition.carrier,
        c.code == Code::DEADLINE_EXPIRED ? Pairing_carrier::local : Pairing_carrier::relay);
    std::optional<Stored_client_credentials> const stored =
        read_stored_client_credentials(phone_client_id, root());
    // The record has to be readable after a failure as well; whether it holds a pending credential
    // is what tells the two outcomes apart.
    ASSERT_TRUE(stored.has_value());

    if (c.code) {
        EXPECT_EQ(record.successes, 0);
        ASSERT_EQ(record.failures.size(), 1);
        EXPECT_EQ(record.failures.first().code, *c.code);
        EXPECT_EQ(record.failures.first().stage, c.stage);
        EXPECT_EQ(disposition.outcome, Pairing_terminal_outcome::not_accepted);
        EXPECT_FALSE(stored->pending.has_value());
        // A failed pairing must leave neither a staged credential nor a channel that could be used
        // in its place.
        EXPECT_EQ(client.take_prepared_channel(), nullptr);
        return;
    }
    ASSERT_EQ(record.successes, 1)
        << (record.failures.isEmpty() ? std::string()
                                      : record.failures.first().detail.toStdString());
    EXPECT_TRUE(record.failures.isEmpty());
    EXPECT_EQ(disposition.outcome, Pairing_terminal_outcome::staged);
    EXPECT_EQ(disposition.capability_store_disposition,
        Client_capability_store_disposition::joint_persisted);
    ASSERT_TRUE(stored->pending.has_value());
    // The identifier the client reports has to be the one in the store, as a later confirmation
    // refers to it.
    EXPECT_EQ(stored->pending->credential.credential_id, disposition.credential_id);
    // However late the desktop lets the credential expire, the phone keeps it pending for five
    // minutes at most.
    EXPECT_LE(stored->pending->expires_at_ms, wall_clock_ms() + 300'000);
    EXPECT_TRUE(optional_relay_ready_for_confirmation(stored->pending->credential, endpoints()));
    std::optional<Relay_paired_device> const device =
        relay_device_for_client_credential(stored->pending->credential);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->binding, loopback_binding());
    // The desktop holds the credential prepared until the phone first connects with it.
    EXPECT_TRUE(desktop.authority().active_pending_credential_expires_at_ms().has_value());

    // Taking the channel passes its ownership to the caller, so the second call has nothing left
    // to give.
    std::unique_ptr<Companion_application_channel> const prepared = client.take_prepared_channel();
    ASSERT_NE(prepared, nullptr);
    EXPECT_TRUE(prepared->is_relay());
    EXPECT_EQ(client.take_prepared_channel(), nullptr);
}

// The delays come in pairs around a limit. An answer after 6 seconds is in time for an invitation
// of 120 seconds and too late for one of 3. A credential may expire up to 300'000 ms after its
// invitation: exactly that still pairs, one millisecond more is refused as an invalid response.
Relay_pairing_case const relay_pairing_cases[] = {
    { "pairs", 120'000, 0, {}, std::nullopt, {} },
    { "answer_after_six_seconds_still_pairs", 120'000, 6'000, {}, std::nullopt, {} },
    { "answer_after_the_invitations_expiry_is_too_late", 3'000, 6'000, {}, Code::DEADLINE_EXPIRED,
        Stage::RESPONSE_WAIT },
    { "credential_expiring_300000_ms_after_the_invitation_pairs", 120'000, 0,
        [](auto&, Pairing_wire_response& r, qint64 expiry) { r.expires_at_ms = expiry + 300'000; },
        std::nullopt, {} },
    { "credential_expiring_300001_ms_after_the_invitation_is_refused", 120'000, 0,
        [](auto&, Pairing_wire_response& r, qint64 expiry) { r.expires_at_ms = expiry + 300'001; },
        Code::INVALID_RESPONSE, Stage::RESPONSE_WAIT },
    { "capability_for_another_route_is_refused", 120'000, 0,
        [](test::Pairing_test_desktop& desktop, auto&, qint64) {
            // Route and address are changed together, so the binding stays consistent in itself.
            // What is left to refuse is that it names a route other than the one the phone was
            // invited to.
            Relay_pairing_binding& binding = desktop.relay.binding;
            binding.route = QByteArray(32, '\x3d');
            binding.relay_url.setPath(u"/relay/v1/routes/"_s + pairing_base64url(binding.route));
        },
        Code::INVALID_RESPONSE, Stage::RESPONSE_WAIT },
};

INSTANTIATE_TEST_SUITE_P(Relay_pairing, Relay_pairing_run, ::testing::ValuesIn(relay_pairing_cases),
    [](::testing::TestParamInfo<Relay_pairing_case> const& param) {
        // GoogleTest takes only letters, digits and underscores in these names and wants each of
        // them once, so the names in the table have to keep to that.
        return std::string(param.param.name);
    });

} // namespace
} // namespace corvantic::companion
