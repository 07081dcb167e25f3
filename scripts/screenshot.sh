#!/usr/bin/env bash
# Builds Quorvel and photographs its main dialog on a virtual X server (Xvfb at 96 DPI) into
# docs/dialog.png, and on a screen scaled twice (QT_SCALE_FACTOR=2) into docs/dialog-scale2.png.
# The X server is started for each picture only and ends with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" core gui
bash "$root/scripts/build.sh"
mkdir -p "$root/docs"
shoot() {  # shoot SCALE OUTPUT
  xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -dpi 96 -nolisten tcp" \
    env QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$1" "$root/build/tests/dialog/quorvel_screenshot" "$2"
}
shoot 1 "$root/docs/dialog.png"
shoot 2 "$root/docs/dialog-scale2.png"
