# shellcheck shell=bash
# Sourced by the scripts that run the sanitizer build (scripts/sanitize, scripts/fuzz).
# The controller's own crash handler reports fatal signals (a test checks it), so the sanitizers leave those
# signals to it; memory errors and undefined behaviour are reported by the sanitizers and end the process.
# Allocations are unwound slowly: the camera probe leaks through libraries without frame pointers, and only
# a whole stack lets its suppression name it.
# A small quarantine for freed memory: the tests that bound resident memory measure what the controller
# holds, not the sanitizer's store of freed blocks (256 MB by default).
sanitizer_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ASAN_OPTIONS="handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:fast_unwind_on_malloc=0:quarantine_size_mb=4"
export LSAN_OPTIONS="suppressions=$sanitizer_dir/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
