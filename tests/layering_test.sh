#!/usr/bin/env bash
# The arrows between the folders run one way: the front ends (app/, cli/) use the conversion,
# which uses the operating-system services (os/); the dialog framework is used by app/ and the
# resources alone. Each folder's includes of the project's headers must name only the folders
# it may use; within the conversion, the readers and the exporters use neither each other nor the
# run.
set -u
cd "$(dirname "$0")/.." || exit 1
passed=0 failed=0
declare -A may_use=(
  [os]="os"
  [conversion]="conversion os"
  [cli]="cli conversion os"
  [dialog_framework]="dialog_framework"
  [res]="res dialog_framework"
  [app]="app res dialog_framework conversion os"
)
for folder in "${!may_use[@]}"; do
  bad=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]*/' "$folder" |
    while IFS= read -r line; do
      used=$(sed -E 's/^[^"]*"([^/"]+)\/.*$/\1/' <<<"$line")
      case " ${may_use[$folder]} " in *" $used "*) ;; *) echo "$line" ;; esac
    done)
  # A bare name would hide which folder it comes from.
  bare=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"/]+"' "$folder" | grep -v '"QuorvelIcon.h"')
  if [ -z "$bad$bare" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $folder/ includes what it may not (it may use: ${may_use[$folder]}):" >&2
    printf '%s\n' "$bad" "$bare" | sed '/^$/d' >&2
  fi
done
# Within the conversion the flow runs from the readers (conversion/read/) and the exporters
# (conversion/write/) to the run between them (conversion/ itself): a reader or an exporter uses
# only its own folder, the image they share (RgbaImage.h, HalfTables.h) and os/.
shared='conversion/(RgbaImage|HalfTables)\.h'
for part in read write; do
  bad=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"conversion/' "conversion/$part" |
    grep -vE "\"(conversion/$part/[^\"]+|$shared)\"")
  if [ -z "$bad" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: conversion/$part/ includes what it may not (it may use: conversion/$part/, the shared image, os/):" >&2
    printf '%s\n' "$bad" >&2
  fi
done
echo "layering: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
