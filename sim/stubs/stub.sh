#!/bin/sh
# Stand-in for the unit's board scripts and platform tools in a sandbox root. Installed under the name of
# the script or tool it replaces; every run appends "name args" to ROOT/calls.log and does what the
# controller relies on, keeping its state in ROOT/state/:
#   gpio/N        level of GPIO line N (written by HX4471_gpio_write.sh, read by HX4471_gpio_read.sh)
#   sonde         level of the sonde enable line
#   adc/0xRR      what HX4471_bb_read.sh prints for register 0xRR (default 0x00)
#   cpu_temp      what vcgencmd measure_temp prints (default temp=48.3'C)
#   ifconfig      what ifconfig prints (default nothing: not tethered)
#   shutdown      created by HX4471_shutdown.sh
#   NAME.pid      a stand-in that stays up (pngview), for killall NAME
name=${0##*/}
self=$(cd "$(dirname "$0")" && pwd)
case $self in
  */home/pi/HX4471/bin) root=${self%/home/pi/HX4471/bin} ;;
  */opt/vc/bin) root=${self%/opt/vc/bin} ;;
  */home/pi/raspidmx/pngview) root=${self%/home/pi/raspidmx/pngview} ;;
  */tools) root=${self%/tools} ;;
  *) root=$self ;;
esac
state=$root/state
mkdir -p "$state/gpio" "$state/adc"
echo "$name $*" >>"$root/calls.log"

case $name in
  HX4471_gpio_write.sh) echo "$2" >"$state/gpio/$1" ;;
  HX4471_gpio_read.sh) cat "$state/gpio/$1" 2>/dev/null || echo 0 ;;
  HX4471_sonde_en_write.sh) echo "$2" >"$state/sonde" ;;
  HX4471_bb_read.sh) cat "$state/adc/$1" 2>/dev/null || echo 0x00 ;;
  HX4471_shutdown.sh) : >"$state/shutdown" ;;
  vcgencmd) cat "$state/cpu_temp" 2>/dev/null || echo "temp=48.3'C" ;;
  ifconfig) cat "$state/ifconfig" 2>/dev/null ;;
  # The image viewer stays up until killall ends it.
  pngview) echo $$ >"$state/pngview.pid"; exec sleep 3600 ;;
  killall) for target in "$@"; do
             [ -f "$state/$target.pid" ] && kill "$(cat "$state/$target.pid")" 2>/dev/null
             rm -f "$state/$target.pid"
           done ;;
esac
exit 0
