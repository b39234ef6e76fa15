#!/bin/sh
# Prints the level of one GPIO line of the CM3, 0 or 1:   HX4471_gpio_read.sh LINE
# LINE is the BCM number of the line on gpiochip0. The controller reads the USB fault line (26) and takes
# the digit from standard output; a failed read prints nothing, which it counts as 0.
chip=gpiochip0

usage() {
  echo "usage: HX4471_gpio_read.sh LINE" >&2
  exit 2
}
[ $# -eq 1 ] || usage
case $1 in '' | *[!0-9]* | 0?* | ????*) usage ;; esac

exec gpioget "$chip" "$1"
