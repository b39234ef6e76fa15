#pragma once

#include <QByteArray>
#include <QString>

// The tethered network as the controller and the companions see it, written once: the phone is the unit's
// default gateway, and the app listens on a TCP port there, to which the controller connects.
namespace Network {

// The app's port on the phone.
inline constexpr quint16 kAppPort = 8082;

// The first default route of a kernel routing table (/proc/net/route): the gateway's dotted address and the
// interface it is reached through; both empty when the table has none. The controller connects to that
// gateway, and hx4471-status shows it as the phone. A gateway of 0.0.0.0 is a route without one.
struct DefaultRoute
{
    QString gateway;
    QString interface;
};
DefaultRoute defaultRoute(const QByteArray& routeTable);

// Whether a kernel TCP table (/proc/net/tcp) holds an established connection to the address and port.
bool hasEstablished(const QByteArray& tcpTable, const QString& address, quint16 port);

} // namespace Network
