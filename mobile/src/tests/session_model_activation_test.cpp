// The session model under a QGuiApplication: becoming active re-evaluates liveness at once,
// without waiting for the timer.
#include "mobile/src/corvantic_mobile_session_model.h"
#include "mobile/src/tests/session_model_watch.h"
#include "mobile/src/tests/session_samples.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using namespace session_samples;
using Model = Corvantic_mobile_session_model;
using Roles = Model::Roles;

TEST(Session_model_activation, an_active_application_re_evaluates_liveness)
{
    ASSERT_NE(qGuiApp, nullptr);
    testing::Session_model_watch watch;
    Model& model = watch.model;
    model.set_sessions(
        { changed(live(u"s"_s), [](Mirrored_session& s) { s.activity_age_ms = 44'900; }) });
    ASSERT_EQ(model.index(0).data(Roles::liveness).toInt(), 1);

    // Time passes while no event is handled, as when the phone was asleep; the timer cannot fire.
    QDeadlineTimer const past_the_step(std::chrono::milliseconds(150));
    while (!past_the_step.hasExpired())
        QThread::msleep(10);
    QSignalSpy data_changed(&model, &Model::dataChanged);

    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(data_changed.size(), 0) << "only becoming active counts";
    EXPECT_EQ(model.index(0).data(Roles::liveness).toInt(), 1);

    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    ASSERT_EQ(data_changed.size(), 1);
    EXPECT_EQ(data_changed.at(0).at(2).value<QList<int>>(),
        (QList<int> { Roles::activity_age_ms, Roles::liveness }));
    EXPECT_EQ(model.index(0).data(Roles::liveness).toInt(), 2);
    EXPECT_GT(model.liveness_timer_remaining_ms(), 100'000);
    EXPECT_TRUE(watch.shadow_matches());
}

} // namespace
} // namespace corvantic_mobile
