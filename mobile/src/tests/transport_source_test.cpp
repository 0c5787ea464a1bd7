// The transport's shape: what construction does and refuses, the capabilities it offers, the
// published connection state with its generation guard, recovery diagnostics and the network
// observer.
#include "companion/pairing/relay_paired_device.h"
#include "mobile/src/tests/transport_test_fixture.h"
#include "test_support/message_recorder.h"

#include <QAbstractSocket>
#include <QLoggingCategory>
#include <QNetworkAccessManager>

#include <stdexcept>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using namespace testing;
using Access = Transport_test_access;
using Offers = QMap<QString, QList<int>>;

// The table the application offers with its start-up settings.
Offers const application_table {
    { u"connection.ownership"_s, { 1 } },
    { u"repositories.read"_s, { 3 } },
    { u"usage.read"_s, { 2, 3 } },
    { u"quota.windows"_s, { 1, 2 } },
    { u"usage.history"_s, { 2 } },
    { u"usage.activity"_s, { 1 } },
    { u"provider_presentation.read"_s, { 1 } },
    { u"installation.read"_s, { 1, 2 } },
    { u"repository_detail.read"_s, { 4 } },
    { u"repository_line_history.control"_s, { 1 } },
    { u"repository_commit_message.read"_s, { 1 } },
    { u"sessions.launch"_s, { 1 } },
    { u"sessions.actions"_s, { 1 } },
    { u"sessions.readiness"_s, { 1 } },
    { u"sessions.presentation"_s, { 1 } },
    { u"sessions.attention"_s, { 2 } },
    { u"repositories.presentation"_s, { 1 } },
    { u"workflows.dispatch"_s, { 1 } },
    { u"sessions.restart"_s, { 1 } },
    { u"session_log.terminal_canvas"_s, { 7 } },
    { u"session_log.terminal_canvas.binary"_s, { 1 } },
    { u"session_log.terminal_canvas.wide_styles"_s, { 1 } },
    { u"session_log.terminal_canvas.row_coverage"_s, { 2 } },
    { u"session_log.terminal_canvas.presentation"_s, { 1 } },
    { u"session_log.terminal_canvas.content_extent"_s, { 1 } },
    { u"session_log.terminal_canvas.color_references"_s, { 1 } },
    { u"session_log.terminal_canvas.viewport_geometry"_s, { 1 } },
    { u"session_log.terminal_canvas.images"_s, { 2 } },
    { u"session_log.terminal_canvas.images.continuity"_s, { 3 } },
    { u"terminal.viewport.scroll"_s, { 2 } },
    { u"terminal.viewport.return_to_tail"_s, { 1 } },
    { u"terminal.viewport.sizing"_s, { 1 } },
    { u"terminal.input"_s, { 5 } },
    { u"terminal.mouse_click"_s, { 1 } },
    { u"session_log.terminal_canvas.mouse_input"_s, { 1 } },
    { u"terminal.selection"_s, { 1 } },
    { u"session_log.terminal_canvas.selection"_s, { 1 } },
    { u"terminal.selection.word_query"_s, { 1 } },
};

// These four rows come and go together: a policy that is off or has a zero limit takes the table
// from 38 rows to 34, and a granted usage.read scope brings in the whole group.
QStringList const usage_rows {
    u"usage.read"_s,
    u"quota.windows"_s,
    u"usage.history"_s,
    u"usage.activity"_s,
};

class Transport_construction : public Transport_test { };

// The log attaches once the constructor has returned, so it catches what construction left for the
// event loop. The state checks that follow cover what would show on the object itself.
TEST_F(Transport_construction, opens_nothing_starts_no_timer_and_emits_nothing)
{
    auto transport = make_transport();
    Transport_log log(*transport);
    // The second pass delivers whatever was still pending after the first one was handled.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(Access::phase(*transport), Transport_phase::idle);
    EXPECT_FALSE(Access::any_timer_active(*transport));
    EXPECT_EQ(Access::local_carrier_state(*transport), QAbstractSocket::UnconnectedState);
    // findChildren searches the whole object tree by default, so a socket or network manager
    // parented to a helper inside the transport would be found as well.
    EXPECT_TRUE(transport->findChildren<QAbstractSocket*>().isEmpty());
    EXPECT_TRUE(transport->findChildren<QNetworkAccessManager*>().isEmpty());
    // Creating the observer and starting it are separate steps: it exists as soon as the transport
    // does, but its start count stays 0 until start() is called.
    EXPECT_TRUE(network->exists);
    EXPECT_EQ(network->starts, 0);
    EXPECT_FALSE(transport->connection_monitoring_requested());

    // A stop before any start cleans up but publishes nothing and replaces no connection.
    transport->stop();
    // The log has not been cleared since construction, so this covers both phases. The generation
    // still at 0 shows that a stop with nothing to end does not count as a new connection.
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(Access::generation(*transport), 0U);
}

// Each case takes valid settings and spoils one field, so the exception text can be tied to that
// one field. Both interval fields share the same message.
TEST_F(Transport_construction, refuses_settings_without_a_service_or_with_a_bad_interval)
{
    using std::chrono::milliseconds;
    QString const interval_text = u"Observation interval must be between 1 ms and 24 hours"_s;
    struct Case {
        char const* name;
        // The fixed signature gives the generic lambdas in the table their parameter type, and the
        // reference lets them edit the settings in place.
        std::function<void(Corvantic_mobile_transport_settings&)> spoil;
        QString what;
    };
    Case const cases[] {
        { "no service", [](auto& value) { value.observation_service.reset(); },
            u"The mobile transport requires its process observation Service."_s },
        { "general interval 0",
            [](auto& value) { value.observation_configuration.general_interval = milliseconds(0); },
            interval_text },
        { "document interval above a day",
            [](auto& value) {
                // 24 hours is 24 * 60 * 60 * 1000 = 86,400,000 ms, so this is the first value past
                // the upper limit.
                value.observation_configuration.document_interval = milliseconds(86'400'001);
            },
            interval_text },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Corvantic_mobile_transport_settings value = settings();
        c.spoil(value);
        try {
            auto const transport = make_transport(std::move(value));
            // ADD_FAILURE records the failure without leaving the loop, so the remaining cases
            // still run.
            ADD_FAILURE() << "constructed";
        } catch (std::invalid_argument const& error) {
            // The whole text is compared, so rewording a message in the transport means changing
            // it here too.
            EXPECT_EQ(QString::fromUtf8(error.what()), c.what);
        }
    }
    // The edges are accepted.
    Corvantic_mobile_transport_settings value = settings();
    // Both limits are inclusive. One field takes the lower edge and the other the upper, so a
    // single construction covers 1 ms and 86,400,000 ms.
    value.observation_configuration.general_interval = milliseconds(1);
    value.observation_configuration.document_interval = milliseconds(86'400'000);
    EXPECT_NO_THROW(static_cast<void>(make_transport(std::move(value))));
}

// Ownership is followed through a weak pointer, which does not itself keep the service alive: the
// service must outlive the caller's settings and end with the transport.
TEST_F(Transport_construction, a_copy_of_the_settings_keeps_the_service_alive)
{
    std::weak_ptr<kzr::filesystem_observation::Service> watched;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    {
        Corvantic_mobile_transport_settings value = settings();
        // A service made just for this test replaces the one from the fixture's settings, whose
        // other owners could keep it alive and hide a missing reference.
        value.observation_service = std::make_shared<kzr::filesystem_observation::Service>(
            kzr::filesystem_observation::limits_t {});
        watched = value.observation_service;
        // The settings are passed without std::move, so the caller keeps its own reference until
        // the block closes. After that, the transport's reference has to be what holds the
        // service.
        transport = make_transport(value);
    }
    EXPECT_FALSE(watched.expired());
    transport.reset();
    // Expiry here shows that the transport held the last reference and that nothing it set up
    // leaked another.
    EXPECT_TRUE(watched.expired());
}

class Transport_offers : public Transport_test { };

// The row counts follow from the 38 rows of application_table: push adds one for 39, losing usage
// removes four for 34, and losing provider presentation removes one for 37. A policy with an
// unusable limit has the same effect as a disabled one; it does not make construction fail.
TEST_F(Transport_offers, without_a_carrier_the_whole_table_follows_the_settings)
{
    using corvantic::companion::Provider_presentation_policy;
    using corvantic::companion::Usage_read_policy;
    struct Case {
        char const* name;
        std::function<void(Corvantic_mobile_transport_settings&)> change;
        qsizetype entries;
        QStringList absent;
    };
    Case const cases[] {
        { "application settings", [](auto&) {}, 38, { u"notifications.push"_s } },
        { "push", [](auto& value) { value.push_enabled = true; }, 39, {} },
        { "a zero usage limit",
            [](auto& value) { value.usage_read_policy.limits.buffered_bytes = 0; }, 34,
            usage_rows },
        { "usage disabled", [](auto& value) { value.usage_read_policy.enabled = false; }, 34,
            usage_rows },
        { "no resource admitted",
            [](auto& value) { value.provider_presentation_policy.admitted_resources = 0; }, 37,
            { u"provider_presentation.read"_s } },
        { "a zero resource bound",
            [](auto& value) { value.provider_presentation_policy.resource_byte_bound = 0; }, 37,
            { u"provider_presentation.read"_s } },
        { "a resource above the cache",
            [](auto& value) {
                // One more than the cache bound is enough to withdraw the row, because a single
                // resource may not be allowed to exceed the cache that has to hold it.
                value.provider_presentation_policy.resource_byte_bound =
                    value.provider_presentation_policy.cache_byte_bound + 1;
            },
            37, { u"provider_presentation.read"_s } },
        { "presentation disabled",
            [](auto& value) { value.provider_presentation_policy.enabled = false; }, 37,
            { u"provider_presentation.read"_s } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Corvantic_mobile_transport_settings value = settings();
        // With no carrier the offers come from the settings alone and need no credential. The
        // default settings of the next test, by contrast, offer nothing until a credential is
        // loaded.
        value.carrier = Connection_carrier::none;
        c.change(value);
        auto const transport = make_transport(std::move(value));
        Offers const offers = transport->connection_capability_offers();
        // The size, the absent names and the version check of each row work together. A row with
        // an unknown name would fail below, since looking it up in the table gives an empty
        // version list.
        EXPECT_EQ(offers.size(), c.entries);
        for (QString const& name : c.absent)
            EXPECT_FALSE(offers.contains(name)) << name.toStdString();
        for (auto row = offers.cbegin(); row != offers.cend(); ++row) {
            if (row.key() == u"notifications.push"_s)
                EXPECT_EQ(row.value(), QList<int> { 1 });
            else
                EXPECT_EQ(row.value(), application_table.value(row.key()))
                    << row.key().toStdString();
        }
    }

    Corvantic_mobile_transport_settings value = settings();
    value.carrier = Connection_carrier::none;
    // Comparing whole maps pins each name with its versions, so a row added to or changed in the
    // transport must also be changed in application_table.
    EXPECT_EQ(make_transport(std::move(value))->connection_capability_offers(), application_table);
}

// A scope is not offered as it stands. Related rows are added to it, names the transport does not
// know are dropped, and a fixed set of rows joins whatever was granted.
TEST_F(Transport_offers, a_granted_scope_is_widened_and_joined_by_the_fixed_rows)
{
    // None of the scopes below grants these rows, yet they are expected in each case.
    QStringList const fixed { u"connection.ownership"_s, u"sessions.readiness"_s,
        u"sessions.presentation"_s, u"sessions.attention"_s, u"repositories.presentation"_s,
        u"session_log.terminal_canvas"_s, u"terminal.selection.word_query"_s,
        u"terminal.viewport.sizing"_s, u"sessions.restart"_s, u"provider_presentation.read"_s,
        u"installation.read"_s };
    struct Case {
        char const* name;
        QSet<QString> scope;
        QStringList offered;
        QStringList absent;
    };
    // The widening depends on what was granted: usage.read yields four usage rows and
    // repository_detail.read brings two companions. sessions.actions appears when terminal.input
    // and sessions.launch are both granted, but not for terminal.input alone.
    Case const cases[] {
        { "usage", { u"usage.read"_s }, usage_rows,
            { u"repositories.read"_s, u"terminal.input"_s } },
        { "repository detail", { u"repository_detail.read"_s },
            { u"repository_detail.read"_s, u"repository_commit_message.read"_s,
                u"repository_line_history.control"_s },
            { u"usage.read"_s } },
        { "input without launch", { u"terminal.input"_s }, { u"terminal.input"_s },
            { u"sessions.actions"_s, u"sessions.launch"_s } },
        { "input and launch", { u"terminal.input"_s, u"sessions.launch"_s },
            { u"terminal.input"_s, u"sessions.launch"_s, u"sessions.actions"_s }, {} },
        { "a name the phone does not speak", { u"desktop.secrets"_s, u"workflows.dispatch"_s },
            { u"workflows.dispatch"_s }, { u"desktop.secrets"_s } },
    };
    Seeded_desktop const desktop = seed(1);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const transport = make_transport();
        // Without a credential even the fixed rows are held back, so the offers are empty rather
        // than reduced to that set.
        EXPECT_TRUE(transport->connection_capability_offers().isEmpty()) << "no credential";
        corvantic::companion::Stored_client_credential credential = desktop.credential;
        credential.capability_scope = c.scope;
        Access::load_credential(*transport, credential);
        Offers const offers = transport->connection_capability_offers();
        // A missing name gives an empty list from value(), which differs from the table's entry,
        // so this one comparison checks both presence and versions.
        for (QString const& name : fixed + c.offered)
            EXPECT_EQ(offers.value(name), application_table.value(name)) << name.toStdString();
        for (QString const& name : c.absent)
            EXPECT_FALSE(offers.contains(name)) << name.toStdString();
        EXPECT_FALSE(offers.contains(u"notifications.push"_s));
    }

    // A usage scope offers nothing of usage when the policy is off.
    Corvantic_mobile_transport_settings value = settings();
    // The local policy takes precedence over the grant: the scope names usage.read, yet neither
    // that row nor the three it normally brings are offered.
    value.usage_read_policy.enabled = false;
    auto const transport = make_transport(std::move(value));
    corvantic::companion::Stored_client_credential credential = desktop.credential;
    credential.capability_scope = { u"usage.read"_s };
    Access::load_credential(*transport, credential);
    for (QString const& name : usage_rows)
        EXPECT_FALSE(transport->connection_capability_offers().contains(name));
}

// Which grant counts depends on the carrier. The same scope is supplied first as a local
// credential, which changes nothing here, and then as a relay device, which does.
TEST_F(Transport_offers, the_relay_carrier_offers_the_relay_device_scope)
{
    Seeded_desktop_options options;
    options.installation_id = desktop_id(1);
    options.relay = true;
    options.capability_scope = { u"repositories.read"_s };
    Seeded_desktop const desktop = seed(options);
    std::optional<corvantic::companion::Relay_paired_device> device =
        corvantic::companion::relay_device_for_client_credential(desktop.credential);
    // The optional is dereferenced further down, so the test has to end here if the credential
    // yields no relay device.
    ASSERT_TRUE(device);

    Corvantic_mobile_transport_settings value = settings();
    value.carrier = Connection_carrier::relay;
    auto const transport = make_transport(std::move(value));
    // The local credential does not count on the relay carrier.
    Access::load_credential(*transport, desktop.credential);
    EXPECT_TRUE(transport->connection_capability_offers().isEmpty());
    Access::hold_relay_device(*transport, std::move(*device));
    Offers const offers = transport->connection_capability_offers();
    // The three checks stand for the three parts of the rule: a granted row with its table
    // version, a fixed row that was not granted, and a row that is neither.
    EXPECT_EQ(offers.value(u"repositories.read"_s), QList<int> { 3 });
    EXPECT_TRUE(offers.contains(u"connection.ownership"_s));
    EXPECT_FALSE(offers.contains(u"terminal.input"_s));
}

// The identity must be equal for equal grants however their sets were built, and must change when
// the certificate pin, the credential or the scope changes.
TEST_F(Transport_offers, the_selection_identity_follows_the_grant_not_the_order_of_its_scope)
{
    Seeded_desktop const desktop = seed(1);
    QStringList names;
    for (int i = 0; i < 40; ++i)
        names.append(u"scope.name%1"_s.arg(i));
    // A new transport for each credential keeps an identity from depending on one that was loaded
    // earlier.
    auto const identity_of = [this](corvantic::companion::Stored_client_credential const& value) {
        auto const transport = make_transport();
        Access::load_credential(*transport, value);
        return Access::authorization_selection_identity(*transport);
    };

    corvantic::companion::Stored_client_credential forward = desktop.credential;
    forward.capability_scope.clear();
    for (QString const& name : names)
        forward.capability_scope.insert(name);
    corvantic::companion::Stored_client_credential backward = forward;
    backward.capability_scope = QSet<QString>();
    // Reserving far more room than 40 names need gives the set a different table size, and the
    // names go in backwards. The two sets are equal but are likely to iterate in different orders,
    // which would show up in an identity computed without sorting.
    backward.capability_scope.reserve(1'000);
    for (auto name = names.crbegin(); name != names.crend(); ++name)
        backward.capability_scope.insert(*name);
    QString const identity = identity_of(forward);
    EXPECT_EQ(identity.size(), 64);
    // Comparing with the lower-case form rejects capital letters while still allowing digits.
    EXPECT_EQ(identity, identity.toLower());
    EXPECT_EQ(identity_of(backward), identity);

    auto changed = forward;
    // XOR with 1 flips the lowest bit of the first byte, for example 0x4a to 0x4b. The pin is
    // therefore sure to differ while its length stays the same.
    changed.leaf_certificate_sha256[0] = char(changed.leaf_certificate_sha256[0] ^ 1);
    EXPECT_NE(identity_of(changed), identity) << "certificate pin";
    // Each variation starts again from the forward credential, so exactly one field differs from
    // the reference at a time.
    changed = forward;
    changed.credential_id = seeded_credential_id(2);
    EXPECT_NE(identity_of(changed), identity) << "credential";
    changed = forward;
    changed.capability_scope.remove(names.last());
    EXPECT_NE(identity_of(changed), identity) << "scope";
    changed = forward;
    // A desktop reached at another address under the same grant keeps its identity, so a change of
    // address alone does not look like a new authorization.
    changed.endpoint = QUrl(u"wss://10.0.0.9:47000/companion"_s);
    EXPECT_EQ(identity_of(changed), identity) << "the endpoint is not part of it";

    auto const transport = make_transport();
    // With no credential loaded the identity is empty rather than a digest of empty fields.
    EXPECT_TRUE(Access::authorization_selection_identity(*transport).isEmpty());
}

// The desktop is seeded before a test body runs, so started_transport() has one to run for.
class Transport_connection_state : public Transport_test {
protected:
    void SetUp() override
    {
        Transport_test::SetUp();
        m_desktop = seed(1, u"Study"_s);
    }

    // A transport that runs for the seeded desktop.
    std::unique_ptr<Corvantic_mobile_transport_source> started_transport()
    {
        auto transport = make_transport();
        transport->start();
        // This has to be an EXPECT: the ASSERT macros return without a value and so do not compile
        // in a function that returns a pointer.
        EXPECT_TRUE(transport->connection_monitoring_requested());
        return transport;
    }

    Seeded_desktop m_desktop;
};

TEST_F(Transport_connection_state, only_online_carries_the_link)
{
    auto const transport = started_transport();
    Access::load_credential(*transport, m_desktop.credential);
    Transport_log log(*transport);
    struct Case {
        Connection_state state;
        // An empty brace pair in the table means a default link, which is what the states other
        // than online must publish.
        Connection_link link;
    };
    Case const cases[] {
        { Connection_state::online, { Connection_carrier::local, u"10.0.0.2"_s } },
        { Connection_state::connecting, {} },
        { Connection_state::searching, {} },
        { Connection_state::offline, {} },
        { Connection_state::revoked, {} },
        { Connection_state::superseded, {} },
        { Connection_state::unpaired, {} },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(Transport_log::state_name(c.state).toStdString());
        log.clear();
        // True means the publication ran to its end. The tests below get false when a slot stops
        // or destroys the transport part-way through.
        EXPECT_TRUE(Access::reset_connection_state(*transport, c.state));
        // last() must not be called on an empty list, so a missing connection line ends the test
        // here.
        ASSERT_FALSE(log.matching(u"connection"_s).isEmpty());
        EXPECT_EQ(log.matching(u"connection"_s).last(),
            u"connection "_s + Transport_log::state_name(c.state));
        EXPECT_EQ(log.last_link.carrier, c.link.carrier);
        EXPECT_EQ(log.last_link.address, c.link.address);
        // Online keeps what the connection publishes; every other state withdraws it.
        EXPECT_EQ(
            log.matching(u"accounts 1 Desktop account and launcher data is unavailable."_s).size(),
            c.state == Connection_state::online ? 0 : 1);
    }
}

// Unpaired, revoked and superseded end the authorization itself and clear its scope. The other
// four states leave it alone, so a desktop that is merely offline or being searched for keeps its
// scope.
TEST_F(Transport_connection_state, retiring_states_drop_the_authorization_scope)
{
    auto const transport = started_transport();
    Transport_log log(*transport);
    std::pair<Connection_state, bool> const cases[] {
        { Connection_state::unpaired, true },
        { Connection_state::revoked, true },
        { Connection_state::superseded, true },
        { Connection_state::offline, false },
        { Connection_state::connecting, false },
        { Connection_state::searching, false },
        { Connection_state::online, false },
    };
    for (auto const& [state, retiring] : cases) {
        SCOPED_TRACE(Transport_log::state_name(state).toStdString());
        // The scope is set again on each pass because a retiring state has just removed it. The
        // log is cleared afterwards so that this announcement is not counted as the one for the
        // removal.
        ASSERT_TRUE(Access::set_authorization_scope(*transport, u"scope-of-study"_s));
        log.clear();
        EXPECT_TRUE(Access::reset_connection_state(*transport, state));
        EXPECT_EQ(transport->authorization_scope(), retiring ? QString() : u"scope-of-study"_s);
        EXPECT_EQ(log.matching(u"authorization scope"_s).size(), retiring ? 1 : 0);
    }
    // Setting the same scope twice announces it once.
    log.clear();
    // Both calls return true although the second changes nothing, so the result does not tell
    // whether a signal was sent.
    ASSERT_TRUE(Access::set_authorization_scope(*transport, u"other"_s));
    ASSERT_TRUE(Access::set_authorization_scope(*transport, u"other"_s));
    EXPECT_EQ(log.matching(u"authorization scope"_s).size(), 1);
}

// Publishing a state emits several signals in turn, and a slot on an early one can re-enter the
// transport. The outer publication must then notice that its run is over and give up, or it would
// announce searching after the stop had announced offline.
TEST_F(Transport_connection_state, a_slot_that_stops_the_transport_ends_the_publication)
{
    auto const transport = started_transport();
    Transport_log log(*transport);
    int stops = 0;
    // Declared after the transport and the counter, the context is destroyed before them, which
    // disconnects the slot while the objects it captures still exist.
    QObject context;
    QObject::connect(
        transport.get(), &Corvantic_mobile_state_source::usage_history_changed, &context, [&] {
            // The counter lets just the first signal call stop(), so a further signal sent by the
            // stop itself does not recurse.
            if (stops++ == 0)
                transport->stop();
        });
    quint64 const generation = Access::generation(*transport);

    EXPECT_FALSE(Access::reset_connection_state(*transport, Connection_state::searching));
    // The advanced generation marks the end of the interrupted run: a value taken before the stop
    // no longer matches.
    EXPECT_GT(Access::generation(*transport), generation);
    // The only state published is the stop's own; the interrupted one never went out.
    EXPECT_EQ(log.matching(u"connection"_s), QStringList { u"connection offline"_s });
    EXPECT_FALSE(transport->connection_monitoring_requested());
}

// Each case destroys the transport from a different signal, so each of these emission points must
// be followed by a check that the object still exists before any member is touched again.
TEST_F(Transport_connection_state, a_slot_that_destroys_the_transport_ends_the_publication)
{
    using T = Corvantic_mobile_state_source;
    struct Case {
        char const* name;
        // The signal differs from case to case, so the table stores a function that makes the
        // connection, and the loop supplies the same destroying slot to each.
        std::function<void(T*, QObject*, std::function<void()>)> connect;
    };
    Case const cases[] {
        { "usage history",
            [](T* t, QObject* c, auto f) {
                QObject::connect(t, &T::usage_history_changed, c, f);
            } },
        { "usage activity",
            [](T* t, QObject* c, auto f) {
                QObject::connect(t, &T::usage_activity_changed, c, f);
            } },
        { "combined usage",
            [](T* t, QObject* c, auto f) {
                QObject::connect(t, &T::usage_combined_changed, c, f);
            } },
        { "session actions",
            [](T* t, QObject* c, auto f) {
                QObject::connect(t, &T::session_actions_state_changed, c, f);
            } },
        { "accounts",
            [](T* t, QObject* c, auto f) {
                QObject::connect(t, &T::accounts_launchers_changed, c, f);
            } },
        { "connection",
            [](T* t, QObject* c, auto f) { QObject::connect(t, &T::connection_changed, c, f); } },
        { "scope",
            [](T* t, QObject* c, auto f) {
                QObject::connect(t, &T::authorization_scope_changed, c, f);
            } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Corvantic_mobile_transport_source> transport = started_transport();
        // Without a scope in place there would be none to remove, and the case that waits for the
        // scope signal would never destroy the transport.
        ASSERT_TRUE(Access::set_authorization_scope(*transport, u"scope-of-study"_s));
        // The slot empties the unique_ptr during the call, so the test goes through a QPointer,
        // which turns null when the object is destroyed.
        QPointer<Corvantic_mobile_transport_source> const watched = transport.get();
        QObject context;
        c.connect(transport.get(), &context, [&transport] { transport.reset(); });
        // Revoked reaches all seven signals: it withdraws the usage, session action and account
        // data, publishes the connection and clears the scope. A false result tells the caller
        // that the transport must not be used any more.
        EXPECT_FALSE(Access::reset_connection_state(*watched, Connection_state::revoked));
        EXPECT_TRUE(watched.isNull());
    }
}

TEST_F(
    Transport_connection_state, a_repeated_recovery_diagnostic_is_logged_once_and_emitted_each_time)
{
    // The log lines are debug messages, so the category has to be enabled for the recorder to see
    // them. The rule applies to the whole process and is therefore cleared at the end.
    QLoggingCategory::setFilterRules(u"corvantic.mobile.debug=true"_s);
    auto const transport = started_transport();
    QList<std::pair<QString, QVariantMap>> emitted;
    QObject context;
    QObject::connect(transport.get(), &Corvantic_mobile_transport_source::recovery_diagnostic,
        &context, [&](QString const& event, QVariantMap const& fields) {
            emitted.append({ event, fields });
        });
    // Filtering by category and prefix keeps other debug output of the transport out of the count.
    auto const recovery_lines = [](corvantic::testing::Message_recorder const& recorder) {
        QStringList lines;
        for (corvantic::testing::Logged_message const& message : recorder.messages()) {
            if (message.category == u"corvantic.mobile"_s
                && message.text.startsWith(u"CORVANTIC_MOBILE_RECOVERY "_s))
                lines.append(message.text);
        }
        return lines;
    };
    {
        corvantic::testing::Message_recorder const recorder;
        // The first two differ in generation alone, which does not make a report new; the third
        // has another round. Of the four reports below, 4/1 is logged, 5/1 is skipped as a repeat,
        // 5/2 is logged, and the same 5/2 is logged again under another event name. That makes
        // three lines but four signals.
        QVariantMap const first { { u"generation"_s, 4 }, { u"round"_s, 1 } };
        QVariantMap const again { { u"generation"_s, 5 }, { u"round"_s, 1 } };
        QVariantMap const other { { u"generation"_s, 5 }, { u"round"_s, 2 } };
        Access::report_recovery_diagnostic(*transport, u"locator_round"_s, first);
        Access::report_recovery_diagnostic(*transport, u"locator_round"_s, again);
        Access::report_recovery_diagnostic(*transport, u"locator_round"_s, other);
        Access::report_recovery_diagnostic(*transport, u"locator_finished"_s, other);
        EXPECT_EQ(recovery_lines(recorder),
            (QStringList {
                uR"(CORVANTIC_MOBILE_RECOVERY {"event":"locator_round","generation":4,"round":1})"_s,
                uR"(CORVANTIC_MOBILE_RECOVERY {"event":"locator_round","generation":5,"round":2})"_s,
                uR"(CORVANTIC_MOBILE_RECOVERY {"event":"locator_finished","generation":5,"round":2})"_s }));
        // Entry 1 is read next, so the count must be right before the list is indexed.
        ASSERT_EQ(emitted.size(), 4);
        // This is the report that was left out of the log; listeners still receive it with its own
        // generation, 5.
        EXPECT_EQ(emitted[1].first, u"locator_round"_s);
        EXPECT_EQ(emitted[1].second, again);
    }
    {
        // A new run reports again what the last one already logged.
        transport->stop();
        transport->start();
        // Recording begins after the restart, so lines written while stopping or starting do not
        // count.
        corvantic::testing::Message_recorder const recorder;
        Access::report_recovery_diagnostic(
            *transport, u"locator_round"_s, { { u"generation"_s, 9 }, { u"round"_s, 1 } });
        EXPECT_EQ(recovery_lines(recorder).size(), 1);
    }
    QLoggingCategory::setFilterRules(QString());
}

class Transport_network_observer : public Transport_test { };

// The observer's activity follows the run, while its lifetime follows the transport: stop()
// deactivates it, and destroying the transport destroys it.
TEST_F(Transport_network_observer, runs_from_start_to_stop)
{
    seed(1);
    auto transport = make_transport();
    transport->start();
    EXPECT_TRUE(network->active);
    // A change while nothing is established and the network path is the same leaves the run be.
    network->trigger();
    EXPECT_TRUE(transport->connection_monitoring_requested());
    transport->stop();
    EXPECT_FALSE(network->active);
    // Counted before the transport is destroyed, so the one stop comes from stop() and not from
    // the destructor.
    EXPECT_EQ(network->stops, 1);
    transport.reset();
    EXPECT_FALSE(network->exists);
}

// Watching the network is optional for a run. If the observer cannot start, the transport logs a
// warning and keeps monitoring the connection.
TEST_F(Transport_network_observer, a_run_goes_on_without_it)
{
    seed(1);
    // Set before start(), since that is when the transport tries to start the observer.
    network->startable = false;
    auto const transport = make_transport();
    corvantic::testing::Message_recorder const recorder;
    transport->start();
    EXPECT_TRUE(transport->connection_monitoring_requested());
    QStringList warnings;
    for (corvantic::testing::Logged_message const& message : recorder.messages()) {
        if (message.type == QtWarningMsg && message.category == u"corvantic.mobile"_s)
            warnings.append(message.text);
    }
    // Comparing the whole list also requires that the warning appears once and that no other
    // warning is logged in this category.
    EXPECT_EQ(warnings, QStringList { u"Network changes could not be monitored."_s });
}

} // namespace
} // namespace corvantic_mobile
