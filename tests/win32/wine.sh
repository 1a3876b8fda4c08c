#!/bin/sh
# Runs the Windows lane's executables under Wine.
#
#   wine.sh start PREFIX [display]   make the prefix once (a stamp marks it
#                                    ready), start its server and services;
#                                    with "display", also an Xvfb for it
#   wine.sh run PREFIX EXE [ARGS]    run one test executable in the prefix
#   wine.sh stop PREFIX              end the prefix's server and processes
#                                    (and its Xvfb), remove the server's folder
#
# MIROVEX_WINE, MIROVEX_WINESERVER and MIROVEX_XVFB name the programs.
#
# The server is kept running between tests (a fresh one costs about 3 s per
# test) and the prefix's system processes are started with their output on
# /dev/null. A test's output goes through a file, so a Wine process that
# outlives the test never holds ctest's pipe open.
set -u
command=$1 prefix=$2
shift 2

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset WAYLAND_DISPLAY DISPLAY
wine=${MIROVEX_WINE:-wine} wineserver=${MIROVEX_WINESERVER:-wineserver}
display_file="$prefix.display"

# Ends the Xvfb this script started for the prefix, if it still runs, and
# whatever it started (its process group): SIGTERM, SIGKILL after 10 s.
stop_xvfb() {
    pid=$(cat "$prefix.xvfb-pid" 2>/dev/null) || return 0
    if grep -q Xvfb "/proc/$pid/cmdline" 2>/dev/null; then
        kill -TERM "-$pid" 2>/dev/null
        for _ in $(seq 100); do
            kill -0 "-$pid" 2>/dev/null || break
            sleep 0.1
        done
        # Only a group still there: once it has ended, its id may be reused.
        if kill -0 "-$pid" 2>/dev/null; then
            kill -KILL "-$pid" 2>/dev/null
        fi
    fi
    rm -f "$prefix.xvfb-pid" "$display_file"
}

# Ends the prefix's Wine server, and with it the prefix's Wine processes, and
# waits for it (SIGKILL after 10 s); then removes the folder the server made
# in the temporary folder (its lock file), which the prefix's file
# "wineserver" names.
end_server() {
    "$wineserver" -k 2>/dev/null
    if ! timeout 10 "$wineserver" -w 2>/dev/null; then
        "$wineserver" -k9 2>/dev/null
        "$wineserver" -w 2>/dev/null
    fi
    name=$(cat "$prefix/wineserver" 2>/dev/null) || return 0
    case "$name" in
    wine-*/* | */*) ;;
    wine-*) rm -rf "${TMPDIR:-/tmp}/$name" ;;
    esac
}

case "$command" in
start)
    if [ ! -f "$prefix/.mirovex-ready" ]; then
        # A half-made prefix from an interrupted run is made again.
        end_server
        rm -rf "$prefix"
        if ! "$wine" wineboot -i </dev/null >"$prefix.log" 2>&1; then
            cat "$prefix.log"
            echo "wineboot could not create the Wine prefix $prefix" >&2
            exit 1
        fi
        # No crash dialog: a crashing test prints its backtrace and ends.
        "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
            </dev/null >>"$prefix.log" 2>&1
        "$wineserver" -w
        touch "$prefix/.mirovex-ready"
    fi
    # The lane's one server, started before anything runs in the prefix: a
    # program run first starts a server that ends as soon as it is idle (and
    # -p does not change a server already running), and a test that starts
    # while that server is ending ends with it, with status 1 and no output.
    # This one ends by itself two minutes after its last process.
    "$wineserver" -p120 </dev/null >/dev/null 2>&1
    if [ "${1:-}" = display ]; then
        # Korean text in "Malgun Gothic" is drawn with NanumGothic (fonts-nanum);
        # symbols and emoji it lacks come from DejaVu Sans and Symbola, as
        # Windows links its own fonts; menus (Tahoma) fall back to NanumGothic.
        nt='HKLM\Software\Microsoft\Windows NT\CurrentVersion'
        "$wine" reg add "$nt\FontSubstitutes" /v 'Malgun Gothic' /t REG_SZ /d NanumGothic /f \
            </dev/null >/dev/null 2>&1
        "$wine" reg add "$nt\FontLink\SystemLink" /v NanumGothic /t REG_MULTI_SZ \
            /d 'DejaVuSans.ttf,DejaVu Sans\0Symbola_hint.ttf,Symbola' /f </dev/null >/dev/null 2>&1
        "$wine" reg add "$nt\FontLink\SystemLink" /v Tahoma /t REG_MULTI_SZ \
            /d 'NanumGothic.ttf,NanumGothic\0DejaVuSans.ttf,DejaVu Sans' /f </dev/null >/dev/null 2>&1
        stop_xvfb
        # In a process group of its own (whose number is its PID), for stop_xvfb.
        setsid "${MIROVEX_XVFB:-Xvfb}" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
            3>"$display_file" </dev/null >/dev/null 2>&1 &
        echo $! >"$prefix.xvfb-pid"
        for _ in $(seq 50); do
            [ -s "$display_file" ] && break
            sleep 0.1
        done
        if [ ! -s "$display_file" ]; then
            echo "Xvfb did not start" >&2
            stop_xvfb
            exit 1
        fi
        DISPLAY=:$(cat "$display_file")
        export DISPLAY
    fi
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1
    exit 0
    ;;
run)
    # Wine's exit status after a crash is not reliable, so a run passes only
    # when the test program also wrote its report saying nothing failed.
    exe=$1
    shift
    if [ -f "$display_file" ]; then
        DISPLAY=:$(cat "$display_file")
        export DISPLAY
    fi
    log=$(mktemp)
    report="$log.xml"
    "$wine" "$exe" "--gtest_output=xml:Z:$report" "$@" </dev/null >"$log" 2>&1
    rc=$?
    cat "$log"
    name=$(basename "$exe")
    if [ $rc -ne 0 ]; then
        echo "$name exited with status $rc under Wine"
    elif [ ! -f "$report" ]; then
        echo "$name ended without finishing its tests under Wine"
        rc=1
    elif ! grep -q '<testsuites [^>]*failures="0"[^>]*errors="0"' "$report"; then
        echo "$name reported failures but exited with status 0"
        rc=1
    fi
    rm -f "$log" "$report"
    exit $rc
    ;;
stop)
    end_server
    stop_xvfb
    exit 0
    ;;
esac
echo "usage: wine.sh start|run|stop PREFIX ..." >&2
exit 2
