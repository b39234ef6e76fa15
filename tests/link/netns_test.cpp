// The link tests run in a namespace of their own: only loopback is there.
#include <QNetworkInterface>

#include <gtest/gtest.h>

TEST(LinkTestNamespace, OnlyLoopbackIsUp)
{
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (interface.flags().testFlag(QNetworkInterface::IsUp)) {
            EXPECT_TRUE(interface.flags().testFlag(QNetworkInterface::IsLoopBack)) << interface.name().toStdString();
        }
    }
}
