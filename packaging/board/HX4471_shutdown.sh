#!/bin/sh
# Powers the unit down, when the MCU asks for it. The controller runs as the unprivileged user pi without
# the means to gain privileges: it leaves a request in its runtime folder, and the package's
# hx4471-poweroff.path has systemd power the unit down, as root, and nothing else.
run_dir=${HX4471_RUN_DIR:-/run/hx4471}
request=$run_dir/poweroff

if [ $# -ne 0 ]; then
  echo "usage: HX4471_shutdown.sh" >&2
  exit 2
fi

sync
: >"$request"
