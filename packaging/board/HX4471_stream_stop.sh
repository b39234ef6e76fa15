#!/bin/sh
# Ends the network stream that HX4471_stream_start.sh started, if one runs:   HX4471_stream_stop.sh
# The controller restarts its local output on the camera 100 ms after starting this script, so the stream
# is ended at once (SIGTERM; a UDP stream has nothing to drain) and this waits until the camera is free.
run_dir=${HX4471_RUN_DIR:-/run/hx4471}
pid_file=$run_dir/stream.pid
# Tenths of a second to wait for the stream to end before it is killed.
term_wait=20

if [ $# -ne 0 ]; then
  echo "usage: HX4471_stream_stop.sh" >&2
  exit 2
fi
[ -f "$pid_file" ] || exit 0
pid=$(cat "$pid_file")
rm -f "$pid_file"
case $pid in '' | *[!0-9]*) exit 0 ;; esac

# The pid names our stream only while that process is a gst-launch-1.0: the id may have been reused since.
is_stream() {
  # Standard error goes first: a process that ended meanwhile leaves no message in the journal.
  tr '\000' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q 'gst-launch-1\.0'
}

is_stream || exit 0
kill -TERM "$pid" 2>/dev/null
waited=0
while is_stream && [ "$waited" -lt "$term_wait" ]; do
  sleep 0.1
  waited=$((waited + 1))
done
if is_stream; then
  kill -KILL "$pid" 2>/dev/null
fi
exit 0
