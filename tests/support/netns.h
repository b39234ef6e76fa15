#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A named network namespace ("ip netns") that a system test makes for a simulated network, removed again
// whatever happens: the destructor ends the processes still inside and deletes it, and making one first
// removes those that earlier test runs left behind (their maker's process is gone). Names carry the
// maker's pid, so tests running side by side never touch each other's. Needs root.
class NetworkNamespace
{
public:
    // Makes "hx4471net-<pid>-<role>" with loopback up; isValid() tells whether that worked.
    explicit NetworkNamespace(const QString& role);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool isValid() const;
    QString name() const;

    // Runs "ip -n NAME <arguments>"; true when it succeeded.
    bool ip(const QStringList& arguments) const;
    // The command line that runs a program inside: "ip netns exec NAME <program> <arguments>".
    QStringList execCommand(const QString& program, const QStringList& arguments = {}) const;
    // Runs a program inside and waits for it; its standard output, or an empty text when it failed.
    QByteArray run(const QString& program, const QStringList& arguments = {}, int timeoutMs = 10000) const;

    // Removes namespaces of this kind whose maker has ended, with the processes left inside them.
    static void removeStale();

private:
    static void remove(const QString& name);

    QString m_name;
    bool m_valid = false;
};

// A phone tethered to the unit over USB: two namespaces joined by a veth pair, "usb0" on the unit's side
// with an address, a broadcast address and a default route through the phone.
class TetheredNetwork
{
public:
    static constexpr char kUnitInterface[] = "usb0";
    static constexpr char kUnitAddress[] = "192.168.42.129";
    static constexpr char kBroadcast[] = "192.168.42.255";
    static constexpr char kPhoneAddress[] = "192.168.42.1";

    TetheredNetwork();

    // Builds the link; false (with the failing step in error()) when it could not be built.
    bool setUp();
    // Takes the link away, as unplugging the phone does.
    bool unplug();
    QString error() const;

    NetworkNamespace unit;
    NetworkNamespace phone;

private:
    bool step(const NetworkNamespace& in, const QStringList& arguments);
    QString m_error;
};
