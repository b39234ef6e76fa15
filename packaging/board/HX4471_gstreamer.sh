#!/bin/sh
# The receiver of the controller's local output, started with the controller and running alongside it.
# The controller sends the camera as H.264 in RTP to 127.0.0.1:8083 while no phone is tethered; this decodes
# it with the GPU's decoder and shows it on the framebuffer, which the firmware puts out on the composite
# (PAL) output (sdtv_mode=2 in config.txt). While the phone is tethered nothing arrives and the receiver
# waits. If the pipeline ends (a decoder error), it starts again after a pause.
port=8083
decoder=omxh264dec
framebuffer=/dev/fb0
# Milliseconds of jitter buffer; the sender is on the same machine.
latency=100
# Seconds between restarts.
restart_delay=2
# What the controller's PAL pipeline sends: rtph264pay's dynamic payload type.
rtp_caps="application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96"

if [ $# -ne 0 ]; then
  echo "usage: HX4471_gstreamer.sh" >&2
  exit 2
fi

while :; do
  gst-launch-1.0 -q udpsrc address=127.0.0.1 port="$port" caps="$rtp_caps" \
    ! rtpjitterbuffer latency="$latency" ! rtph264depay ! h264parse ! "$decoder" \
    ! videoconvert ! videoscale ! fbdevsink device="$framebuffer" sync=false
  echo "HX4471_gstreamer: local output receiver ended, starting again in $restart_delay s"
  sleep "$restart_delay" || exit 1
done
