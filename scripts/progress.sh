# Sourced by the set-up and build scripts: their progress lines go to
# standard error (standard output stays the scripts' own results).

# say TEXT...: one progress line.
say() { echo "$*" >&2; }

# duration SECONDS: "45 s" or "3 min 05 s".
duration() {
    if [ "$1" -ge 60 ]; then printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); else printf '%d s' "$1"; fi
}

# show_failure LOG WHAT: the end of a failed step's log, then where the whole log is kept.
show_failure() {
    tail -n 40 "$1" >&2
    say "$2 failed; the whole log: $1"
}
