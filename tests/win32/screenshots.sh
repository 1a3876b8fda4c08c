#!/bin/sh
# Runs a Windows lane test that shows windows and takes a screenshot of the
# Xvfb display each time the test asks for one.
#
#   screenshots.sh PREFIX EXE OUTDIR
#
# The test gets MIROVEX_SHOT_DIR=OUTDIR; for each state it writes
# OUTDIR/NAME.ready and waits for OUTDIR/NAME.done, which this script writes
# after saving OUTDIR/NAME.png with ImageMagick's import. The pictures are the
# lane's artifacts. Without import or a display the test runs unphotographed.
set -u
prefix=$1 exe=$2 out=$3
here=$(dirname "$0")
mkdir -p "$out"
rm -f "$out"/*.ready "$out"/*.done "$out"/*.png
display_file="$prefix.display"
export MIROVEX_SHOT_DIR="$out"

sh "$here/wine.sh" run "$prefix" "$exe" &
test_pid=$!
# Ended (a timeout), this script ends the run it started; the prefix's
# processes end with the fixture's server.
trap 'kill "$test_pid" 2>/dev/null; exit 143' TERM INT HUP
while kill -0 "$test_pid" 2>/dev/null; do
    for ready in "$out"/*.ready; do
        [ -e "$ready" ] || continue
        name=$(basename "$ready" .ready)
        if command -v import >/dev/null 2>&1 && [ -s "$display_file" ]; then
            timeout 60 import -display ":$(cat "$display_file")" -window root "$out/$name.png" 2>/dev/null \
                || echo "screenshot $name failed"
        fi
        rm -f "$ready"
        touch "$out/$name.done"
    done
    sleep 0.1
done
wait "$test_pid"
rc=$?
ls "$out"/*.png 2>/dev/null
exit $rc
