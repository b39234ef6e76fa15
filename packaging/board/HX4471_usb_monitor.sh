#!/bin/sh
# Started with the controller, running alongside it: writes a line to standard output (the controller's,
# so the system journal under the service) whenever a USB device or the USB tethering interface comes or
# goes, for service: a phone that charges but never tethers shows up here. It only watches: the USB fault
# line is the controller's own check, and the system's network manager brings the interface up.
sysfs=${HX4471_SYSFS:-/sys}
interface=usb0
# Seconds between looks.
interval=2
tag=HX4471_usb_monitor

if [ $# -ne 0 ]; then
  echo "usage: HX4471_usb_monitor.sh" >&2
  exit 2
fi

# One line per USB device: its port path, vendor:product and product name (printable characters only).
list_devices() {
  for device in "$sysfs"/bus/usb/devices/*; do
    [ -f "$device/idVendor" ] || continue
    printf '%s %s:%s %s\n' "${device##*/}" "$(cat "$device/idVendor")" "$(cat "$device/idProduct" 2>/dev/null)" \
      "$(tr -cd '[:print:]' <"$device/product" 2>/dev/null)"
  done
}

interface_state() {
  if [ -e "$sysfs/class/net/$interface" ]; then
    cat "$sysfs/class/net/$interface/operstate" 2>/dev/null || echo present
  else
    echo absent
  fi
}

# Prints "$tag: LABEL line" for each line of the first list that the second lacks.
report_missing() {
  printf '%s\n' "$1" | while IFS= read -r line; do
    [ -n "$line" ] || continue
    printf '%s\n' "$2" | grep -qxF -e "$line" || echo "$tag: $3 $line"
  done
}

devices=$(list_devices)
state=$(interface_state)
echo "$tag: watching USB, $interface $state"
while sleep "$interval"; do
  now_devices=$(list_devices)
  now_state=$(interface_state)
  if [ "$now_devices" != "$devices" ]; then
    report_missing "$now_devices" "$devices" "USB device added:"
    report_missing "$devices" "$now_devices" "USB device removed:"
    devices=$now_devices
  fi
  if [ "$now_state" != "$state" ]; then
    echo "$tag: $interface $now_state"
    state=$now_state
  fi
done
