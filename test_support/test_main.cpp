#include <gtest/gtest.h>

#ifdef CORVANTIC_GUI_TEST_MAIN
#include <QGuiApplication>
using Test_application = QGuiApplication;
#else
#include <QCoreApplication>
using Test_application = QCoreApplication;
#endif

int main(int argc, char** argv)
{
#ifdef CORVANTIC_GUI_TEST_MAIN
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    testing::InitGoogleTest(&argc, argv);
    Test_application application(argc, argv);
    return RUN_ALL_TESTS();
}
