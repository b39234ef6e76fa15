#!/bin/sh
# Drives one GPIO line of the CM3 high or low:   HX4471_gpio_write.sh LINE LEVEL
# LINE is the BCM number of the line on gpiochip0, LEVEL 1 (high) or 0 (low). The controller uses it for lamp
# power (21), the line raised 20 s after start (19) and the USB pulse (25); the sonde script drives 43.
# libgpiod leaves the level of a line undefined once gpioset releases it, so the line stays requested: a
# gpioset in its signal mode holds it in the background until the next write to the same line ends that
# holder (SIGTERM) and starts a new one. One pid file per line, in the service's runtime folder; the
# holders are in the service's control group and end with it.
chip=gpiochip0
run_dir=${HX4471_RUN_DIR:-/run/hx4471}
# Tenths of a second to wait for the old holder to release the line and the new one to take it.
hold_wait=20

usage() {
  echo "usage: HX4471_gpio_write.sh LINE 0|1" >&2
  exit 2
}
[ $# -eq 2 ] || usage
case $1 in '' | *[!0-9]* | 0?* | ????*) usage ;; esac
case $2 in 0 | 1) ;; *) usage ;; esac
line=$1
pid_file=$run_dir/gpio$line.pid

# The pid names our holder only while that process is a gpioset: the id may have been reused since.
is_holder() {
  # Standard error goes first: a process that ended meanwhile leaves no message in the journal.
  [ -n "$1" ] && tr '\000' ' ' 2>/dev/null <"/proc/$1/cmdline" | grep -q "gpioset .*$chip $line="
}

# shellcheck disable=SC2317 # called through wait_for
holder_gone() { ! is_holder "$old"; }

# gpioinfo lists a requested line as "line  21: ... "gpioset" output ... [used]".
# shellcheck disable=SC2317 # called through wait_for
line_held() {
  gpioinfo "$chip" 2>/dev/null | grep -Eq "^[[:space:]]*line[[:space:]]+$line:.*\"gpioset\"[[:space:]]+output"
}

# wait_for CHECK: runs CHECK every tenth of a second until it succeeds or the wait is over.
wait_for() {
  waited=0
  until "$@"; do
    [ "$waited" -lt "$hold_wait" ] || return 1
    sleep 0.1
    waited=$((waited + 1))
  done
}

mkdir -p "$run_dir" || exit 1
old=$(cat "$pid_file" 2>/dev/null)
case $old in *[!0-9]*) old= ;; esac
if is_holder "$old"; then
  kill -TERM "$old" 2>/dev/null
  # The line is busy until the old holder has let it go.
  wait_for holder_gone || kill -KILL "$old" 2>/dev/null
fi
rm -f "$pid_file"

# Standard streams to /dev/null: the holder outlives this script and must not keep the caller's pipes open.
gpioset --mode=signal "$chip" "$line=$2" </dev/null >/dev/null 2>&1 &
holder=$!
echo "$holder" >"$pid_file.new" && mv -f "$pid_file.new" "$pid_file" || exit 1
# Done once the line is ours; a gpioset that ended (line busy, no chip) is a failed write.
if wait_for line_held && is_holder "$holder"; then
  exit 0
fi
kill -TERM "$holder" 2>/dev/null
rm -f "$pid_file"
exit 1
