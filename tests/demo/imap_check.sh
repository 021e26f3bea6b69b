#!/usr/bin/env bash
# The road of tests/demo/imap.sh as a test: its masked output must be the
# checked-in tests/demo/imap.expected, line for line.
#   tests/demo/imap_check.sh ORVELCTL
# After a change that means to alter the road, write the file again with
#   tests/demo/imap.sh ORVELCTL > tests/demo/imap.expected
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=${1:?usage: tests/demo/imap_check.sh ORVELCTL}
got=$(mktemp)
trap 'rm -f -- "$got"' EXIT
"$here/imap.sh" "$bin" > "$got"
status=$?
if ! diff -u --label expected --label got "$here/imap.expected" "$got"; then
  echo "imap_check: the road printed something else than tests/demo/imap.expected" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "imap_check: tests/demo/imap.sh failed (exit $status)" >&2
  exit 1
fi
