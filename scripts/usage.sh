# shellcheck shell=sh
# Sourced by the scripts of scripts/ first thing: a script's help is its header comment, written once.
#   script_help       the header (every comment line after the shebang, up to the first other line)
#   script_usage      its usage lines (those that start "#   scripts/"), to standard error; exit status 2
script_file=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

script_help() {
  sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p;};}' "$script_file"
}

script_usage() {
  sed -n '2,/^[^#]/{/^#   scripts\//{s/^#   /usage: /;p;};}' "$script_file" >&2
  exit 2
}
