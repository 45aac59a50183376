#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Fails when a source file includes a header of a folder above its own:
# avi, bits < pipeline < video, audio, mux < jobs < disc < cli, ui.
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A allowed=(
    [avi]="avi"
    [bits]="bits"
    [pipeline]="avi pipeline"
    [video]="avi bits pipeline video"
    [audio]="avi bits pipeline audio"
    [mux]="avi bits pipeline mux"
    [jobs]="avi bits pipeline video audio mux jobs"
    [disc]="avi bits pipeline video audio mux jobs disc"
    [cli]="avi bits pipeline video audio mux jobs disc cli"
    [ui]="avi bits pipeline video audio mux jobs disc ui"
)
status=0
for folder in "${!allowed[@]}"; do
    [ -d "$folder" ] || continue
    while IFS= read -r line; do
        file=${line%%:*}
        target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$line")
        if ! grep -qw "$target" <<<"${allowed[$folder]}"; then
            echo "layer violation: $line" >&2
            status=1
        fi
    done < <(grep -rnE '#include "[a-z_]+/' "$folder" --include='*.h' --include='*.cpp' || true)
done
exit $status
