#!/bin/sh
# Drives one GPIO line of the CM3 high or low:   HX4471_gpio_write.sh LINE LEVEL
# LINE is the BCM number of the line on gpiochip0, LEVEL 1 (high) or 0 (low). The controller uses it for lamp
# power (21), the line raised 20 s after start (19) and the USB pulse (25).
# libgpiod 1.6's gpioset sets the line and releases it at once; the CM3's GPIO block keeps the level.
chip=gpiochip0

usage() {
  echo "usage: HX4471_gpio_write.sh LINE 0|1" >&2
  exit 2
}
[ $# -eq 2 ] || usage
case $1 in '' | *[!0-9]* | 0?* | ????*) usage ;; esac
case $2 in 0 | 1) ;; *) usage ;; esac

exec gpioset "$chip" "$1=$2"
