#!/usr/bin/env bash
# Builds Quorvel and photographs its main dialog on a virtual X server (Xvfb at 96 DPI) into
# docs/dialog.png. The X server is started for this run only and ends with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" core gui
bash "$root/scripts/build.sh"
mkdir -p "$root/docs"
xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24 -dpi 96 -nolisten tcp" \
  env QT_QPA_PLATFORM=xcb "$root/build/tests/dialog/quorvel_screenshot" "$root/docs/dialog.png"
