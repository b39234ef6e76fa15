#!/bin/sh
# Enables (1) or disables (0) the sonde transmitter:   HX4471_sonde_en_write.sh LINE LEVEL
# The controller passes the sonde enable line, BCM 43 on the CM3's gpiochip0 (the CM3 brings out GPIO 0-45),
# driven high to enable.
chip=gpiochip0

usage() {
  echo "usage: HX4471_sonde_en_write.sh LINE 0|1" >&2
  exit 2
}
[ $# -eq 2 ] || usage
case $1 in '' | *[!0-9]* | 0?* | ????*) usage ;; esac
case $2 in 0 | 1) ;; *) usage ;; esac

exec gpioset "$chip" "$1=$2"
