#!/bin/sh
# Enables (1) or disables (0) the sonde transmitter:   HX4471_sonde_en_write.sh LINE LEVEL
# The controller passes the sonde enable line, BCM 43 on the CM3's gpiochip0 (the CM3 brings out GPIO 0-45),
# driven high to enable. The line is held as every output line is, by the GPIO write script.
usage() {
  echo "usage: HX4471_sonde_en_write.sh LINE 0|1" >&2
  exit 2
}
[ $# -eq 2 ] || usage
case $1 in '' | *[!0-9]* | 0?* | ????*) usage ;; esac
case $2 in 0 | 1) ;; *) usage ;; esac

exec /bin/sh "$(dirname "$0")/HX4471_gpio_write.sh" "$1" "$2"
