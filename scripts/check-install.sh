#!/usr/bin/env bash
# Installs a configured build into a scratch prefix and checks what a desktop reads from it:
# the desktop entry, the AppStream metainfo (also with a screenshot and a homepage, as a
# publisher configures them), the MIME type with its case-insensitive glob, the icon sizes and
# the man pages. Prints one line when all is well.
#   scripts/check-install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/trellum-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
id=$(sed -n 's/^TRELLUM_APP_ID:STRING=//p' "$build/CMakeCache.txt")

cmake --install "$build" --prefix "$prefix" >/dev/null
share="$prefix/share"
for f in "$prefix/bin/trellum" "$prefix/bin/trellum-rig" \
         "$share/man/man1/trellum.1.gz" "$share/man/man1/trellum-rig.1.gz" \
         "$share/icons/hicolor/scalable/apps/$id.svg" "$share/trellum/scan.rcx" "$share/trellum/scan.nqc"; do
  [ -e "$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
for size in 16 22 24 32 48 64 128 256; do
  [ -s "$share/icons/hicolor/${size}x${size}/apps/$id.png" ] || { echo "no ${size}x${size} icon" >&2; exit 1; }
done

desktop-file-validate "$share/applications/$id.desktop"
appstreamcli validate --no-net --no-color "$share/metainfo/$id.metainfo.xml" >/dev/null

# The scan files' type: the database compiles it, and names it for any case of .tlp.
XDG_DATA_DIRS="$share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}" update-mime-database "$share/mime"
mime=$(sed -n 's/^MimeType=\(.*\);$/\1/p' "$share/applications/$id.desktop")
grep -qx "50:$mime:\*\.tlp" "$share/mime/globs2" || { echo "no case-insensitive *.tlp glob for $mime" >&2; exit 1; }

for page in trellum trellum-rig; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$share/man/man1/$page.1.gz" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || { echo "$page.1: $warnings" >&2; exit 1; }
done

# The metainfo as a publisher configures it, with a screenshot and a homepage.
metainfo="$build/packaging/$id.metainfo.xml"
cmake -B "$build" -DTRELLUM_HOMEPAGE_URL=https://example.org/trellum \
      -DTRELLUM_SCREENSHOT_URL=https://example.org/trellum/window.png >/dev/null
grep -q '<screenshot ' "$metainfo" || { echo "no screenshot in $metainfo" >&2; exit 1; }
appstreamcli validate --no-net --no-color "$metainfo" >/dev/null
cmake -B "$build" -DTRELLUM_HOMEPAGE_URL= -DTRELLUM_SCREENSHOT_URL= >/dev/null

echo "Install check: desktop entry, metainfo, MIME type, icons and man pages pass"
