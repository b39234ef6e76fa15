// The network stream's peer check and the launch description it builds for an accepted peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video/gstreamerstreampipeline.h"

namespace {
struct PeerCase
{
    std::string ip;
    std::string port;
    bool accepted;
};
} // namespace

TEST(VideoStreamPeer, OnlyDottedDecimalAddressesAndDecimalPortsAreAccepted)
{
    const std::vector<PeerCase> cases = {
        { "192.168.42.255", "49152", true },
        { "127.0.0.1", "8083", true },
        { "0.0.0.0", "1", true },
        { "255.255.255.255", "65535", true },
        { "10.0.0.1", "0", false },
        { "10.0.0.1", "65536", false },
        { "10.0.0.1", "99999", false },
        { "10.0.0.1", "123456", false },
        { "10.0.0.1", "", false },
        { "10.0.0.1", "8001 ", false },
        { "10.0.0.1", " 8001", false },
        { "10.0.0.1", "+8001", false },
        { "10.0.0.1", "-1", false },
        { "10.0.0.1", "0x1f41", false },
        { "10.0.0.1", "08001", false }, // a leading zero could be read as octal
        { "10.0.0.1 ", "8001", false },
        { " 10.0.0.1", "8001", false },
        { "10.0.0.1.5", "8001", false },
        { "10.0.0", "8001", false },
        { "10.0.0.", "8001", false },
        { ".10.0.0", "8001", false },
        { "10..0.1", "8001", false },
        { "", "8001", false },
        { "10.0.0.256", "8001", false },
        { "1000.0.0.1", "8001", false },
        { "010.0.0.1", "8001", false }, // "010" is 8 to inet_aton
        { "10.0.00.1", "8001", false },
        { "10.0.0.1a", "8001", false },
        { "0x7f.0.0.1", "8001", false },
        { "phone.local", "8001", false },
        { "10.0.0.1 port=9 ! filesink location=/tmp/x", "8001", false },
        { "10.0.0.1", "8001 ! fakesink", false },
        { std::string("10.0.0.1\0", 9), "8001", false },
    };
    for (const PeerCase& peer : cases) {
        EXPECT_EQ(GstreamerStreamPipeline::isValidPeer(peer.ip, peer.port), peer.accepted)
            << "ip '" << peer.ip << "' port '" << peer.port << "'";
    }
}

TEST(VideoStreamPeer, DescriptionHasOneHeadForEveryPeerAndEndsWithThePeersUdpsink)
{
    const std::string head
        = "v4l2src device=/dev/video0 name=v4l2src ! queue ! videoconvert ! "
          "video/x-raw,width=720,height=576,framerate=25/1 ! queue ! "
          "omxh264enc name=omxh264enc target-bitrate=4000000 control-rate=1 b-frames=0 !  rtph264pay ! udpsink host=";
    ASSERT_EQ(head.size(), 228u);
    const std::vector<std::pair<std::string, std::string>> peers
        = { { "192.168.42.255", "49152" }, { "10.0.0.1", "8001" }, { "127.0.0.1", "8083" } };
    for (const auto& [ip, port] : peers) {
        const std::string description = GstreamerStreamPipeline::launchDescription(ip, port);
        EXPECT_EQ(description.substr(0, 228), head) << ip;
        EXPECT_EQ(description.substr(228), ip + " port=" + port + " sync=false");
    }
}
