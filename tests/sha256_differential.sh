#!/usr/bin/env bash
# The library's SHA-256 against coreutils' sha256sum on random inputs of
# every length from 0 to 2000 bytes.
# Usage: sha256_differential.sh SHA256_FILES
set -euo pipefail
tool=$(realpath "$1")
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
start_work
head -c 2000 /dev/urandom >random
for n in $(seq 0 2000); do
    head -c "$n" random >"in$n"
done
names=$(for n in $(seq 0 2000); do echo "in$n"; done)
# shellcheck disable=SC2086
"$tool" $names >ours
# shellcheck disable=SC2086
sha256sum $names >theirs
if ! cmp -s ours theirs; then
    diff ours theirs | head -n 5
    echo "FAIL: the library's SHA-256 differs from sha256sum"
    exit 1
fi
echo "2001 inputs, 0 to 2000 bytes: the same digests as sha256sum"
