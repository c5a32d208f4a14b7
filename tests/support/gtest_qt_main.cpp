#include <QApplication>
#include <gtest/gtest.h>

// Every test binary gets a QApplication so that sockets, timers and the window can run
// under the offscreen platform; the event loop is spun by the tests themselves.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
