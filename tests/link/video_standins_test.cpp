// The encoder stand-in honours what the controller asks of the platform's encoder: the bitrate in bit/s,
// the number of B-frames and the profile of its caps.
#include <gst/app/gstappsink.h>

#include <gtest/gtest.h>

#include <vector>

#include "link/video_support.h"

using namespace VideoTest;

namespace {

constexpr int kFrames = 50;
constexpr double kFrameRate = 25;

// Reads H.264 exp-Golomb numbers from the start of a NAL unit's payload.
class BitReader
{
public:
    BitReader(const unsigned char* data, size_t size)
        : m_data(data)
        , m_size(size)
    { }
    unsigned bit()
    {
        if (m_at >= m_size * 8)
            return 0;
        const unsigned value = (m_data[m_at / 8] >> (7 - m_at % 8)) & 1;
        ++m_at;
        return value;
    }
    unsigned ue()
    {
        int zeros = 0;
        while (bit() == 0 && zeros < 32)
            ++zeros;
        unsigned value = 0;
        for (int i = 0; i < zeros; ++i)
            value = (value << 1) | bit();
        return (1u << zeros) - 1 + value;
    }

private:
    const unsigned char* m_data;
    size_t m_size;
    size_t m_at = 0;
};

struct Encoded
{
    size_t bytes = 0;
    int spsProfile = -1;
    int bSlices = 0;
    int slices = 0;
};

void scanAccessUnit(const std::vector<unsigned char>& data, Encoded* encoded)
{
    for (size_t at = 0; at + 4 < data.size(); ++at) {
        if (!(data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1))
            continue;
        const size_t nal = at + 3;
        const int type = data[nal] & 0x1f;
        if (type == 7 && encoded->spsProfile < 0)
            encoded->spsProfile = data[nal + 1];
        if (type == 1 || type == 5) {
            BitReader reader(&data[nal + 1], data.size() - nal - 1);
            reader.ue(); // first_mb_in_slice
            ++encoded->slices;
            if (reader.ue() % 5 == 1)
                ++encoded->bSlices;
        }
    }
}

Encoded encode(const char* encoderSettings, GstCaps* caps)
{
    const std::string description
        = std::string("v4l2src ! videoconvert ! video/x-raw,width=720,height=576,framerate=25/1 ! "
                      "omxh264enc name=encoder ")
        + encoderSettings + " ! appsink name=sink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    Encoded encoded;
    if (pipeline == nullptr)
        return encoded;
    if (caps != nullptr) {
        GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "encoder");
        g_object_set(encoder, "caps", caps, nullptr);
        gst_object_unref(encoder);
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (int frame = 0; frame < kFrames; ++frame) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
        if (sample == nullptr)
            break;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            encoded.bytes += map.size;
            scanAccessUnit(std::vector<unsigned char>(map.data, map.data + map.size), &encoded);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return encoded;
}

double megabitsPerSecond(const Encoded& encoded)
{
    return encoded.bytes * 8.0 / (kFrames / kFrameRate) / 1e6;
}

} // namespace

TEST(VideoStandInEncoder, HonoursBitrateBFramesAndTheCapsProfile)
{
    HX4471_VIDEO_TEST_WITH(Elements::StandIns);

    GstCaps* baseline = gst_caps_new_simple(
        "video/x-h264", "profile", G_TYPE_STRING, "baseline", "level", G_TYPE_STRING, "3", nullptr);
    const Encoded low = encode("target-bitrate=1000000 control-rate=1 b-frames=0", baseline);
    gst_caps_unref(baseline);
    const Encoded high = encode("target-bitrate=4000000 control-rate=1 b-frames=2", nullptr);

    ASSERT_GT(low.slices, kFrames / 2);
    ASSERT_GT(high.slices, kFrames / 2);
    EXPECT_EQ(low.spsProfile, 66); // baseline
    EXPECT_NE(high.spsProfile, 66);
    EXPECT_EQ(low.bSlices, 0);
    EXPECT_GT(high.bSlices, 0);
    // x264's rate control lands near its target over two seconds, the first key frame included.
    RecordProperty("low_mbits", std::to_string(megabitsPerSecond(low)));
    RecordProperty("high_mbits", std::to_string(megabitsPerSecond(high)));
    EXPECT_GT(megabitsPerSecond(low), 0.5);
    EXPECT_LT(megabitsPerSecond(low), 2.0);
    EXPECT_GT(megabitsPerSecond(high), 2.0);
    EXPECT_LT(megabitsPerSecond(high), 8.0);
}
