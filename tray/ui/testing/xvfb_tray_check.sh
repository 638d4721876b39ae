#!/bin/sh
# The notifier in a real notification area: nfxTray under Xvfb beside trayer. Checks that the icon
# is embedded in the tray, that it comes back after trayer restarts, and that an alert popup is
# kept above other windows and refuses the input focus. Screenshots go to the output folder.
#   xvfb_tray_check.sh <nfxTray> <scripted service> <screen grab> <output folder>
set -eu
tray=$1 service=$2 grab=$3 out=$4
mkdir -p "$out"
work=$(mktemp -d)
pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
scale=${NFX_TIMEOUT_SCALE:-1}
# Waits up to 20 s (scaled) for a command to succeed; on a time-out shows what the display, the
# panel and the notifier logged, and the windows there are.
wait_for() {
    tries=$(awk -v s="$scale" 'BEGIN { n = int(200 * (s < 1 ? 1 : s)); print n }')
    while [ "$tries" -gt 0 ]; do
        if "$@" >/dev/null 2>&1; then return 0; fi
        tries=$((tries - 1))
        sleep 0.1
    done
    echo "timed out: $*" >&2
    for log in "$work"/*.log; do
        [ -e "$log" ] || continue
        echo "--- $(basename "$log")" >&2
        tail -n 20 "$log" >&2
    done
    if [ -n "${DISPLAY:-}" ]; then
        echo "--- windows" >&2
        xwininfo -root -tree >&2 2>&1 || true
    fi
    return 1
}

# A display of our own: Xvfb picks a free number and writes it to the descriptor.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids="$pids $!"
wait_for test -s "$work/display"
DISPLAY=:$(cat "$work/display")
export DISPLAY

panel_shown() { xwininfo -root -tree | grep -q '"panel"'; }
# Whether trayer has ended (a child not yet reaped counts as ended).
trayer_ended() {
    ! [ -r "/proc/$trayer_pid/stat" ] || [ "$(awk '{ print $3 }' "/proc/$trayer_pid/stat")" = Z ]
}
panel_shown_or_trayer_ended() { panel_shown || trayer_ended; }
launch_trayer() {
    trayer --edge bottom --align right --widthtype request --height 24 >"$work/trayer.log" 2>&1 &
    trayer_pid=$!
    pids="$pids $trayer_pid"
}
# Starts trayer and waits for its panel. trayer has, rarely and under load, ended at once with
# "cannot open display" on a display that answered other clients right after; why is not known,
# so a trayer that ends before its panel shows is started once more, its log shown.
start_trayer() {
    launch_trayer
    wait_for panel_shown_or_trayer_ended
    panel_shown && return 0
    echo "trayer ended before its panel showed; starting it again. Its log:" >&2
    cat "$work/trayer.log" >&2
    launch_trayer
    wait_for panel_shown
}
# The icon's window (class "nfxTray") lies inside trayer's panel.
icon_embedded() { xwininfo -root -tree | awk '/"panel"/ { p = 1 } p && /"nfxTray"/ { f = 1 } END { exit !f }'; }

start_trayer
export NFX_STATE_ROOT="$work/state"
mkdir -p "$NFX_STATE_ROOT"
QT_QPA_PLATFORM=xcb "$tray" /installer >"$work/tray.log" 2>&1 &
pids="$pids $!"
wait_for icon_embedded
"$grab" "$out/tray_icon.png"

# trayer restarts: the icon comes back without restarting the notifier.
kill "$trayer_pid"
wait_for sh -c '! xwininfo -root -tree | grep -q "\"panel\""'
start_trayer
wait_for icon_embedded
"$grab" "$out/tray_icon_after_restart.png"

# A running service (its configure event) with one alert: the popup slides out.
"$service" configure alert:5:0:203.0.113.9 wait:30000 >"$work/service.log" 2>&1 &
pids="$pids $!"
popup_window() { xwininfo -root -tree | awk '/"HalowayTray"/ && $0 !~ /1x1\+/ { print $1; exit }'; }
# The popup grows for half a second; the picture shows it at full size.
wait_for sh -c "xwininfo -root -tree | grep '\"HalowayTray\"' | grep -q ' 260x130+'"
"$grab" "$out/tray_popup.png"
window=$(popup_window)
xprop -id "$window" _NET_WM_STATE WM_HINTS >"$out/tray_popup_xprop.txt"
cat "$out/tray_popup_xprop.txt"
grep -q "_NET_WM_STATE_ABOVE" "$out/tray_popup_xprop.txt"
grep -q "Client accepts input or input focus: False" "$out/tray_popup_xprop.txt"
focus=$(xprop -root _NET_ACTIVE_WINDOW 2>/dev/null || true)
case "$focus" in *"$window"*) echo "the popup took the focus" >&2; exit 1 ;; esac
echo "real tray check passed"
