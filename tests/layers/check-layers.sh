#!/usr/bin/env bash
# Includes point only down. For each layer of the controller, every header of every folder is compiled
# against the layer's include path (LAYERS_DIR/LAYER.includes, one folder a line, as the build gives it to
# the layer's own sources): the headers of the layer itself and of the layers it links must build, every
# other header must not be found. The table below is the rule; CMakeLists.txt is what it checks.
#   check-layers.sh CXX LAYERS_DIR
set -euo pipefail
cxx=${1:?usage: check-layers.sh CXX LAYERS_DIR}
layers_dir=${2:?usage: check-layers.sh CXX LAYERS_DIR}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

layers=(platform events comms telemetry video app)
# The folders each layer may include from: itself and what lies below it that it links.
declare -A sees=(
  [platform]="platform"
  [events]="events"
  [comms]="comms events platform"
  [telemetry]="telemetry platform"
  [video]="video platform"
  [app]="app comms telemetry video events platform"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

for layer in "${layers[@]}"; do
  flags=(-std=c++17 -fPIC -fsyntax-only)
  while IFS= read -r folder; do
    # The compiler's own system folder given as -I would reorder its C++ headers' include_next.
    [ -n "$folder" ] && [ "$folder" != /usr/include ] && flags+=("-I$folder")
  done <"$layers_dir/$layer.includes"
  # The probe stands where the layer's sources stand, so a quoted include looks beside it first, as theirs do.
  mkdir -p "$work/$layer"
  probe=$work/$layer/probe.cpp
  for folder in "${layers[@]}"; do
    mapfile -t headers < <(cd "$source_dir" && find "$folder" -name '*.h' | sort)
    if [[ " ${sees[$layer]} " == *" $folder "* ]]; then
      printf '#include "%s"\n' "${headers[@]}" >"$probe"
      if ! "$cxx" "${flags[@]}" "$probe" 2>"$work/errors"; then
        echo "FAIL: $layer cannot include its own or a lower layer's headers ($folder/):"
        head -n 5 "$work/errors"
        failures=$((failures + 1))
      fi
      continue
    fi
    for header in "${headers[@]}"; do
      printf '#include "%s"\n' "$header" >"$probe"
      if "$cxx" "${flags[@]}" "$probe" 2>"$work/errors"; then
        echo "FAIL: $layer includes $header, which its layer may not see"
        failures=$((failures + 1))
      # GCC says "H: No such file or directory", clang "'H' file not found".
      elif ! grep -qF -e "$header: No such file" -e "'$header' file not found" "$work/errors"; then
        echo "FAIL: $layer including $header fails, but not for want of the file:"
        head -n 5 "$work/errors"
        failures=$((failures + 1))
      fi
    done
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures layer check(s) failed"
  exit 1
fi
echo "every layer builds with its own and its lower layers' headers, and finds no other"
