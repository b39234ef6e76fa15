#include <gtest/gtest.h>

#include "platform/network.h"

namespace {

// A line as the kernel writes it: tab-separated, padded with spaces to 127 characters.
QByteArray routeLine(const char* interface, const char* destination, const char* gateway, const char* mask)
{
    QByteArray line
        = QByteArray(interface) + '\t' + destination + '\t' + gateway + "\t0003\t0\t0\t0\t" + mask + "\t0\t0\t0";
    return line.leftJustified(127, ' ') + '\n';
}

const QByteArray kRouteHeader = QByteArray("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\t"
                                           "Window\tIRTT")
                                    .leftJustified(127, ' ')
    + '\n';

} // namespace

TEST(Network, TheDefaultRouteIsThePhone)
{
    struct Case
    {
        const char* name;
        QByteArray table;
        const char* gateway;
        const char* interface;
    };
    const Case cases[] = {
        { "tethered over USB",
            kRouteHeader + routeLine("usb0", "0000A8C0", "00000000", "00FFFFFF")
                + routeLine("usb0", "00000000", "012AA8C0", "00000000"),
            "192.168.42.1", "usb0" },
        { "the first default route counts",
            kRouteHeader + routeLine("eth0", "00000000", "0101A8C0", "00000000")
                + routeLine("usb0", "00000000", "012AA8C0", "00000000"),
            "192.168.1.1", "eth0" },
        { "no default route", kRouteHeader + routeLine("usb0", "0000A8C0", "00000000", "00FFFFFF"), "", "" },
        { "a default destination with a mask is no default route",
            kRouteHeader + routeLine("usb0", "00000000", "012AA8C0", "000000FF"), "", "" },
        // What the controller has always made of them: a pair that is no hexadecimal number reads as 0.
        { "a gateway pair that is no number", kRouteHeader + routeLine("usb0", "00000000", "012AA8CZ", "00000000"),
            "0.168.42.1", "usb0" },
        { "a gateway of the wrong width", kRouteHeader + routeLine("usb0", "00000000", "12AA8C0", "00000000"),
            "0.140.170.18", "usb0" },
        { "a route without a gateway", kRouteHeader + routeLine("usb0", "00000000", "00000000", "00000000"), "0.0.0.0",
            "usb0" },
        { "too few fields", "usb0\t00000000\t012AA8C0\t0003\n", "", "" },
        { "empty", "", "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Network::DefaultRoute route = Network::defaultRoute(c.table);
        EXPECT_EQ(route.gateway, QLatin1String(c.gateway));
        EXPECT_EQ(route.interface, QLatin1String(c.interface));
    }
}

TEST(Network, AnEstablishedConnectionToTheAppIsFoundInTheTcpTable)
{
    // 192.168.42.100:41000 to 192.168.42.1:8082, established (01), and one to another port listening (0A).
    const QByteArray table
        = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
          "   0: 642AA8C0:A028 012AA8C0:1F92 01 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
          "   1: 642AA8C0:A029 012AA8C0:1F93 0A 00000000:00000000 00:00000000 00000000     0        0 2 1\n";
    EXPECT_TRUE(Network::hasEstablished(table, QStringLiteral("192.168.42.1"), Network::kAppPort));
    EXPECT_FALSE(Network::hasEstablished(table, QStringLiteral("192.168.42.1"), 8083));
    EXPECT_FALSE(Network::hasEstablished(table, QStringLiteral("192.168.42.2"), Network::kAppPort));
    EXPECT_FALSE(Network::hasEstablished(table, QStringLiteral("not an address"), Network::kAppPort));
    EXPECT_FALSE(Network::hasEstablished(QByteArray(), QStringLiteral("192.168.42.1"), Network::kAppPort));
}
