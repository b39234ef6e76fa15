#!/bin/sh
# Powers the unit down, when the MCU asks for it. The controller runs as the unprivileged user pi: the
# package's /etc/sudoers.d/hx4471 lets pi run exactly "/usr/bin/systemctl poweroff" as root, and nothing else.
poweroff_command=/usr/bin/systemctl

if [ $# -ne 0 ]; then
  echo "usage: HX4471_shutdown.sh" >&2
  exit 2
fi

sync
# -n: never wait for a password; without the rule this fails at once instead of holding the caller.
exec sudo -n "$poweroff_command" poweroff
