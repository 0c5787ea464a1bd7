// The camera permission and the device label as the production pairing hooks get them, with
// the host's stand-in activity answering from threads of its own.
#include "mobile/src/mobile_camera_permission.h"
#include "mobile/src/mobile_pairing_device_label.h"
#include "platform/host/host_camera_permission.h"

#include <QObject>
#include <QSysInfo>
#include <QTest>

#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace corvantic_mobile {
namespace {

using namespace Qt::Literals::StringLiterals;
using corvantic::host::Host_camera_permission;
using corvantic::host::set_host_camera_permission;

// An upper bound, not a fixed delay: qWaitFor returns as soon as its condition holds, so a passing
// test does not use up the 30 seconds.
constexpr int wait_ms = 30'000;

class Camera_permission : public testing::Test {
protected:
    // The activity's settings belong to the process and outlive the test object. Without this
    // reset, a test run later in the same process would start with, say, a refused request.
    void TearDown() override { set_host_camera_permission({}); }

    // Asks through the production request and records the one answer.
    struct Request {
        // Empty until the callback has run, then the value of its latest run.
        std::optional<Mobile_camera_permission> answer;
        // Counted apart from the value, because a second answer with the same value would
        // otherwise go unnoticed.
        int answers = 0;
    };
    // The callback and the caller share one record. A late answer therefore writes to memory that
    // still exists, even after the caller has let go of its pointer.
    std::shared_ptr<Request> request(QObject* requester)
    {
        auto const result = std::make_shared<Request>();
        request_mobile_camera_permission(requester, [result](Mobile_camera_permission value) {
            result->answer = value;
            ++result->answers;
        });
        // The record may already hold an answer here, since a request that cannot be made runs the
        // callback before it returns.
        return result;
    }
};

TEST_F(Camera_permission, the_first_request_of_a_process_is_number_one)
{
    // Each test runs in a process of its own under CTest; run together, an earlier one asked.
    if (corvantic::host::host_last_camera_permission_request() != 0)
        GTEST_SKIP() << "a request was made earlier in this process";
    QObject requester;
    auto const answered = request(&requester);
    // The number is given out inside the request call, so it can be read before the answer
    // arrives.
    EXPECT_EQ(corvantic::host::host_last_camera_permission_request(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered->answers > 0; }, wait_ms));
    EXPECT_EQ(answered->answer, Mobile_camera_permission::granted);
}

TEST_F(Camera_permission, maps_the_activity_statuses)
{
    struct Case {
        std::int32_t status;
        Mobile_camera_permission permission;
    };
    // Statuses 0, 1, 2 and 4 each have a meaning of their own. 3 means unavailable, and the
    // unknown values 5, 7 and -1 are read the same way, so an unexpected status is not taken for a
    // permission.
    Case const cases[] = {
        { 0, Mobile_camera_permission::granted },
        { 1, Mobile_camera_permission::denied },
        { 2, Mobile_camera_permission::disabled },
        { 3, Mobile_camera_permission::unavailable },
        { 4, Mobile_camera_permission::not_granted },
        { 5, Mobile_camera_permission::unavailable },
        { 7, Mobile_camera_permission::unavailable },
        { -1, Mobile_camera_permission::unavailable },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.status);
        // Checks the mapping by itself first, which tells a wrong mapping apart from a fault in
        // the delivery below.
        EXPECT_EQ(mobile_camera_permission_from_status(c.status), c.permission);

        // The same answer from another thread reaches the requester on the main thread, after
        // the request returned.
        set_host_camera_permission({ .answer = c.status });
        QObject requester;
        auto const answered = request(&requester);
        // No events have been processed since the request, so a queued answer cannot have run yet.
        // A count of 1 here would mean that the callback ran inside the request.
        EXPECT_EQ(answered->answers, 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return answered->answers > 0; }, wait_ms));
        EXPECT_EQ(answered->answer, c.permission);
        // One more pass of the event loop gives a duplicate that is already queued the chance to
        // raise the count.
        QTest::qWait(0);
        EXPECT_EQ(answered->answers, 1);
    }
}

TEST_F(Camera_permission, checks_the_activity)
{
    struct Case {
        char const* name;
        Host_camera_permission activity;
        Mobile_camera_permission expected;
    };
    // The last row says granted but has no activity, which shows that the missing activity
    // outweighs the grant.
    Case const cases[] = {
        { "granted", { .granted = true }, Mobile_camera_permission::granted },
        { "not yet granted", { .granted = false }, Mobile_camera_permission::request_required },
        { "no activity", { .activity = false, .granted = true },
            Mobile_camera_permission::unavailable },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        set_host_camera_permission(c.activity);
        EXPECT_EQ(mobile_camera_permission(), c.expected);
    }
}

TEST_F(Camera_permission, answers_unavailable_at_once_when_it_cannot_ask)
{
    struct Case {
        char const* name;
        Host_camera_permission activity;
    };
    Case const cases[] = {
        { "no activity", { .activity = false } },
        { "request refused", { .request_accepted = false } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        set_host_camera_permission(c.activity);
        QObject requester;
        auto const answered = request(&requester);
        // Checked before any event is processed, so the callback must have run inside the request
        // call.
        EXPECT_EQ(answered->answers, 1);
        EXPECT_EQ(answered->answer, Mobile_camera_permission::unavailable);
        QTest::qWait(0);
        EXPECT_EQ(answered->answers, 1);
    }
}

TEST_F(Camera_permission, drops_the_answer_of_a_destroyed_requester_and_unknown_identities)
{
    // Without an answer set, the activity leaves the request open, and the test decides when an
    // answer comes and for which number.
    set_host_camera_permission({ .answer = std::nullopt });
    auto requester = std::make_unique<QObject>();
    auto const answered = request(requester.get());
    std::int64_t const request_id = corvantic::host::host_last_camera_permission_request();
    requester.reset();
    // True says only that the answer was passed on. It is returned here for a requester that is
    // gone, and further down for a number that no request has.
    ASSERT_TRUE(corvantic::host::answer_host_camera_permission_request(request_id, 0));
    // Nothing should happen, so there is no condition to wait for. The 50 ms give a wrong delivery
    // time to show itself.
    QTest::qWait(50);
    EXPECT_EQ(answered->answers, 0);

    // An answer for an identity nobody waits for, or a second answer, changes nothing.
    QObject other;
    auto const waiting = request(&other);
    std::int64_t const waiting_id = corvantic::host::host_last_camera_permission_request();
    EXPECT_GT(waiting_id, request_id);
    ASSERT_TRUE(corvantic::host::answer_host_camera_permission_request(waiting_id + 100, 0));
    QTest::qWait(50);
    EXPECT_EQ(waiting->answers, 0);
    // Both answers are sent before events are processed. Status 1, denied, comes first and has to
    // win over the later 0, granted.
    ASSERT_TRUE(corvantic::host::answer_host_camera_permission_request(waiting_id, 1));
    ASSERT_TRUE(corvantic::host::answer_host_camera_permission_request(waiting_id, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return waiting->answers > 0; }, wait_ms));
    QTest::qWait(50);
    EXPECT_EQ(waiting->answers, 1);
    EXPECT_EQ(waiting->answer, Mobile_camera_permission::denied);
}

TEST(Mobile_pairing_device_label, names_the_device_from_its_build_fields)
{
    // The product name depends on the machine that runs the test, so the expected fallback is
    // worked out here instead of being written into the table.
    QString const product = QSysInfo::prettyProductName().simplified();
    QString const fallback = product.isEmpty() ? u"Corvantic Mobile"_s : product;
    QString const long_model = QString(257, u'm');
    struct Case {
        QString manufacturer;
        QString model;
        QString expected;
    };
    // The manufacturer goes in front unless the model already begins with it as a whole word in
    // any case: "ACME X1" stays, "Acmephone" becomes "Acme Acmephone". The limit is 256 UTF-8
    // bytes. "Acme " plus 253 letters makes 258, so the model stands alone; 128 two-byte letters
    // make exactly 256 and pass, 129 make 258 and give the fallback.
    Case const cases[] = {
        { u"Acme"_s, u"Phone_8"_s, u"Acme Phone 8"_s },
        { u"acme"_s, u"ACME X1"_s, u"ACME X1"_s },
        { u"Acme"_s, u"acme"_s, u"acme"_s },
        { u"Acme"_s, u"Acmephone"_s, u"Acme Acmephone"_s },
        { u"  Big__Maker "_s, u" Tab\t 10 "_s, u"Big Maker Tab 10"_s },
        { u"unknown"_s, u"UNKNOWN"_s, fallback },
        { u"Unknown"_s, u"Pixel 9"_s, u"Pixel 9"_s },
        { QString(), u"Pixel 9"_s, u"Pixel 9"_s },
        { QString(), QString(), fallback },
        { QString(), long_model, fallback },
        { u"Acme"_s, QString(253, u'm'), QString(253, u'm') }, // the candidate is too long
        { QString(), u"Pix\u00e9l \u2013 9"_s, u"Pix\u00e9l \u2013 9"_s },
        { QString(), QString(128, u'\u00e9'), QString(128, u'\u00e9') }, // 256 UTF-8 bytes
        { QString(), QString(129, u'\u00e9'), fallback },
        { QString(), u"Pixel\u00009"_s, fallback },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE((c.manufacturer + u" / "_s + c.model).toStdString());
        EXPECT_EQ(mobile_pairing_device_label(c.manufacturer, c.model), c.expected);
    }
}

} // namespace
} // namespace corvantic_mobile
