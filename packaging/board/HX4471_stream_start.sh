#!/bin/sh
# Streams the camera to the tethered network until HX4471_stream_stop.sh runs:
#   HX4471_stream_start.sh ADDRESS PORT
# ADDRESS is an IPv4 address (the controller passes the tethered network's broadcast address), PORT a UDP
# port. H.264 from the GPU's encoder in RTP over UDP, as the app receives it. The stream's process id is
# kept in a pid file so that the stop script ends exactly this stream.
# The camera; a technician sets another in /etc/default/hx4471.
defaults=${HX4471_DEFAULTS:-/etc/default/hx4471}
device=/dev/video0
# The value of the last "KEY=VALUE" line for KEY in the settings file, without quotes; read, never run.
setting() {
  sed -n "s/^[[:space:]]*$1=[\"']\{0,1\}\([^\"']*\)[\"']\{0,1\}[[:space:]]*\$/\1/p" "$defaults" 2>/dev/null | tail -n 1
}
HX4471_CAMERA_DEVICE=$(setting HX4471_CAMERA_DEVICE)
# A device path goes into the launch description as one word: no blanks, quotes or "!".
case $HX4471_CAMERA_DEVICE in /dev/*[!A-Za-z0-9/_.:-]* | /dev/*..*) ;; /dev/?*) device=$HX4471_CAMERA_DEVICE ;; esac
bitrate=4000000
# Resent with every key frame so that the app can join the stream at any time.
config_interval=1
# Tenths of a second to wait for the controller's local output to let go of the camera (below).
free_wait=50
# The service's RuntimeDirectory, owned by the controller's user.
run_dir=${HX4471_RUN_DIR:-/run/hx4471}
pid_file=$run_dir/stream.pid

usage() {
  echo "usage: HX4471_stream_start.sh IPV4-ADDRESS PORT" >&2
  exit 2
}

is_ipv4() {
  case $1 in '' | *[!0-9.]* | .* | *. | *..*) return 1 ;; esac
  saved_ifs=$IFS
  IFS=.
  # shellcheck disable=SC2086 # split into the four octets; only digits and dots are left
  set -- $1
  IFS=$saved_ifs
  [ $# -eq 4 ] || return 1
  for octet in "$@"; do
    case $octet in 0?* | ????*) return 1 ;; esac
    [ "$octet" -le 255 ] || return 1
  done
}

is_port() {
  case $1 in '' | *[!0-9]* | 0* | ??????*) return 1 ;; esac
  [ "$1" -le 65535 ]
}

[ $# -eq 2 ] || usage
is_ipv4 "$1" || usage
is_port "$2" || usage

# The camera serves one pipeline at a time: end a stream that is still running.
/bin/sh "$(dirname "$0")/HX4471_stream_stop.sh"

# The controller stops its local output and starts this script 100 ms later; a pipeline that is slower to
# let go of the camera still holds it, and a V4L2 capture device serves one process: v4l2src would fail
# with "Device or resource busy". Wait until nothing has the device open, for a bounded time.
if command -v fuser >/dev/null 2>&1; then
  waited=0
  while fuser -s "$device" 2>/dev/null && [ "$waited" -lt "$free_wait" ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
fi

mkdir -p "$run_dir" || exit 1
echo $$ >"$pid_file.new" && mv -f "$pid_file.new" "$pid_file" || exit 1
# exec keeps this process id, the one in the pid file.
exec gst-launch-1.0 -q v4l2src device="$device" ! queue ! videoconvert \
  ! video/x-raw,width=720,height=576,framerate=25/1 ! queue \
  ! omxh264enc target-bitrate="$bitrate" control-rate=1 \
  ! rtph264pay config-interval="$config_interval" pt=96 \
  ! udpsink host="$1" port="$2" sync=false
