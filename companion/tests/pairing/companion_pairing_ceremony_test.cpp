// The desktop's pairing ceremony on the listener's real channels, with phones that speak through
// pinned websockets and the records' own encoders.
#include "companion/diagnostics/companion_diagnostics.h"
#include "companion/pairing/companion_pairing_ceremony.h"
#include "companion/tests/pairing/pairing_phone_side.h"
#include "companion/tests/pairing/pairing_test_desktop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvantic::companion::test {
namespace {

using namespace Qt::StringLiterals;

constexpr std::int64_t start_ms = 1'766'340'000'000;

QSet<QString> local_scope()
{
    return { u"pairing.device_identity"_s, u"sessions.read"_s };
}

class Pairing_ceremony : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temporary.isValid());
        desktop = make_desktop();
        ASSERT_TRUE(desktop->ready()) << desktop->error().toStdString();
    }

    [[nodiscard]] std::unique_ptr<Pairing_test_desktop> make_desktop(
        QString const& listener_installation_id = {})
    {
        Pairing_test_desktop_settings settings;
        settings.storage_root = m_temporary.filePath(u"desktop"_s);
        settings.clock = [this] { return now; };
        settings.listener_installation_id = listener_installation_id;
        return std::make_unique<Pairing_test_desktop>(std::move(settings));
    }

    [[nodiscard]] Pairing_bundle open_window(QSet<QString> const& scope = local_scope())
    {
        Pairing_error error;
        std::optional<Pairing_bundle> bundle = desktop->open_pairing_window(scope, {}, {}, &error);
        EXPECT_TRUE(bundle) << error.message.toStdString();
        return bundle.value_or(Pairing_bundle());
    }

    [[nodiscard]] std::unique_ptr<Phone_socket> pairing_phone() const
    {
        return std::make_unique<Phone_socket>(desktop->target(desktop->pairing_endpoint()), true);
    }

    QTemporaryDir m_temporary;
    std::int64_t now = start_ms;
    std::unique_ptr<Pairing_test_desktop> desktop;
};

TEST_F(Pairing_ceremony, pairs_a_phone_that_then_confirms_its_credential)
{
    Pairing_bundle const bundle = open_window();
    auto const phone = pairing_phone();
    ASSERT_TRUE(phone->connect_and_send(local_request_text(bundle)));
    ASSERT_TRUE(phone->wait_for_text());
    std::optional<Pairing_wire_response> const response =
        decode_pairing_response(phone->texts.front().toUtf8());
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->ok);
    EXPECT_EQ(response->installation_id, desktop->installation_id());
    EXPECT_EQ(response->capability_scope, local_scope());
    EXPECT_EQ(response->expires_at_ms, start_ms + 300'000);
    // The barrier's pong comes back unseen by the phone, and the desktop then closes.
    ASSERT_TRUE(phone->wait_for_disconnection());
    ASSERT_TRUE(testing::run_until([&] { return desktop->pairing_finishes().size() == 1; }));
    EXPECT_EQ(desktop->pairing_finishes(), QList<bool> { true });
    EXPECT_EQ(phone->texts.size(), 1);
    EXPECT_FALSE(desktop->authority().pairing_window_is_active());
    EXPECT_TRUE(desktop->authority().devices().isEmpty());

    Phone_socket confirmation(desktop->target(desktop->companion_endpoint()), false);
    ASSERT_TRUE(confirmation.connect_and_send(
        hello_bytes(desktop->installation_id(), response->credential_id, response->credential)));
    ASSERT_TRUE(confirmation.wait_for_text());
    Decode_result const welcome =
        decode_message(confirmation.texts.front().toUtf8(), Message_size_class::standard);
    ASSERT_TRUE(welcome.message);
    ASSERT_EQ(message_kind(*welcome.message), Message_kind::welcome);
    ASSERT_EQ(desktop->hellos().size(), 1);
    EXPECT_TRUE(desktop->hellos().front().authentication.committed);
    QList<Paired_device_record> const devices = desktop->authority().devices();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices.front().credential_id, response->credential_id);
    EXPECT_EQ(devices.front().device_label, u"Pixel of Ada"_s);
    ASSERT_TRUE(devices.front().identity);
    EXPECT_EQ(
        devices.front().identity->public_key, relay_samples::installation_identity().public_key);
}

TEST_F(Pairing_ceremony, grants_the_optional_relay_with_joint_material_and_activation)
{
    QSet<QString> const scope = relay_samples::relay_scope();
    Pairing_bundle const bundle = open_window(scope);
    auto const phone = pairing_phone();
    ASSERT_TRUE(phone->connect_and_send(local_request_text(bundle)));
    ASSERT_TRUE(phone->wait_for_text());
    std::optional<Pairing_wire_response> const response =
        decode_pairing_response(phone->texts.front().toUtf8());
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->optional_relay);
    Joint_pairing_material const& material = *response->optional_relay;
    QByteArray const phone_key = relay_samples::installation_identity().public_key;
    EXPECT_EQ(material.device_public_key, phone_key);
    EXPECT_EQ(material.leaf_certificate_sha256, desktop->leaf_certificate_sha256());
    Stored_client_credential held = held_credential(bundle, *response);
    held.optional_relay = material.relay;
    std::optional<Relay_pairing_capability> const capability =
        decode_optional_relay_capability(held, phone_key);
    ASSERT_TRUE(capability);
    EXPECT_EQ(capability->binding, desktop->relay.binding);
    EXPECT_TRUE(
        decode_relay_reconnect_material(capability->relay_access.view(), desktop->relay.authority));
    EXPECT_EQ(desktop->authority().credential_activation_state(response->credential_id),
        Credential_activation_state::local_permission_confirmed);

    Phone_socket confirmation(desktop->target(desktop->companion_endpoint()), false);
    ASSERT_TRUE(confirmation.connect_and_send(
        hello_bytes(desktop->installation_id(), response->credential_id, response->credential)));
    ASSERT_TRUE(confirmation.wait_for_text());
    ASSERT_EQ(desktop->hellos().size(), 1);
    EXPECT_TRUE(desktop->hellos().front().authentication.committed);
    EXPECT_TRUE(desktop->authority().confirmed_joint_local_permission(response->credential_id));
}

} // namespace
} // namespace corvantic::companion::test
