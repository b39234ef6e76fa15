#!/usr/bin/env bash
# Runs the unit's board scripts on this machine with stand-ins for the CM3's tools first on PATH (gpioset,
# gpioget, gpioinfo, i2cget, gst-launch-1.0, sync, sleep) and checks what each one ran and printed,
# that the GPIO output lines stay held, that the settings of /etc/default/hx4471 are taken, and that outside
# text in an argument or a setting never reaches a tool.
#   tests/packaging/board-scripts-test.sh [BOARD_DIR]     (default: packaging/board)
# Argument lists of the cases are split on blanks only (read -a): nothing here evaluates them.
set -u
board=$(cd "${1:-$(dirname "$0")/../../packaging/board}" && pwd)
work=$(mktemp -d)
stubs=$work/stubs
background=()
cleanup() {
  local pid
  for pid in "${background[@]}" $(cat "$work"/run/gpio*.pid 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$stubs" "$work/out" "$work/rc" "$work/state" "$work/hooks" "$work/run" "$work/sys/bus/usb/devices"

# One stand-in under every tool's name: records "name args" in calls.log, prints out/NAME, exits with
# rc/NAME. gpioset in its signal mode holds its line (state/held.LINE: its pid and level) until it is ended,
# and gpioinfo lists the held lines as libgpiod 1.6 does. gst-launch-1.0 stays up until it is ended when
# state/gst-stay exists; sleep runs hooks/sleep.N on
# its N-th call, sleeps for real when state/sleep-real exists, and otherwise fails, which ends a script's
# watch loop. "injected" is what the refused cases try to smuggle in: it must never be called.
cat >"$stubs/stub" <<STUB
#!/bin/sh
name=\${0##*/}
work=$work
printf '%s\n' "\$name \$*" >>"\$work/calls.log"
case \$name in
  gpioset)
    case " \$* " in *" --mode=signal "*)
      for arg in "\$@"; do case \$arg in [0-9]*=[01]) held=\$arg ;; esac; done
      [ -f "\$work/rc/gpioset" ] && exit "\$(/bin/cat "\$work/rc/gpioset")"
      echo "\$\$ \${held#*=}" >"\$work/state/taking.\$\$" && /bin/mv "\$work/state/taking.\$\$" "\$work/state/held.\${held%%=*}"
      trap '/bin/rm -f "\$work/state/held.\${held%%=*}"; kill \$! 2>/dev/null; exit 143' TERM
      /bin/sleep 30 &
      wait
      exit 0 ;;
    esac ;;
  gpioinfo)
    for held in "\$work"/state/held.*; do
      [ -f "\$held" ] && printf '\tline %3s:      unnamed       "gpioset"  output  active-high [used]\n' "\${held##*.}"
    done
    exit 0 ;;
  gst-launch-1.0)
    if [ -f "\$work/state/gst-stay" ]; then
      trap 'kill \$! 2>/dev/null; exit 143' TERM
      /bin/sleep 30 &
      wait
    fi ;;
  sleep)
    count=\$((\$(/bin/cat "\$work/state/sleep.count" 2>/dev/null || echo 0) + 1))
    echo "\$count" >"\$work/state/sleep.count"
    if [ -f "\$work/hooks/sleep.\$count" ]; then /bin/sh "\$work/hooks/sleep.\$count"; exit 0; fi
    [ -f "\$work/state/sleep-real" ] && exec /bin/sleep "\$@"
    exit 1 ;;
esac
[ -f "\$work/out/\$name" ] && /bin/cat "\$work/out/\$name"
exit "\$(/bin/cat "\$work/rc/\$name" 2>/dev/null || echo 0)"
STUB
chmod +x "$stubs/stub"
for tool in gpioset gpioget gpioinfo i2cget gst-launch-1.0 sudo systemctl sync sleep injected; do
  ln -s stub "$stubs/$tool"
done

# shellcheck source=tests/packaging/checks.sh disable=SC1091
. "$(dirname "$0")/checks.sh"

# Runs a board script as the controller does ("/bin/sh SCRIPT ARGS"); sets rc, leaves stdout in out.txt.
run() {
  local script=$1
  shift
  : >"$work/calls.log"
  rm -f "$work/state/sleep.count"
  PATH=$stubs:/usr/bin:/bin HX4471_RUN_DIR=$work/run HX4471_SYSFS=$work/sys HX4471_DEFAULTS=$work/defaults \
    /bin/sh "$board/$script" "$@" >"$work/out.txt" 2>"$work/err.txt"
  rc=$?
}
calls_are() { [ "$(cat "$work/calls.log")" = "$1" ] || { echo "  calls: $(cat "$work/calls.log")" >&2; false; }; }
output_is() { [ "$(cat "$work/out.txt")" = "$1" ] || { echo "  output: $(cat "$work/out.txt")" >&2; false; }; }
rc_is() { [ "$rc" -eq "$1" ] || { echo "  exit status $rc" >&2; false; }; }
refused() { rc_is 2 && calls_are ""; }
running() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null && grep -q gst-launch "/proc/$1/cmdline" 2>/dev/null; }
wait_until() {
  local tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || return 1
    /bin/sleep 0.05
  done
}
# refuses SCRIPT "ARGS"...: each argument list, split on blanks, is refused before any tool runs.
refuses() {
  local script=$1 args words
  shift
  for args in "$@"; do
    read -r -a words <<<"$args"
    run "$script" "${words[@]}"
    refused
    check "$script refuses '$args'"
  done
}

# All nine are there, executable, POSIX sh.
for script in HX4471_gstreamer.sh HX4471_usb_monitor.sh HX4471_gpio_write.sh HX4471_gpio_read.sh \
  HX4471_sonde_en_write.sh HX4471_shutdown.sh HX4471_stream_start.sh HX4471_stream_stop.sh HX4471_bb_read.sh; do
  test -x "$board/$script" -a "$(head -n 1 "$board/$script")" = "#!/bin/sh"
  check "$script is an executable sh script"
done

# GPIO and sonde lines: BCM numbers on gpiochip0, each held by a gpioset of its own until the next write to
# the same line replaces it.
touch "$work/state/sleep-real"
holder() { cat "$work/run/gpio$1.pid" 2>/dev/null; }
# A process that ended may stay a zombie when nothing reaps it here: alive means it still has a command line.
alive() { [ -n "$(tr -d '\000' <"/proc/$1/cmdline" 2>/dev/null)" ]; }
holds() { [ "$(cat "$work/state/held.$1" 2>/dev/null)" = "$(holder "$1") $2" ] && alive "$(holder "$1")"; }
for case in "HX4471_gpio_write.sh 21 1|21 1" "HX4471_gpio_write.sh 21 0|21 0" "HX4471_gpio_write.sh 19 1|19 1" \
  "HX4471_gpio_write.sh 0 1|0 1" "HX4471_sonde_en_write.sh 43 1|43 1" "HX4471_sonde_en_write.sh 43 0|43 0"; do
  read -r -a words <<<"${case%%|*}"
  read -r -a held <<<"${case#*|}"
  previous=$(holder "${held[0]}")
  run "${words[@]}"
  rc_is 0 && [ "$(grep gpioset "$work/calls.log")" = "gpioset --mode=signal gpiochip0 ${held[0]}=${held[1]}" ] &&
    holds "${held[0]}" "${held[1]}" && { [ -z "$previous" ] || ! alive "$previous"; }
  check "${case%%|*} holds line ${held[0]} at ${held[1]}, in place of an earlier holder"
done
holds 21 0 && holds 19 1 && holds 0 1 && holds 43 0
check "each line keeps its own holder"
echo 1 >"$work/rc/gpioset"
run HX4471_gpio_write.sh 25 1
rc_is 1 && [ ! -e "$work/run/gpio25.pid" ] && [ ! -e "$work/state/held.25" ]
check "a gpioset that cannot take the line is a failed write"
rm -f "$work/rc/gpioset"
/bin/sleep 30 &
other=$!
background+=("$other")
echo "$other" >"$work/run/gpio25.pid"
run HX4471_gpio_write.sh 25 0
rc_is 0 && kill -0 "$other" && holds 25 0
check "a pid file naming a process that is no holder ends nothing"
kill "$other"
rm -f "$work/state/sleep-real"
# A GPIO number is digits, a level 0 or 1; anything else is refused before a tool runs.
for script in HX4471_gpio_write.sh HX4471_sonde_en_write.sh; do
  refuses "$script" "" "21" "21 2" "21 1 1" "x 1" "-1 1" "021 1" "1234 1" "21;injected 1" "21 1;injected" \
    "\$(injected) 1" "21=0 1" "21 1|injected"
  run "$script" "21 1" 1
  refused
  check "$script refuses one argument holding a blank"
done

echo 1 >"$work/out/gpioget"
run HX4471_gpio_read.sh 26
rc_is 0 && output_is 1 && calls_are "gpioget gpiochip0 26"
check "HX4471_gpio_read.sh 26 prints the level"
refuses HX4471_gpio_read.sh "" "26 27" "a" "26;injected" "026" "-26" "\`injected\`"

# Sensor board: register 0xRR on bus 1, device 0x48; the value as the controller parses it.
echo 0xf1 >"$work/out/i2cget"
run HX4471_bb_read.sh 0x12
rc_is 0 && output_is 0xf1 && calls_are "i2cget -y 1 0x48 0x12 b"
check "HX4471_bb_read.sh 0x12 prints the register"
run HX4471_bb_read.sh 0x1
rc_is 0 && calls_are "i2cget -y 1 0x48 0x1 b"
check "HX4471_bb_read.sh takes one hexadecimal digit"
echo "Error: Read failed" >"$work/out/i2cget"
echo 1 >"$work/rc/i2cget"
run HX4471_bb_read.sh 0x16
rc_is 1 && output_is ""
check "a failed I2C read prints nothing"
echo 0 >"$work/rc/i2cget"
echo "Warning: something" >"$work/out/i2cget"
run HX4471_bb_read.sh 0x16
rc_is 1 && output_is ""
check "an I2C answer that is no byte prints nothing"
# The bus and address from /etc/default/hx4471; a setting the script cannot use gives the default.
echo 0xf1 >"$work/out/i2cget"
rm -f "$work/rc/i2cget"
for case in "HX4471_I2C_BUS=3 HX4471_I2C_ADDRESS=0x49|i2cget -y 3 0x49 0x12 b" \
  "HX4471_I2C_BUS=3;injected HX4471_I2C_ADDRESS=0x78|i2cget -y 1 0x48 0x12 b" \
  "HX4471_I2C_BUS=\"2\" HX4471_I2C_ADDRESS=0x48;-f|i2cget -y 2 0x48 0x12 b"; do
  read -r -a words <<<"${case%%|*}"
  printf '%s\n' "${words[@]}" >"$work/defaults"
  run HX4471_bb_read.sh 0x12
  rc_is 0 && calls_are "${case#*|}"
  check "with /etc/default/hx4471 setting ${case%%|*}, HX4471_bb_read.sh runs ${case#*|}"
done
rm -f "$work/defaults"
refuses HX4471_bb_read.sh "" "12" "0x123" "0xg1" "0x12;injected" "0x12 0x13" "-y" "0X12" "0x\$(injected)"

# Shutdown: only the stand-ins on PATH, so that nothing real can be reached from here.
: >"$work/calls.log"
rm -f "$work/run/poweroff"
PATH=$stubs HX4471_RUN_DIR=$work/run /bin/sh "$board/HX4471_shutdown.sh" >"$work/out.txt" 2>&1
rc=$?
rc_is 0 && calls_are "sync " && [ -f "$work/run/poweroff" ]
check "HX4471_shutdown.sh syncs and leaves the power-off request for hx4471-poweroff.path"
: >"$work/calls.log"
rm -f "$work/run/poweroff"
PATH=$stubs HX4471_RUN_DIR=$work/run /bin/sh "$board/HX4471_shutdown.sh" now >"$work/out.txt" 2>&1
rc=$?
refused && [ ! -e "$work/run/poweroff" ]
check "HX4471_shutdown.sh refuses arguments"

# Stream start and stop: the pipeline to the given address and port, ended through the pid file.
touch "$work/state/gst-stay" "$work/state/sleep-real"
start_stream() {
  : >"$work/calls.log"
  PATH=$stubs:/usr/bin:/bin HX4471_RUN_DIR=$work/run HX4471_DEFAULTS=$work/defaults \
    /bin/sh "$board/HX4471_stream_start.sh" "$@" >/dev/null 2>&1 &
  stream=$!
  background+=("$stream")
}
stream_pid_is() { [ "$(cat "$work/run/stream.pid" 2>/dev/null)" = "$1" ]; }
start_stream 192.168.42.255 49152
wait_until running "$stream"
wait_until stream_pid_is "$stream"
check "the stream start keeps its pid"
calls_are "gst-launch-1.0 -q v4l2src device=/dev/video0 ! queue ! videoconvert ! video/x-raw,width=720,height=576,framerate=25/1 ! queue ! omxh264enc target-bitrate=4000000 control-rate=1 ! rtph264pay config-interval=1 pt=96 ! udpsink host=192.168.42.255 port=49152 sync=false"
check "the stream runs the encoder pipeline to the address and port"
first=$stream
start_stream 10.0.0.255 8001
wait_until running "$stream"
wait_until stream_pid_is "$stream"
! running "$first" && running "$stream"
check "a second start ends the first stream"
run HX4471_stream_stop.sh
rc_is 0 && ! running "$stream" && [ ! -e "$work/run/stream.pid" ]
check "the stop ends the stream and removes the pid file"
wait "$stream" 2>/dev/null
run HX4471_stream_stop.sh
rc_is 0
check "a stop without a stream does nothing"

# The camera still held by the controller's local output: the stream waits until it is free (fuser says
# so), and starts within its bound when it never is.
cat >"$stubs/fuser" <<FUSER
#!/bin/sh
printf '%s\n' "fuser \$*" >>"$work/calls.log"
count=\$((\$(/bin/cat "$work/state/fuser.count" 2>/dev/null || echo 0) + 1))
echo "\$count" >"$work/state/fuser.count"
[ "\$count" -le "\$(/bin/cat "$work/state/fuser.busy")" ]
FUSER
chmod +x "$stubs/fuser"
for busy in 3 1000; do
  echo "$busy" >"$work/state/fuser.busy"
  rm -f "$work/state/fuser.count"
  start_stream 192.168.42.255 49152
  wait_until running "$stream"
  checks=$(grep -c '^fuser -s /dev/video0$' "$work/calls.log")
  if [ "$busy" -eq 3 ]; then [ "$checks" -eq 4 ]; else [ "$checks" -ge 50 ] && [ "$checks" -le 52 ]; fi &&
    [ "$(tail -n 1 "$work/calls.log" | cut -d' ' -f1)" = gst-launch-1.0 ]
  check "with the camera busy for $busy looks, the stream starts after $([ "$busy" -eq 3 ] && echo 4 || echo "its bound of 5 s")"
  run HX4471_stream_stop.sh
  wait "$stream" 2>/dev/null
done
rm -f "$stubs/fuser"

# The camera device from /etc/default/hx4471, taken only as one plain path under /dev.
for case in "/dev/v4l/by-path/platform-3f980000.usb-usb-0:1.2:1.0-video-index0|/dev/v4l/by-path/platform-3f980000.usb-usb-0:1.2:1.0-video-index0" \
  "/dev/video0 ! injected|/dev/video0" "/tmp/video1|/dev/video0" "/dev/../tmp/x|/dev/video0"; do
  echo "HX4471_CAMERA_DEVICE=${case%%|*}" >"$work/defaults"
  start_stream 192.168.42.255 49152
  wait_until running "$stream"
  grep -q "v4l2src device=${case#*|} !" "$work/calls.log"
  check "with the camera device '${case%%|*}' set, the stream reads ${case#*|}"
  run HX4471_stream_stop.sh
  wait "$stream" 2>/dev/null
done
rm -f "$work/defaults"

# A pid file naming another process (its id reused) or holding garbage kills nothing.
/bin/sleep 30 &
other=$!
background+=("$other")
echo "$other" >"$work/run/stream.pid"
run HX4471_stream_stop.sh
rc_is 0 && kill -0 "$other"
check "the stop leaves a process that is no stream alone"
echo "1; injected" >"$work/run/stream.pid"
run HX4471_stream_stop.sh
rc_is 0 && [ ! -e "$work/run/stream.pid" ] && calls_are ""
check "the stop ignores a pid file with garbage"
kill "$other"
rm -f "$work/state/gst-stay" "$work/state/sleep-real"

refuses HX4471_stream_start.sh "" "192.168.42.255" "192.168.42.255 49152 1" "256.1.1.1 49152" "1.2.3 49152" \
  "1.2.3.4.5 49152" "01.2.3.4 49152" "1..2.3 49152" ".1.2.3 49152" "1.2.3.4. 49152" "a.b.c.d 49152" \
  "-1.2.3.4 49152" "1.2.3.4;injected 49152" "\$(injected) 49152" "1.2.3.4 0" "1.2.3.4 65536" "1.2.3.4 08001" \
  "1.2.3.4 80a" "1.2.3.4 8001;injected" "1.2.3.4 -1" "1.2.3.4 1000000" "1.2.3.4 8001|injected"
run HX4471_stream_stop.sh now
rc_is 2
check "HX4471_stream_stop.sh refuses arguments"

# Local output receiver: RTP H.264 from 127.0.0.1:8083 to the framebuffer, started again when it ends.
echo 1 >"$work/rc/gst-launch-1.0"
echo : >"$work/hooks/sleep.1"
run HX4471_gstreamer.sh
receiver="gst-launch-1.0 -q udpsrc address=127.0.0.1 port=8083 caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 ! rtpjitterbuffer latency=100 ! rtph264depay ! h264parse ! omxh264dec ! videoconvert ! videoscale ! fbdevsink device=/dev/fb0 sync=false"
calls_are "$(printf '%s\nsleep 2\n%s\nsleep 2' "$receiver" "$receiver")"
check "HX4471_gstreamer.sh receives port 8083 and starts again after a pause"
rm -f "$work/hooks/sleep.1" "$work/rc/gst-launch-1.0"

# USB monitor: a phone plugged in (a USB device and usb0 up), then unplugged.
sys=$work/sys
mkdir -p "$sys/bus/usb/devices/usb1" "$sys/bus/usb/devices/1-1:1.0"
echo 1d6b >"$sys/bus/usb/devices/usb1/idVendor"
echo 0002 >"$sys/bus/usb/devices/usb1/idProduct"
cat >"$work/hooks/sleep.1" <<HOOK
mkdir -p "$sys/bus/usb/devices/1-1" "$sys/class/net/usb0"
echo 18d1 >"$sys/bus/usb/devices/1-1/idVendor"
echo 4ee3 >"$sys/bus/usb/devices/1-1/idProduct"
printf 'Pixel\033[2J 7\n' >"$sys/bus/usb/devices/1-1/product"
echo up >"$sys/class/net/usb0/operstate"
HOOK
echo : >"$work/hooks/sleep.2"
echo "rm -rf '$sys/bus/usb/devices/1-1' '$sys/class/net/usb0'" >"$work/hooks/sleep.3"
run HX4471_usb_monitor.sh
output_is "$(
  cat <<EXPECTED
HX4471_usb_monitor: watching USB, usb0 absent
HX4471_usb_monitor: USB device added: 1-1 18d1:4ee3 Pixel[2J 7
HX4471_usb_monitor: usb0 up
HX4471_usb_monitor: USB device removed: 1-1 18d1:4ee3 Pixel[2J 7
HX4471_usb_monitor: usb0 absent
EXPECTED
)"
check "HX4471_usb_monitor.sh reports devices and usb0 coming and going, printable text only"
calls_are "$(printf 'sleep 2\nsleep 2\nsleep 2\nsleep 2')"
check "HX4471_usb_monitor.sh runs no tool but sleep"
run HX4471_usb_monitor.sh now
refused
check "HX4471_usb_monitor.sh refuses arguments"
run HX4471_gstreamer.sh now
refused
check "HX4471_gstreamer.sh refuses arguments"

finish
