#!/usr/bin/env bash
# The dialog scenarios of Quorvel.exe under Wine, on an Xvfb display of its own, driven by
# synthetic keys (xdotool). What came up is read from the windows themselves: a small probe
# program (quorvel_window_probe.exe) lists the desktop's windows with their controls' texts and
# the focus, so the checks are about behaviour, not about Wine's fonts and metrics.
#
# Needs a finished Windows build (scripts/build-windows.sh); scripts/test-windows.sh runs this.
# QUORVEL_SCREENSHOT=FILE.png also saves the dialog with a file chosen, as Wine draws it;
# QUORVEL_DIALOG_EXE names another Quorvel.exe than the build's (the Windows archive's).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_WINDOWS_BUILD_DIR:-$root/build-windows}
work=$build/dialog-scenarios
rm -rf "$work"
mkdir -p "$work"

export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$root/scripts/wine.sh  # the same address layout every start
# Wine's virtual desktop: a single X window for all of the program's windows. Without it each
# synthetic key takes about 2 s to arrive.
desktop=(explorer /desktop=QuorvelScenarios,1024x768)

# An X server on a display that it chooses itself, so that parallel runs never collide.
exec {display_fd}>"$work/display"
Xvfb -displayfd "$display_fd" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
exec {display_fd}>&-
stop() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}
trap stop EXIT
trap 'exit 1' INT TERM
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "dialog-windows: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
display=:$(head -n1 "$work/display")

# One Wine session, its server and services started here with their output going nowhere.
timeout 30 wineserver -k >/dev/null 2>&1 || true
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
timeout 300 "$wine" wineboot </dev/null >/dev/null 2>&1
# "MS Shell Dlg" as Windows maps it, to MS Sans Serif (base units 6 x 13 at 96 DPI), not to
# Tahoma or a fallback (7 x 13), in which the dialog's label loses its last word. The prefix's
# font registry names MS Sans Serif as sserife.fon in C:\windows\Fonts, where fonts-wine's copy
# of it is put.
fonts=$WINEPREFIX/drive_c/windows/Fonts
mkdir -p "$fonts"
[ -f "$fonts/sserife.fon" ] || cp /usr/share/wine/fonts/sserife.fon "$fonts/"
# At 144 and 192 DPI MS Sans Serif has no letters of the size asked for (Windows then takes its
# scalable Microsoft Sans Serif, which Wine does not ship): "MS Shell Dlg" is mapped to a scalable
# face in which the label fits its control at that DPI, DejaVu Sans at 144, Wine's Tahoma at 192
# (DejaVu Sans is 4 px too wide there, Tahoma 16 px at 144).
[ -f "$fonts/tahoma.ttf" ] || cp /usr/share/wine/fonts/tahoma.ttf "$fonts/"
dialog_font() {  # dialog_font DPI: the screen's DPI and the dialog font for it
  local face='MS Sans Serif'
  case $1 in 144) face='DejaVu Sans' ;; 192) face='Tahoma' ;; esac
  timeout 60 "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
    /v 'MS Shell Dlg' /t REG_SZ /d "$face" /f </dev/null >/dev/null 2>&1
  timeout 60 "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f </dev/null >/dev/null 2>&1
}
# The caption buttons' glyphs come from Marlett, which Wine ships but the prefix lacks: without
# it they are drawn as a fallback font's letters.
[ -f "$fonts/marlett.ttf" ] || cp /usr/share/wine/fonts/marlett.ttf "$fonts/"
dialog_font 96
# Only the scenarios' own desktop on the display: started before it, Wine's services have none.
export DISPLAY=$display

# explorer takes an argument that starts with "/" for one of its options: programs go by their
# Windows names.
winpath() { timeout 30 "$wine" winepath -w "$1" 2>/dev/null; }
quorvel=$(winpath "${QUORVEL_DIALOG_EXE:-$build/app/Quorvel.exe}")
window_probe=$(winpath "$build/tests/windows/quorvel_window_probe.exe")

passed=0 failed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name" >&2; fi
}

probe() {  # the desktop's windows, into $work/windows.txt
  # Through a pipe: a program that explorer starts writes nothing into a redirected file.
  timeout 30 "$wine" "${desktop[@]}" "$window_probe" </dev/null 2>/dev/null |
    cat >"$work/windows.txt" || true
}
shows() { grep -qF -- "$1" "$work/windows.txt"; }  # shows TEXT: in the last listing
wait_for() {  # wait_for TEXT: until a listing shows TEXT, at most 20 s
  for _ in $(seq 100); do
    probe
    shows "$1" && return 0
    sleep 0.2
  done
  echo "dialog-windows: timed out waiting for: $1" >&2
  sed 's/^/  | /' "$work/windows.txt" >&2
  return 1
}
wait_gone() {  # wait_gone TEXT: until no listing shows TEXT, at most 20 s
  for _ in $(seq 100); do
    probe
    shows "$1" || return 0
    sleep 0.2
  done
  return 1
}
fits() {  # fits TEXT: the static text TEXT in the last listing is no wider than its control
  awk -v text="$1" 'index($0, "Static \"" text "\"") && / extent [0-9]+ of [0-9]+/ {
                      match($0, / extent [0-9]+ of [0-9]+/); split(substr($0, RSTART, RLENGTH), n, " ")
                      found = 1; if (n[2] + 0 > n[4] + 0) { print "  | " $0 > "/dev/stderr"; bad = 1 } }
                    END { exit !(found && !bad) }' "$work/windows.txt"
}
caption_of() {  # caption_of TEXT: the caption of the window in the last listing with TEXT in it
  awk -v text="$1" '/^window / { caption = $0; sub(/^window [^ ]* /, "", caption); sub(/ at [0-9-]+,[0-9-]+ .*$/, "", caption) }
                    index($0, text) { print caption; exit }' "$work/windows.txt"
}
keys() { xdotool key --delay 50 "$@"; }
middle_of() {  # middle_of TEXT: "X Y", the middle of the control in the last listing with TEXT
  grep -F -- "$1" "$work/windows.txt" | head -n1 | sed -nE 's/.* at ([0-9-]+),([0-9-]+) ([0-9]+)x([0-9]+)$/\1 \2 \3 \4/p' |
    awk '{ print $1 + int($3 / 2), $2 + int($4 / 2) }'
}
close_box_of() {  # close_box_of CAPTION: "X Y", the middle of that window's close box
  grep -F -- "window #32770 \"$1\"" "$work/windows.txt" | head -n1 | sed -nE 's/.* close ([0-9-]+),([0-9-]+)$/\1 \2/p'
}
first_shown() {  # first_shown: the index of the first character the edit box shows
  sed -nE 's/^  control 1001 Edit ".*" (focus )?first ([0-9]+) at .*/\2/p' "$work/windows.txt" | head -n1
}
click_at() { xdotool mousemove "$1" "$2" click 1; }  # click_at X Y
runs() { grep -c '_txt\.txt' "$work/quorvel.log" || true; }  # runs: conversions logged so far

app=
not_started() {  # what a failed start leaves, for the log: the processes, the X server, Wine's errors
  echo "dialog-windows: Wine's launcher of the program $(kill -0 "$app" 2>/dev/null && echo 'is still running' || echo 'has ended')," \
    "the X server $(kill -0 "$xvfb" 2>/dev/null && echo 'is running' || echo 'has ended')"
  echo "dialog-windows: the X server's log:"
  sed 's/^/  | /' "$work/xvfb.log"
  echo "dialog-windows: the X server's top-level windows:"
  xwininfo -root -children 2>&1 | sed 's/^/  | /'
  echo "dialog-windows: Wine's processes:"
  ps -eo pid,ppid,etimes,args | grep -iE 'wine|\.exe' | grep -v grep | sed 's/^/  | /'
  echo "dialog-windows: Wine's errors and the program's debug output:"
  tail -n 40 "$work/quorvel.log" | sed 's/^/  | /'
} >&2
start() {  # starts Quorvel.exe and waits for its dialog, with the keyboard on the desktop
  # Its debug output (the run's output paths) and Wine's errors go to the log, through a pipe, as
  # the probe's output does.
  WINEDEBUG=-all,+debugstr,err+all timeout 120 "$wine" "${desktop[@]}" "$quorvel" </dev/null 2> >(cat >>"$work/quorvel.log") &
  app=$!
  # The desktop first: a probe started while explorer is still making it waits on it.
  local window=
  for _ in $(seq 200); do
    window=$(xdotool search --name '^QuorvelScenarios - Wine desktop$' 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "dialog-windows: no Wine desktop within 20 s" >&2; not_started; return 1; }
  wait_for 'window #32770 "Quorvel"' || { not_started; return 1; }
  xdotool windowfocus "$window" 2>/dev/null || true
}
ended() {  # ended: the program has exited, within 10 s
  for _ in $(seq 100); do
    kill -0 "$app" 2>/dev/null || { wait "$app" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  return 1
}
finish() {  # closes whatever is left of the program
  kill -0 "$app" 2>/dev/null || return 0
  keys Escape Escape Escape
  ended || kill "$app" 2>/dev/null || true
}

# 0. The framework's own messages, read back from the message boxes that show them.
timeout 120 "$wine" "${desktop[@]}" "$(winpath "$build/tests/windows/quorvel_framework_texts.exe")" </dev/null 2>/dev/null |
  cat >"$work/framework-texts.txt" || true
texts_read_right() {
  grep -q '^\[  PASSED  \] 1 test' "$work/framework-texts.txt" && return 0
  sed 's/^/  | /' "$work/framework-texts.txt" >&2
  return 1
}
check "the framework's messages read right in their boxes" texts_read_right

# 1. Start, then Enter on "Convert NOW" with no file chosen.
start
check "the edit box is empty at start" shows 'control 1001 Edit ""'
check "Convert NOW has the focus at start" shows 'control 1000 Button "Convert NOW" focus'
check "the label's text fits its control" fits 'This is a small tool to convert EXR files (C4D export) to *.txt output.'
check "the label is 329 px wide, as at Windows' 6 x 13 base units" grep -qE 'output\." extent [0-9]+ of 329 ' "$work/windows.txt"
check "the caption buttons have Marlett's glyphs" shows 'font Marlett "Marlett"'
keys Return
check "Convert NOW with no file chosen says so" wait_for 'Static "No file is selected. Choose one with "Select File...".'
keys Return
check "the report is dismissed with Enter" wait_gone 'Static "No file is selected.'
check "the focus is back on Convert NOW" wait_for 'control 1000 Button "Convert NOW" focus'

# 2. F1 asks the help engine for Quorvel.HLP, which does not exist. On Windows the framework
# then says so itself; Wine's help viewer asks where the file is first.
keys F1
check "F1 asks for the help file named after the program" wait_for 'Quorvel.HLP'
if shows 'Cannot find'; then keys n; else keys Return; fi
check "the help failure is dismissed" wait_gone 'Quorvel.HLP'

# 3. Escape closes the dialog and ends the program.
keys Escape
check "Escape ends the program" ended

# 4. Select a file, convert it, "Finished!", Escape.
# In a folder of the prefix's drive C:, so that the path shown, in the screenshot too, is one a
# user would have.
renders=$WINEPREFIX/drive_c/renders
rm -rf "$renders"
mkdir -p "$renders"
cp "$root/examples/sample.exr" "$renders/frame.exr"
input='C:\renders\frame.exr'
start
keys Tab Tab Return  # Convert NOW → the edit box → Select File...
check "Select File... opens the file-open dialog" wait_for 'window #32770 "Open"'
check "the file-open dialog offers EXR files first" shows 'ComboBox "EXR Files"'
xdotool type --delay 5 "$input"
keys Return
check "the chosen path is shown in the edit box" wait_for "control 1001 Edit \"$input\""
if [ -n "${QUORVEL_SCREENSHOT:-}" ]; then  # the dialog alone, cut out of Wine's desktop
  sleep 0.5
  import -window root "$work/screen.png" && convert "$work/screen.png" -trim +repage "$QUORVEL_SCREENSHOT"
fi
keys Tab Return  # Select File... → Convert NOW
check "the run says Finished!" wait_for 'Static "Finished!"'
cp "$work/windows.txt" "$work/finished.txt"
check "the message box has the program's name as caption" test "$(caption_of 'Static "Finished!"')" = '"Quorvel"'

for output in frame_txt.txt frame_bin.bytes frame_checkimage.png; do
  check "$output is written" test -s "$renders/$output"
done
if [ -f "$build/compare/windows/sample_txt.txt" ]; then
  check "the dialog writes what the command line writes" \
    cmp -s "$renders/frame_txt.txt" "$build/compare/windows/sample_txt.txt"
fi
keys Return
check "Finished! is dismissed with Enter" wait_gone 'Static "Finished!"'
keys Escape
check "Escape ends the program after a run" ended
finish

# 5. A run long enough to give input during it (an 8K frame, in a folder whose path is longer than
# the edit box, which shows it from its start): a click on "Convert NOW" and Enter while it converts. The click is not acted on
# afterwards (the dialog is disabled while its message box is up); the Enter goes to "Finished!"
# and dismisses it. One run, and the dialog goes on.
long_folder="$renders/a folder with a name long enough to scroll the edit box"
mkdir -p "$long_folder"
rm -f "$long_folder"/big_*
timeout 120 "$wine" "$build/tests/cross_build_fixtures.exe" gradient "$(winpath "$long_folder/big.exr")" 7680 4320 </dev/null >/dev/null 2>&1
big='C:\renders\a folder with a name long enough to scroll the edit box\big.exr'
select_big() {  # chooses the 8K frame with the file-open dialog, from the focus on Convert NOW
  keys Tab Tab Return
  wait_for 'window #32770 "Open"' || return 1
  xdotool type --delay 5 "$big"
  keys Return
  wait_for "control 1001 Edit \"$big\"" || return 1
  keys Tab  # Select File... → Convert NOW
  wait_for 'control 1000 Button "Convert NOW" focus'
}
: >"$work/quorvel.log"
start
check "the 8K frame is chosen" select_big
check "a path longer than the edit box shows its start, as the Linux build does" test "$(first_shown)" -eq 0
read -r convert_x convert_y <<<"$(middle_of 'control 1000 Button "Convert NOW"')"
keys Return  # the run starts
click_at "$convert_x" "$convert_y"
keys Return
check "the click and Enter came while the run was under way" test ! -e "$long_folder/big_checkimage.png"
check "after the run the dialog takes the keyboard again" wait_for 'control 1000 Button "Convert NOW" focus'
check "the run's outputs are written" test -s "$long_folder/big_checkimage.png"
keys Escape
check "Escape ends the program" ended
check "one run, not two" test "$(runs)" -eq 1

# 6. The close box clicked during a run: not acted on afterwards; "Finished!" comes up over the
# dialog. Clicked again once the run is over, it ends the program (so the click hit the box).
rm -f "$long_folder"/big_*
: >"$work/quorvel.log"
start
check "the 8K frame is chosen again" select_big
read -r close_x close_y <<<"$(close_box_of Quorvel)"
keys Return
click_at "$close_x" "$close_y"
check "the close box was clicked while the run was under way" test ! -e "$long_folder/big_checkimage.png"
check "the run says Finished!" wait_for 'Static "Finished!"'
check "the dialog is still there" shows 'control 1000 Button "Convert NOW"'
keys Return
check "the focus is back on Convert NOW" wait_for 'control 1000 Button "Convert NOW" focus'
check "one run" test "$(runs)" -eq 1
click_at "$close_x" "$close_y"
check "the close box, clicked after the run, ends the program" ended
finish

# 7. At 144 and 192 DPI, with a scalable dialog font, the label fits.
for dpi in 144 192; do
  dialog_font "$dpi"
  start
  check "at $dpi DPI the label asks for an 8-point font" grep -qF "(asked for \"MS Shell Dlg\", -$(((8 * dpi + 36) / 72)))" "$work/windows.txt"
  check "at $dpi DPI the label's text fits its control" fits 'This is a small tool to convert EXR files (C4D export) to *.txt output.'
  keys Escape
  check "at $dpi DPI Escape ends the program" ended
  finish
done
dialog_font 96

echo "dialog: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
