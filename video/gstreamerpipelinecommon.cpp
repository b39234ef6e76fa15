#include "video/gstreamerpipelinecommon.h"

#include <gst/app/gstappsrc.h>

#include <cstring>
#include <ctime>
#include <stdexcept>

namespace GstreamerPipelineCommon {

namespace {
constexpr char kNoPipeline[] = "Unable to create gstreamer pipeline";
}

GstElement* parsePipeline(const std::string& description)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline != nullptr)
        gst_object_ref_sink(pipeline);
    if (error != nullptr) {
        const std::string text = error->message != nullptr ? error->message : "";
        g_error_free(error);
        // A missing element still leaves a partial pipeline behind.
        if (pipeline != nullptr)
            gst_object_unref(pipeline);
        throw std::runtime_error(text);
    }
    if (pipeline == nullptr)
        throw std::runtime_error(kNoPipeline);
    return pipeline;
}

GstElement* elementByName(GstElement* pipeline, const char* name, const char* failure)
{
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name);
    if (element == nullptr) {
        gst_object_unref(pipeline);
        throw std::runtime_error(failure);
    }
    return element;
}

bool lockForPush(pthread_mutex_t* lock)
{
    timespec deadline {};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kPushLockWaitSeconds;
    return pthread_mutex_timedlock(lock, &deadline) == 0;
}

void pushCopy(GstElement* appSource, const void* data, unsigned int size)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    if (buffer == nullptr)
        return;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        std::memcpy(map.data, data, size);
        gst_buffer_unmap(buffer, &map);
    }
    gst_app_src_push_buffer(GST_APP_SRC(appSource), buffer);
}

void addBusWatch(GstElement* pipeline, GstBusFunc callback, gpointer userData)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_add_watch(bus, callback, userData);
    gst_object_unref(bus);
}

void removeBusWatch(GstElement* pipeline)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    if (bus == nullptr)
        return;
    gst_bus_remove_watch(bus);
    gst_object_unref(bus);
}

std::string errorText(GstMessage* message)
{
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text = error != nullptr && error->message != nullptr ? error->message : "";
    if (error != nullptr)
        g_error_free(error);
    g_free(debug);
    return text;
}

bool isNullStateChange(GstMessage* message)
{
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_STATE_CHANGED)
        return false;
    GstState oldState = GST_STATE_VOID_PENDING;
    GstState newState = GST_STATE_VOID_PENDING;
    gst_message_parse_state_changed(message, &oldState, &newState, nullptr);
    return newState == GST_STATE_NULL;
}

} // namespace GstreamerPipelineCommon
