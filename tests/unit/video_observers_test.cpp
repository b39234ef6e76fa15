// The capture-status and playback-status cascades: who receives what, in which order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "video/error_handler.h"

namespace {

using Log = std::vector<std::string>;

// Writes "<id>:<operation>(<arguments>)" for every call into a shared log.
class CaptureRecorder : public VideoCaptureStatusHandler
{
public:
    void videoCaptureErrorHandler(bool flag, std::string text) override
    {
        add("error(" + std::to_string(flag) + "," + text + ")");
    }
    void jpegCompleteHandler(int number) override { add("jpeg(" + std::to_string(number) + ")"); }
    void jpegErrorHandler(int number, std::string text) override
    {
        add("jpegError(" + std::to_string(number) + "," + text + ")");
    }
    void videoRecordingCompleteHandler() override { add("recording"); }
    void videoShutdownCompleteHandler() override { add("shutdown"); }
    void cameraDetachedHandler() override { add("detached"); }
    void cameraAttachedHandler() override { add("attached"); }

    std::string id;
    Log* log = nullptr;

private:
    void add(const std::string& entry) { log->push_back(id + ":" + entry); }
};

class PlaybackRecorder : public VideoPlaybackStatusHandler
{
public:
    void videoPlaybackErrorHandler(std::string text) override { add("error(" + text + ")"); }
    void videoPlaybackPausedHandler() override { add("paused"); }
    void videoPlaybackRunningHandler() override { add("running"); }
    void videoShutdownCompleteHandler() override { add("shutdown"); }

    std::string id;
    Log* log = nullptr;

private:
    void add(const std::string& entry) { log->push_back(id + ":" + entry); }
};

void callEveryOperation(VideoCaptureStatusHandler& handler)
{
    handler.videoCaptureErrorHandler(false, "camera gone");
    handler.jpegCompleteHandler(3);
    handler.jpegErrorHandler(4, "disk full");
    handler.videoRecordingCompleteHandler();
    handler.videoShutdownCompleteHandler();
    handler.cameraDetachedHandler();
    handler.cameraAttachedHandler();
}

Log everyOperationFor(const std::vector<std::string>& ids)
{
    const std::vector<std::string> operations = { "error(0,camera gone)", "jpeg(3)", "jpegError(4,disk full)",
        "recording", "shutdown", "detached", "attached" };
    Log log;
    for (const std::string& operation : operations)
        for (const std::string& id : ids)
            log.push_back(id + ":" + operation);
    return log;
}

// Two recorders in one array: "low" is at the lower address.
struct Observers
{
    CaptureRecorder recorders[2];
    CaptureRecorder& low = recorders[0];
    CaptureRecorder& high = recorders[1];
    Log log;
    Observers()
    {
        low.id = "low";
        high.id = "high";
        low.log = high.log = &log;
    }
};

struct CaptureCase
{
    const char* name;
    std::function<void(CascadedCaptureStatusHandler&, Observers&)> setup;
    std::vector<std::string> receivers; // in the order they must be called
};

} // namespace

TEST(VideoCaptureCascade, DeliversEveryOperationToTheRegisteredObserversInAddressOrder)
{
    const std::vector<CaptureCase> cases = {
        { "empty", [](CascadedCaptureStatusHandler&, Observers&) {}, {} },
        { "one", [](CascadedCaptureStatusHandler& c, Observers& o) { c.registerObserver(&o.high); }, { "high" } },
        { "registered twice",
            [](CascadedCaptureStatusHandler& c, Observers& o) {
                c.registerObserver(&o.low);
                c.registerObserver(&o.low);
            },
            { "low" } },
        { "registered in reverse address order",
            [](CascadedCaptureStatusHandler& c, Observers& o) {
                c.registerObserver(&o.high);
                c.registerObserver(&o.low);
            },
            { "low", "high" } },
        { "unregistered one removed",
            [](CascadedCaptureStatusHandler& c, Observers& o) {
                c.registerObserver(&o.high);
                c.removeObserver(&o.low);
            },
            { "high" } },
        { "registered one removed",
            [](CascadedCaptureStatusHandler& c, Observers& o) {
                c.registerObserver(&o.low);
                c.registerObserver(&o.high);
                c.removeObserver(&o.low);
            },
            { "high" } },
        { "null ignored",
            [](CascadedCaptureStatusHandler& c, Observers& o) {
                c.registerObserver(nullptr);
                c.registerObserver(&o.low);
            },
            { "low" } },
    };
    for (const CaptureCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Observers observers;
        CascadedCaptureStatusHandler cascade;
        testCase.setup(cascade, observers);
        callEveryOperation(cascade);
        EXPECT_EQ(observers.log, everyOperationFor(testCase.receivers));
    }
}

TEST(VideoCaptureCascade, RemovalTakesEffectFromTheNextCall)
{
    Observers observers;
    CascadedCaptureStatusHandler cascade;
    cascade.registerObserver(&observers.low);
    cascade.cameraDetachedHandler();
    cascade.removeObserver(&observers.low);
    cascade.cameraAttachedHandler();
    EXPECT_EQ(observers.log, Log({ "low:detached" }));
}

TEST(VideoCaptureCascade, ChainOfTwoPassesTheProducersFlagAndTextUnchanged)
{
    Observers observers;
    CascadedCaptureStatusHandler first;
    CascadedCaptureStatusHandler second;
    first.registerObserver(&second);
    first.registerObserver(&observers.high);
    second.registerObserver(&observers.low);

    first.videoCaptureErrorHandler(false, "Could not open device '/dev/video0'");
    first.videoCaptureErrorHandler(true, "");

    Log expected;
    // The first cascade walks its own set by address: the second cascade and "high" in either order.
    const bool secondFirst
        = static_cast<VideoCaptureStatusHandler*>(&second) < static_cast<VideoCaptureStatusHandler*>(&observers.high);
    for (const std::string& call :
        { std::string("error(0,Could not open device '/dev/video0')"), std::string("error(1,)") }) {
        if (secondFirst) {
            expected.push_back("low:" + call);
            expected.push_back("high:" + call);
        } else {
            expected.push_back("high:" + call);
            expected.push_back("low:" + call);
        }
    }
    EXPECT_EQ(observers.log, expected);
}

TEST(VideoPlaybackCascade, DeliversOnceEachInAddressOrderUntilRemoved)
{
    PlaybackRecorder recorders[2];
    Log log;
    recorders[0].id = "low";
    recorders[1].id = "high";
    recorders[0].log = recorders[1].log = &log;

    CascadedPlaybackStatusHandler empty;
    empty.videoPlaybackErrorHandler("nothing");
    empty.videoShutdownCompleteHandler();

    CascadedPlaybackStatusHandler cascade;
    cascade.registerObserver(&recorders[1]);
    cascade.registerObserver(&recorders[0]);
    cascade.registerObserver(&recorders[1]);
    cascade.videoPlaybackErrorHandler("no file");
    cascade.videoPlaybackPausedHandler();
    cascade.removeObserver(&recorders[1]);
    cascade.videoPlaybackRunningHandler();
    cascade.videoShutdownCompleteHandler();

    EXPECT_EQ(log,
        Log({ "low:error(no file)", "high:error(no file)", "low:paused", "high:paused", "low:running",
            "low:shutdown" }));
}
