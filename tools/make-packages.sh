#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the Debian packages (kestrel, kestrel-gui) in build-package/ and
# checks them: lintian must report no error, the manual pages must format
# without a warning, and the desktop entry and the AppStream metainfo must
# validate. Prints lintian's other findings.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh package
rm -f build-package/*.deb
cmake --workflow --preset package

debs=(build-package/kestrel_*.deb build-package/kestrel-gui_*.deb)
echo "== make-packages: lintian"
lintian --fail-on error --display-info "${debs[@]}"

echo "== make-packages: manual pages, desktop entry and metainfo"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then echo "$warnings" >&2; exit 1; fi
  mandoc -T lint -W warning "$page"
done
desktop-file-validate "$root"/usr/share/applications/*.desktop
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml
ls -l "${debs[@]}"
