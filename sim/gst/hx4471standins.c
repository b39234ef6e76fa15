/* Stand-ins for the unit's camera and hardware H.264 encoder, for development machines and tests.
 *
 *  v4l2src     the analogue camera behind /dev/video0: a live 720x576 source at 25 frames per second of a
 *              moving test pattern (a bin around videotestsrc). When HX4471_CAMERA_MISSING is set to
 *              anything but "" or "0", or to the device's own path, it fails to open the device with the
 *              error message the real source posts. With HX4471_CAMERA_FRAMES set to a number, it
 *              delivers that many frames and then ends, like a camera that is unplugged. With
 *              HX4471_CAMERA_CONTROL naming a file, the camera is unplugged while that file holds
 *              "unplugged": a running source ends its stream within a second (it looks once per 25
 *              frames), and a start fails as for a missing device; plugged in again, the next start
 *              delivers.
 *  omxh264enc  the GPU's OpenMAX H.264 encoder: a bin around Debian's x264enc and a caps filter. It takes
 *              the properties the controller sets (target-bitrate in bit/s, control-rate, b-frames, caps)
 *              and hands them on to x264enc.
 *
 * Never loaded by the controller on the unit: scripts/gst-standins-env puts this plugin, and no
 * video4linux2 plugin, on a private plugin path with a private registry. */
#include <gst/gst.h>

#include <stdlib.h>
#include <string.h>

#include "platform/version.h"

#define HX4471_CAMERA_MISSING_VARIABLE "HX4471_CAMERA_MISSING"
#define HX4471_CAMERA_FRAMES_VARIABLE "HX4471_CAMERA_FRAMES"
#define HX4471_CAMERA_CONTROL_VARIABLE "HX4471_CAMERA_CONTROL"
#define HX4471_CAMERA_UNPLUGGED "unplugged"
/* A running source looks at the control file once a second. */
#define HX4471_CAMERA_CHECK_FRAMES 25
#define HX4471_DEFAULT_DEVICE "/dev/video0"
#define HX4471_PAL_CAPS "video/x-raw,format=YUY2,width=720,height=576,framerate=25/1"
/* x264enc takes kbit/s, the platform's encoder bit/s. */
#define HX4471_BITS_PER_KBIT 1000u
/* An IDR picture every second, so that a receiver that joins late can start decoding soon. */
#define HX4471_KEY_INTERVAL_FRAMES 25

/* ---------------------------------------------------------------------------------------------------- */
/* Camera source                                                                                         */

#define HX4471_TYPE_CAMERA_SRC (hx4471_camera_src_get_type())
G_DECLARE_FINAL_TYPE(Hx4471CameraSrc, hx4471_camera_src, HX4471, CAMERA_SRC, GstBin)

struct _Hx4471CameraSrc
{
    GstBin parent;
    gchar* device;
    GstElement* pattern; /* owned by the bin */
    guint frames_since_check; /* streaming thread only */
};

enum { CAMERA_PROP_0, CAMERA_PROP_DEVICE };

G_DEFINE_TYPE(Hx4471CameraSrc, hx4471_camera_src, GST_TYPE_BIN)

static GstStaticPadTemplate camera_src_template
    = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(HX4471_PAL_CAPS));

/* Whether the control file, if one is named, says the camera is unplugged. */
static gboolean camera_is_unplugged(void)
{
    const char* control = g_getenv(HX4471_CAMERA_CONTROL_VARIABLE);
    gchar* content = NULL;
    if (control == NULL || control[0] == '\0' || !g_file_get_contents(control, &content, NULL, NULL))
        return FALSE;
    const gboolean unplugged = g_str_has_prefix(g_strstrip(content), HX4471_CAMERA_UNPLUGGED);
    g_free(content);
    return unplugged;
}

/* Once a second of frames: an unplugged camera ends the running stream, as the real source does when its
 * device goes away. The end-of-stream goes out from the streaming thread in the frame's place; the test
 * source's next frame then meets it and the source stops. */
static GstPadProbeReturn camera_check_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data)
{
    (void)info;
    Hx4471CameraSrc* self = HX4471_CAMERA_SRC(user_data);
    if (++self->frames_since_check < HX4471_CAMERA_CHECK_FRAMES)
        return GST_PAD_PROBE_OK;
    self->frames_since_check = 0;
    if (!camera_is_unplugged())
        return GST_PAD_PROBE_OK;
    gst_pad_push_event(pad, gst_event_new_eos());
    return GST_PAD_PROBE_DROP;
}

static gboolean camera_is_missing(const Hx4471CameraSrc* self)
{
    if (camera_is_unplugged())
        return TRUE;
    const char* missing = g_getenv(HX4471_CAMERA_MISSING_VARIABLE);
    if (missing == NULL || missing[0] == '\0' || strcmp(missing, "0") == 0)
        return FALSE;
    if (missing[0] != '/')
        return TRUE;
    return self->device != NULL && strcmp(missing, self->device) == 0;
}

static GstStateChangeReturn hx4471_camera_src_change_state(GstElement* element, GstStateChange transition)
{
    Hx4471CameraSrc* self = HX4471_CAMERA_SRC(element);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY && camera_is_missing(self)) {
        /* The real source's report for a device node that is not there. */
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Cannot identify device '%s'.", self->device),
            ("system error: No such file or directory"));
        return GST_STATE_CHANGE_FAILURE;
    }
    if (transition == GST_STATE_CHANGE_NULL_TO_READY && self->pattern != NULL) {
        const char* frames = g_getenv(HX4471_CAMERA_FRAMES_VARIABLE);
        const gint64 count = frames != NULL ? g_ascii_strtoll(frames, NULL, 10) : 0;
        g_object_set(self->pattern, "num-buffers", count > 0 && count <= G_MAXINT ? (gint)count : -1, NULL);
    }
    return GST_ELEMENT_CLASS(hx4471_camera_src_parent_class)->change_state(element, transition);
}

static void hx4471_camera_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    Hx4471CameraSrc* self = HX4471_CAMERA_SRC(object);
    if (id == CAMERA_PROP_DEVICE) {
        g_free(self->device);
        self->device = g_value_dup_string(value);
    } else {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void hx4471_camera_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    Hx4471CameraSrc* self = HX4471_CAMERA_SRC(object);
    if (id == CAMERA_PROP_DEVICE)
        g_value_set_string(value, self->device);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void hx4471_camera_src_finalize(GObject* object)
{
    g_free(HX4471_CAMERA_SRC(object)->device);
    G_OBJECT_CLASS(hx4471_camera_src_parent_class)->finalize(object);
}

static void hx4471_camera_src_init(Hx4471CameraSrc* self)
{
    self->device = g_strdup(HX4471_DEFAULT_DEVICE);

    GstElement* pattern = gst_element_factory_make("videotestsrc", "pattern");
    GstElement* format = gst_element_factory_make("capsfilter", "format");
    if (pattern == NULL || format == NULL) {
        /* A plugin path without videotestsrc: the source stays empty and fails its state change. */
        g_warning("hx4471 camera stand-in: videotestsrc or capsfilter is missing");
        if (pattern)
            gst_object_unref(pattern);
        if (format)
            gst_object_unref(format);
        return;
    }
    /* Live, like a capture card: frames come at 25 per second of real time. SMPTE bars that scroll. */
    gst_util_set_object_arg(G_OBJECT(pattern), "pattern", "smpte");
    g_object_set(pattern, "is-live", TRUE, "horizontal-speed", 4, NULL);
    GstCaps* caps = gst_caps_from_string(HX4471_PAL_CAPS);
    g_object_set(format, "caps", caps, NULL);
    gst_caps_unref(caps);

    self->pattern = pattern;
    gst_bin_add_many(GST_BIN(self), pattern, format, NULL);
    gst_element_link(pattern, format);
    GstPad* target = gst_element_get_static_pad(format, "src");
    gst_pad_add_probe(target, GST_PAD_PROBE_TYPE_BUFFER, camera_check_probe, self, NULL);
    GstPad* ghost = gst_ghost_pad_new_from_template("src", target, gst_static_pad_template_get(&camera_src_template));
    gst_object_unref(target);
    gst_element_add_pad(GST_ELEMENT(self), ghost);
    GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SOURCE);
}

static void hx4471_camera_src_class_init(Hx4471CameraSrcClass* klass)
{
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    object_class->set_property = hx4471_camera_src_set_property;
    object_class->get_property = hx4471_camera_src_get_property;
    object_class->finalize = hx4471_camera_src_finalize;
    element_class->change_state = hx4471_camera_src_change_state;

    g_object_class_install_property(object_class, CAMERA_PROP_DEVICE,
        g_param_spec_string(
            "device", "Device", "Device location", HX4471_DEFAULT_DEVICE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    gst_element_class_add_static_pad_template(element_class, &camera_src_template);
    gst_element_class_set_static_metadata(element_class, "HX4471 camera stand-in", "Source/Video",
        "Moving PAL test pattern in place of the unit's camera", "HX4471");
}

/* ---------------------------------------------------------------------------------------------------- */
/* H.264 encoder                                                                                         */

/* The platform encoder's rate control modes, by the same numbers and nicks. */
typedef enum {
    HX4471_CONTROL_RATE_DISABLE = 0,
    HX4471_CONTROL_RATE_VARIABLE = 1,
    HX4471_CONTROL_RATE_CONSTANT = 2,
    HX4471_CONTROL_RATE_VARIABLE_SKIP_FRAMES = 3,
    HX4471_CONTROL_RATE_CONSTANT_SKIP_FRAMES = 4,
} Hx4471ControlRate;

static GType hx4471_control_rate_get_type(void)
{
    static GType type = 0;
    static const GEnumValue values[] = {
        { HX4471_CONTROL_RATE_DISABLE, "Disable", "disable" },
        { HX4471_CONTROL_RATE_VARIABLE, "Variable", "variable" },
        { HX4471_CONTROL_RATE_CONSTANT, "Constant", "constant" },
        { HX4471_CONTROL_RATE_VARIABLE_SKIP_FRAMES, "Variable Skip Frames", "variable-skip-frames" },
        { HX4471_CONTROL_RATE_CONSTANT_SKIP_FRAMES, "Constant Skip Frames", "constant-skip-frames" },
        { 0, NULL, NULL },
    };
    if (g_once_init_enter(&type)) {
        GType registered = g_enum_register_static("Hx4471StandInControlRate", values);
        g_once_init_leave(&type, registered);
    }
    return type;
}

#define HX4471_TYPE_H264_ENC (hx4471_h264_enc_get_type())
G_DECLARE_FINAL_TYPE(Hx4471H264Enc, hx4471_h264_enc, HX4471, H264_ENC, GstBin)

struct _Hx4471H264Enc
{
    GstBin parent;
    GstElement* x264; /* owned by the bin */
    GstElement* output; /* caps filter after x264enc, owned by the bin */
    guint target_bitrate;
    Hx4471ControlRate control_rate;
    guint b_frames;
    GstCaps* caps;
};

enum { ENC_PROP_0, ENC_PROP_TARGET_BITRATE, ENC_PROP_CONTROL_RATE, ENC_PROP_B_FRAMES, ENC_PROP_CAPS };

#define HX4471_DEFAULT_TARGET_BITRATE 4000000u
/* VBV windows of x264enc, in milliseconds: a loose one for variable rate, a tight one for constant rate. */
#define HX4471_VARIABLE_VBV_MS 2000u
#define HX4471_CONSTANT_VBV_MS 300u

G_DEFINE_TYPE(Hx4471H264Enc, hx4471_h264_enc, GST_TYPE_BIN)

static GstStaticPadTemplate enc_sink_template
    = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw,format=I420"));
static GstStaticPadTemplate enc_src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-h264,stream-format=byte-stream,alignment=au"));

static void apply_rate_control(Hx4471H264Enc* self)
{
    if (self->x264 == NULL)
        return;
    guint kbits = self->target_bitrate / HX4471_BITS_PER_KBIT;
    g_object_set(self->x264, "bitrate", kbits > 0 ? kbits : 1u, NULL);
    switch (self->control_rate) {
    case HX4471_CONTROL_RATE_DISABLE:
        gst_util_set_object_arg(G_OBJECT(self->x264), "pass", "quant");
        break;
    case HX4471_CONTROL_RATE_VARIABLE:
    case HX4471_CONTROL_RATE_VARIABLE_SKIP_FRAMES:
        gst_util_set_object_arg(G_OBJECT(self->x264), "pass", "cbr");
        g_object_set(self->x264, "vbv-buf-capacity", HX4471_VARIABLE_VBV_MS, NULL);
        break;
    case HX4471_CONTROL_RATE_CONSTANT:
    case HX4471_CONTROL_RATE_CONSTANT_SKIP_FRAMES:
        gst_util_set_object_arg(G_OBJECT(self->x264), "pass", "cbr");
        g_object_set(self->x264, "vbv-buf-capacity", HX4471_CONSTANT_VBV_MS, NULL);
        break;
    }
}

/* The output caps: byte-stream access units, with the profile that the caps property asks for. The level is
 * left to x264, which picks the one the picture size, rate and bitrate need. */
static void apply_output_caps(Hx4471H264Enc* self)
{
    if (self->output == NULL)
        return;
    GstCaps* output = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    if (self->caps != NULL && !gst_caps_is_empty(self->caps) && !gst_caps_is_any(self->caps)) {
        const gchar* profile = gst_structure_get_string(gst_caps_get_structure(self->caps, 0), "profile");
        if (profile != NULL)
            gst_caps_set_simple(output, "profile", G_TYPE_STRING, profile, NULL);
    }
    g_object_set(self->output, "caps", output, NULL);
    gst_caps_unref(output);
}

static void hx4471_h264_enc_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    Hx4471H264Enc* self = HX4471_H264_ENC(object);
    switch (id) {
    case ENC_PROP_TARGET_BITRATE:
        self->target_bitrate = g_value_get_uint(value);
        apply_rate_control(self);
        break;
    case ENC_PROP_CONTROL_RATE:
        self->control_rate = (Hx4471ControlRate)g_value_get_enum(value);
        apply_rate_control(self);
        break;
    case ENC_PROP_B_FRAMES:
        self->b_frames = g_value_get_uint(value);
        if (self->x264 != NULL)
            g_object_set(self->x264, "bframes", self->b_frames, NULL);
        break;
    case ENC_PROP_CAPS:
        gst_caps_replace(&self->caps, (GstCaps*)gst_value_get_caps(value));
        apply_output_caps(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void hx4471_h264_enc_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    Hx4471H264Enc* self = HX4471_H264_ENC(object);
    switch (id) {
    case ENC_PROP_TARGET_BITRATE:
        g_value_set_uint(value, self->target_bitrate);
        break;
    case ENC_PROP_CONTROL_RATE:
        g_value_set_enum(value, self->control_rate);
        break;
    case ENC_PROP_B_FRAMES:
        g_value_set_uint(value, self->b_frames);
        break;
    case ENC_PROP_CAPS:
        gst_value_set_caps(value, self->caps);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void hx4471_h264_enc_finalize(GObject* object)
{
    Hx4471H264Enc* self = HX4471_H264_ENC(object);
    gst_caps_replace(&self->caps, NULL);
    G_OBJECT_CLASS(hx4471_h264_enc_parent_class)->finalize(object);
}

static void add_ghost(GstElement* bin, GstElement* inner, const char* pad_name, GstStaticPadTemplate* templ)
{
    GstPad* target = gst_element_get_static_pad(inner, pad_name);
    GstPad* ghost = gst_ghost_pad_new_from_template(pad_name, target, gst_static_pad_template_get(templ));
    gst_object_unref(target);
    gst_element_add_pad(bin, ghost);
}

static void hx4471_h264_enc_init(Hx4471H264Enc* self)
{
    self->target_bitrate = HX4471_DEFAULT_TARGET_BITRATE;
    self->control_rate = HX4471_CONTROL_RATE_VARIABLE;
    self->b_frames = 0;
    self->caps = NULL;
    self->x264 = gst_element_factory_make("x264enc", "x264");
    self->output = gst_element_factory_make("capsfilter", "output");
    if (self->x264 == NULL || self->output == NULL) {
        /* A plugin path without x264enc: the encoder stays empty and the pipeline fails to link. */
        g_warning("hx4471 encoder stand-in: x264enc or capsfilter is missing");
        if (self->x264)
            gst_object_unref(self->x264);
        if (self->output)
            gst_object_unref(self->output);
        self->x264 = self->output = NULL;
        return;
    }
    /* The fastest preset keeps a 2-core test machine at frame rate; properties set on x264enc below and
     * later override the preset's choices (x264enc applies them after the preset). */
    gst_util_set_object_arg(G_OBJECT(self->x264), "speed-preset", "ultrafast");
    g_object_set(self->x264, "key-int-max", HX4471_KEY_INTERVAL_FRAMES, "bframes", self->b_frames, NULL);
    apply_rate_control(self);
    apply_output_caps(self);

    gst_bin_add_many(GST_BIN(self), self->x264, self->output, NULL);
    gst_element_link(self->x264, self->output);
    add_ghost(GST_ELEMENT(self), self->x264, "sink", &enc_sink_template);
    add_ghost(GST_ELEMENT(self), self->output, "src", &enc_src_template);
}

static void hx4471_h264_enc_class_init(Hx4471H264EncClass* klass)
{
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    object_class->set_property = hx4471_h264_enc_set_property;
    object_class->get_property = hx4471_h264_enc_get_property;
    object_class->finalize = hx4471_h264_enc_finalize;

    const GParamFlags flags = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
    g_object_class_install_property(object_class, ENC_PROP_TARGET_BITRATE,
        g_param_spec_uint("target-bitrate", "Target Bitrate", "Target bitrate in bit/s", 0, G_MAXUINT,
            HX4471_DEFAULT_TARGET_BITRATE, flags));
    g_object_class_install_property(object_class, ENC_PROP_CONTROL_RATE,
        g_param_spec_enum("control-rate", "Control Rate", "Bitrate control method", hx4471_control_rate_get_type(),
            HX4471_CONTROL_RATE_VARIABLE, flags));
    g_object_class_install_property(object_class, ENC_PROP_B_FRAMES,
        g_param_spec_uint("b-frames", "B Frames", "Number of B-frames between I and P", 0, 16, 0, flags));
    g_object_class_install_property(object_class, ENC_PROP_CAPS,
        g_param_spec_boxed("caps", "Caps", "Output caps (the profile is honoured)", GST_TYPE_CAPS, flags));
    gst_element_class_add_static_pad_template(element_class, &enc_sink_template);
    gst_element_class_add_static_pad_template(element_class, &enc_src_template);
    gst_element_class_set_static_metadata(element_class, "HX4471 H.264 encoder stand-in", "Codec/Encoder/Video",
        "x264enc in place of the unit's hardware encoder", "HX4471");
}

/* ---------------------------------------------------------------------------------------------------- */

#ifdef HX4471_STANDIN_ENCODER_ONLY
/* ---------------------------------------------------------------------------------------------------- */
/* omxh264dec for the virtual unit's local output receiver: the GPU's decoder has no stand-in that decodes
 * without an extra codec library in the image, so each H.264 access unit becomes one grey PAL frame with the
 * unit's time stamps. What follows it (videoconvert, videoscale, fbdevsink on /dev/fb0) runs for real. */
#define HX4471_PAL_I420_CAPS "video/x-raw,format=I420,width=720,height=576,framerate=25/1"
#define HX4471_PAL_WIDTH 720
#define HX4471_PAL_HEIGHT 576
/* Mid-grey in Y, no colour in U and V. */
#define HX4471_GREY 0x80

typedef struct
{
    GstElement parent;
    GstPad* sink;
    GstPad* src;
    gboolean caps_sent;
} Hx4471H264Dec;
typedef struct
{
    GstElementClass parent_class;
} Hx4471H264DecClass;
#define HX4471_TYPE_H264_DEC (hx4471_h264_dec_get_type())
GType hx4471_h264_dec_get_type(void);
G_DEFINE_TYPE(Hx4471H264Dec, hx4471_h264_dec, GST_TYPE_ELEMENT)

static GstStaticPadTemplate dec_sink_template
    = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-h264"));
static GstStaticPadTemplate dec_src_template
    = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(HX4471_PAL_I420_CAPS));

static GstFlowReturn hx4471_h264_dec_chain(GstPad* pad, GstObject* parent, GstBuffer* input)
{
    (void)pad;
    Hx4471H264Dec* self = (Hx4471H264Dec*)parent;
    if (!self->caps_sent) {
        GstCaps* caps = gst_caps_from_string(HX4471_PAL_I420_CAPS);
        gst_pad_push_event(self->src, gst_event_new_caps(caps));
        gst_caps_unref(caps);
        self->caps_sent = TRUE;
    }
    const gsize size = HX4471_PAL_WIDTH * HX4471_PAL_HEIGHT * 3 / 2;
    GstBuffer* frame = gst_buffer_new_allocate(NULL, size, NULL);
    gst_buffer_memset(frame, 0, HX4471_GREY, size);
    GST_BUFFER_PTS(frame) = GST_BUFFER_PTS(input);
    GST_BUFFER_DURATION(frame) = GST_BUFFER_DURATION(input);
    gst_buffer_unref(input);
    return gst_pad_push(self->src, frame);
}

static gboolean hx4471_h264_dec_sink_event(GstPad* pad, GstObject* parent, GstEvent* event)
{
    /* The input's caps are the stream's, not the frames': the frames' caps go out with the first frame. */
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        gst_event_unref(event);
        return TRUE;
    }
    return gst_pad_event_default(pad, parent, event);
}

static void hx4471_h264_dec_init(Hx4471H264Dec* self)
{
    self->sink = gst_pad_new_from_static_template(&dec_sink_template, "sink");
    gst_pad_set_chain_function(self->sink, hx4471_h264_dec_chain);
    gst_pad_set_event_function(self->sink, hx4471_h264_dec_sink_event);
    gst_element_add_pad(GST_ELEMENT(self), self->sink);
    self->src = gst_pad_new_from_static_template(&dec_src_template, "src");
    gst_pad_use_fixed_caps(self->src);
    gst_element_add_pad(GST_ELEMENT(self), self->src);
    self->caps_sent = FALSE;
}

static void hx4471_h264_dec_class_init(Hx4471H264DecClass* klass)
{
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element_class, &dec_sink_template);
    gst_element_class_add_static_pad_template(element_class, &dec_src_template);
    gst_element_class_set_static_metadata(element_class, "HX4471 H.264 decoder stand-in", "Codec/Decoder/Video",
        "One grey PAL frame per access unit in place of the unit's hardware decoder", "HX4471");
}

/* The virtual unit's build: the encoder and the decoder, beside the system's own v4l2src on the kernel's
 * virtual camera. */
static gboolean plugin_init(GstPlugin* plugin)
{
    return gst_element_register(plugin, "omxh264enc", GST_RANK_PRIMARY, HX4471_TYPE_H264_ENC)
        && gst_element_register(plugin, "omxh264dec", GST_RANK_PRIMARY, HX4471_TYPE_H264_DEC);
}

#define PACKAGE "hx4471"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, hx4471encoder,
    "Stand-ins for the HX4471 unit's hardware H.264 encoder and decoder", plugin_init, HX4471_VERSION, "LGPL", "hx4471",
    "file:///home/pi/HX4471")
#else
static gboolean plugin_init(GstPlugin* plugin)
{
    return gst_element_register(plugin, "v4l2src", GST_RANK_PRIMARY, HX4471_TYPE_CAMERA_SRC)
        && gst_element_register(plugin, "omxh264enc", GST_RANK_PRIMARY, HX4471_TYPE_H264_ENC);
}

#define PACKAGE "hx4471"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, hx4471standins,
    "Stand-ins for the HX4471 unit's camera and hardware H.264 encoder", plugin_init, HX4471_VERSION, "LGPL", "hx4471",
    "file:///home/pi/HX4471")
#endif
