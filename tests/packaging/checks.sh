#!/usr/bin/env bash
# Counting checks for the packaging tests, sourced by them: "check NAME" after a command records whether
# it succeeded; "finish" prints "N passed, N failed" and fails when any check did.
passed=0
failed=0

# check NAME: records the status of the command just before it.
check() {
  local status=$?
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "ok - $1"
  else
    failed=$((failed + 1))
    echo "not ok - $1"
  fi
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
