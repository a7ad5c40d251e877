#!/bin/sh
# Line coverage of the program's folders by the tests (make coverage): runs
# the tests of a tree built with gcov's counters and prints, from gcov's own
# summaries, the lines run of each source file, each folder and the whole.
# Printed, never asserted. Only what runs in a test program's own process is
# counted (the boards that whole-board tests start write no counters here).
#   scripts/coverage.sh BUILD_DIR [LABELS] [JOBS]
set -eu
dir=$(cd "$1" && pwd)
labels=${2:-}
jobs=${3:-4}
src=$(cd "$(dirname "$0")/.." && pwd)

find "$dir" -name '*.gcda' -delete
log="$dir/coverage-tests.log"
if (cd "$dir" && ctest -j "$jobs" --timeout 300 ${labels:+-L "$labels"} >"$log" 2>&1); then
    echo "coverage: $(grep -o '[0-9]*% tests passed.*' "$log" | head -1 || true)"
else
    echo "coverage: some tests failed (see $log); the report is of what ran"
fi

# gcov's summary of each object of the program (one source file each):
# "File '<path>'" then "Lines executed:<pct>% of <n>".
report="$dir/coverage.txt"
for lib in core link vapi voicemail web maint hosted; do
    obj="$dir/CMakeFiles/zelk_$lib.dir"
    [ -d "$obj" ] || continue
    find "$obj" -name '*.gcno' | sort | while read -r g; do
        (cd "$dir" && gcov -n "$g" 2>/dev/null) || true
    done
done | awk -v src="$src/" -v dir="$dir" '
    /^File / {
        f = substr($0, 7, length($0) - 7)
        if (f !~ /^\//) f = dir "/" f
        while (f ~ /\/[^\/]+\/\.\.\//) sub(/\/[^\/]+\/\.\.\//, "/", f)
        next
    }
    /^Lines executed:/ {
        if (f == "" || index(f, src) != 1 || f !~ /\.(cpp|c)$/) { f = ""; next }
        rel = substr(f, length(src) + 1)
        split($0, a, /[:% ]+/)
        pct = a[3]; n = a[5]
        run = int(pct * n / 100 + 0.5)
        if (!(rel in lines)) { lines[rel] = n; ran[rel] = run }
        f = ""
    }
    END {
        for (r in lines) {
            top = r; sub(/\/.*/, "", top)
            fl[top] += lines[r]; fr[top] += ran[r]
            tl += lines[r]; tr += ran[r]
            printf "%6.1f%% %6d  %s\n", lines[r] ? 100 * ran[r] / lines[r] : 0, lines[r], r | "sort -k3"
        }
        close("sort -k3")
        print ""
        for (t in fl) printf "%6.1f%% %6d  %s/\n", fl[t] ? 100 * fr[t] / fl[t] : 0, fl[t], t | "sort -k3"
        close("sort -k3")
        printf "%6.1f%% %6d  all\n", tl ? 100 * tr / tl : 0, tl
    }' >"$report"
echo "coverage: share of lines run, lines, file ($report)"
cat "$report"
