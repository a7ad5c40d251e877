#!/bin/sh
# run_fuzz.sh BIN WORKDIR SEEDS REGRESS: runs one libFuzzer target for
# ZELK_FUZZ_SECONDS (default 5). New inputs it finds are kept in
# WORKDIR/corpus (they grow from run to run); a crash, a hang or a sanitizer
# report fails the run and leaves the input in WORKDIR/artifacts. Keep such
# an input in fuzz/regress/<name>/ once the parser is mended. What the
# program prints on standard output is dropped (the board is chatty).
set -eu
bin=$1 work=$2 seeds=$3 regress=$4
secs=${ZELK_FUZZ_SECONDS:-5}
mkdir -p "$work/corpus" "$work/artifacts"
exec "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" "$regress"
