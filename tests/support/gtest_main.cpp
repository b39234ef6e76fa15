// Test main: a Qt core application for the event loop, then every test.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "events/eventtypes.h"

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    qRegisterMetaType<EVENT_TYPE_t>("EVENT_TYPE_t");
    qRegisterMetaType<SOURCE_TYPE_t>("SOURCE_TYPE_t");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
