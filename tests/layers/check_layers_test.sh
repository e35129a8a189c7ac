#!/usr/bin/env bash
# The include check passes the real tree and refuses each planted wrong include.
set -euo pipefail
source_dir=$1
check="$source_dir/scripts/check-layers"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

python3 "$check" "$source_dir" || { echo "the tree itself breaks a floor"; exit 1; }

# file in the planted tree | include it gets | whether the check must refuse it
cases=(
  "install/a.cc|app/updater_command.h|refuse"
  "platform/a.h|platform/posix/descriptors.h|refuse"
  "platform/posix/a.cc|install/update_archive.h|refuse"
  "base/a.cc|platform/file_system.h|refuse"
  "standin/a.cc|security/sha256.h|refuse"
  "security/a.cc|retrieval/https_transfer.h|refuse"
  "app/a.cc|support/test_tls.h|refuse"
  "tools/a.cc|tests/support/temp_directory.h|refuse"
  "standin/tools/a.cc|tools/test_ca/test_tls.h|refuse"
  "app/a.cc|standin/openssl_code_signing.h|accept"
  "platform/linux/a.cc|platform/posix/termination.h|accept"
  "install/a.cc|retrieval/staged_update_receipt.h|accept"
  "tools/a.cc|tools/test_ca/test_tls.h|accept"
  "tests/a.cc|support/anything.h|accept"
)
failures=0
for row in "${cases[@]}"; do
  IFS='|' read -r file include verdict <<<"$row"
  tree="$scratch/tree"
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '#include <vector>\n#include "%s"\n' "$include" >"$tree/$file"
  if python3 "$check" "$tree" >"$scratch/out"; then got=accept; else got=refuse; fi
  if [ "$got" != "$verdict" ]; then
    echo "$file including $include: expected $verdict, got $got"; cat "$scratch/out"
    failures=$((failures + 1))
  elif [ "$got" = refuse ] && ! grep -q "^$file:2: " "$scratch/out"; then
    echo "$file including $include: refused without naming the line"; cat "$scratch/out"
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
