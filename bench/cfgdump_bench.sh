#!/bin/bash
# nfxcfgdump over a store of many user records, beside olefile reading every stream of the same
# file; prints both times and their ratio.
#
#   bench/cfgdump_bench.sh [build folder (default build/bench)] [user records (default 5000)]
set -euo pipefail
build=${1:-build/bench}
records=${2:-5000}
work=$(mktemp -d "${NFX_BENCH_DIR:-/var/tmp}/nfx_cfgdump_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export NFX_STATE_ROOT=$work/root

"$build/bench/nfx_bench_cfgdump_fixture" "$work/ichgroup.dfl" "$records"

seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

ours=$(seconds "$build/storage/records/nfxcfgdump" "$work/ichgroup.dfl")
anchor=$(seconds /usr/bin/python3 -c '
import sys, olefile
ole = olefile.OleFileIO(sys.argv[1])
for entry in ole.listdir():
    ole.openstream(entry).read()
' "$work/ichgroup.dfl")

printf 'store of %d user records\n' "$records"
printf '  nfxcfgdump (every stream verified and printed): %8.3f s\n' "$ours"
printf '  olefile (every stream read)                   : %8.3f s\n' "$anchor"
printf '  ratio                                         : %8.2fx\n' "$(echo "$ours / $anchor" | bc -l)"
