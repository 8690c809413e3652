#!/usr/bin/env bash
# The library's examples against the programs: apply_in_place must rebuild
# what deltawright-apply rebuilds, make_from_memory must write the patch
# deltawright writes, on the sample pair and on pairs where the updated file
# is shorter, identical, or grows from nothing; a cut patch is refused.
# Usage: examples.sh APPLY_IN_PLACE MAKE_FROM_MEMORY DELTAWRIGHT DELTAWRIGHT_APPLY EXAMPLES_DIR
set -u
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
apply_in_place=$1 make_from_memory=$2 maker=$3 applier=$4 examples=$5
start_work

seq 1 20000 >base
head -c 30000 base | tr 5 x >shorter
: >empty
cp "$examples/updated.bin" sample.u
cp "$examples/original.bin" sample.o
# name | updated | original
for row in "sample|sample.u|sample.o" "shorter|shorter|base" "identical|base|base" \
    "from empty|base|empty"; do
    IFS='|' read -r name updated original <<<"$row"
    check "$name: deltawright" "$maker" want.patch "$updated" "$original"
    check "$name: make_from_memory" eval '"$make_from_memory" "$updated" "$original" >got.patch'
    check "$name: make_from_memory writes the same patch" cmp -s want.patch got.patch
    check "$name: deltawright-apply" "$applier" want.out want.patch "$original"
    check "$name: apply_in_place" eval '"$apply_in_place" "$original" <want.patch >got.out'
    check "$name: apply_in_place gives the same result" cmp -s want.out got.out
done
head -c -1 want.patch >cut.patch
check "a cut patch is refused" eval '! "$apply_in_place" base <cut.patch >/dev/null 2>err.txt'
check "a cut patch: $(cat err.txt)" grep -q "record cut short by the end of the patch at byte" err.txt
summary "examples"
