#!/bin/sh
# Reads one register of the sensor board's 8-bit ADC over I2C:   HX4471_bb_read.sh 0xRR
# Prints the value as i2cget does, "0x" and two hexadecimal digits (0xf1), which the controller parses. A
# failed read prints nothing, which the controller takes as count 0.
# The board's bus and address (i2c-tools numbering: bus 1 is the CM3's I2C on GPIO 2 and 3); a technician
# sets others in /etc/default/hx4471.
defaults=${HX4471_DEFAULTS:-/etc/default/hx4471}
i2c_bus=1
i2c_address=0x48

# The value of the last "KEY=VALUE" line for KEY in the settings file, without quotes; read, never run.
setting() {
  sed -n "s/^[[:space:]]*$1=[\"']\{0,1\}\([^\"']*\)[\"']\{0,1\}[[:space:]]*\$/\1/p" "$defaults" 2>/dev/null | tail -n 1
}
HX4471_I2C_BUS=$(setting HX4471_I2C_BUS)
HX4471_I2C_ADDRESS=$(setting HX4471_I2C_ADDRESS)
case $HX4471_I2C_BUS in '' | *[!0-9]* | 0?* | ????*) ;; *) i2c_bus=$HX4471_I2C_BUS ;; esac
# i2cget's range of plain addresses, 0x03 to 0x77.
case $HX4471_I2C_ADDRESS in
  0x0[3-9a-fA-F] | 0x[1-6][0-9a-fA-F] | 0x7[0-7]) i2c_address=$HX4471_I2C_ADDRESS ;;
esac

usage() {
  echo "usage: HX4471_bb_read.sh 0xRR" >&2
  exit 2
}
[ $# -eq 1 ] || usage
case $1 in 0x[0-9a-fA-F] | 0x[0-9a-fA-F][0-9a-fA-F]) ;; *) usage ;; esac

value=$(i2cget -y "$i2c_bus" "$i2c_address" "$1" b) || exit 1
case $value in
  0x[0-9a-fA-F][0-9a-fA-F]) echo "$value" ;;
  *) exit 1 ;;
esac
