#include <QSemaphore>
#include <QThreadPool>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#ifdef CORVANTIC_GUI_TEST_MAIN
#include <QGuiApplication>
using Test_application = QGuiApplication;
#else
#include <QCoreApplication>
using Test_application = QCoreApplication;
#endif

namespace {

// Pool threads are detached: one that used OpenSSL (random bytes for a stored record, say) frees
// its per-thread state while it exits, which can overlap the leak check at process exit and be
// reported as a leak. Every pool thread gives that state back here, inside a job, before main
// returns.
void release_pool_thread_state()
{
    QThreadPool* const pool = QThreadPool::globalInstance();
    pool->waitForDone();
    int const threads = pool->maxThreadCount();
    QSemaphore arrived;
    QSemaphore leave;
    // Each job holds its thread until all have arrived, so every thread runs exactly one.
    for (int i = 0; i < threads; ++i) {
        pool->start([&arrived, &leave] {
            OPENSSL_thread_stop();
            arrived.release();
            leave.acquire();
        });
    }
    arrived.acquire(threads);
    leave.release(threads);
    pool->waitForDone();
}

} // namespace

int main(int argc, char** argv)
{
#ifdef CORVANTIC_GUI_TEST_MAIN
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    testing::InitGoogleTest(&argc, argv);
    Test_application application(argc, argv);
    int const status = RUN_ALL_TESTS();
    release_pool_thread_state();
    return status;
}
