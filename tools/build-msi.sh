#!/usr/bin/env bash
# Builds the Windows installer with wixl (msitools) from packaging/windows/kestovar.wxs.in.
# Usage: tools/build-msi.sh EXE ARCH VERSION OUT.msi   (ARCH: x64 or x86)
# wixl knows no component conditions and no Permanent or NeverOverwrite attributes: they are
# written into the database afterwards with msibuild's SQL.
set -euo pipefail
exe=$1 arch=$2 version=$3 out=$4
root=$(cd "$(dirname "$0")/.." && pwd)
win="$root/packaging/windows"
command -v wixl >/dev/null && command -v msibuild >/dev/null || {
  echo "build-msi: wixl and msibuild are missing: apt-get install msitools wixl" >&2
  exit 1
}
stage=$(mktemp -d "${TMPDIR:-/tmp}/kestovar-msi-XXXXXX")
trap 'rm -rf "$stage"' EXIT
# wixl takes sources relative to the .wxs file.
cp "$exe" "$stage/kestovar.exe"
cp "$root/README.md" "$stage/README.md"
cp "$root/docs/windows.md" "$stage/windows.md"
cp "$win/Kestovar.ini" "$stage/Kestovar.ini"
cp "$win/kestovar.ico" "$stage/kestovar.ico"
if [ "$arch" = x64 ]; then
  programfiles=ProgramFiles64Folder win64=yes bits=256
else
  programfiles=ProgramFilesFolder win64=no bits=0
fi
sed -e "s|@PROJECT_VERSION@|$version|g" -e "s|@KESTOVAR_MSI_PROGRAMFILES@|$programfiles|g" \
  -e "s|@KESTOVAR_MSI_WIN64@|$win64|g" "$win/kestovar.wxs.in" >"$stage/kestovar.wxs"
(cd "$stage" && wixl -a "$arch" -o kestovar.msi kestovar.wxs)
# INSTALLSERVICE is passed from the client to the installing service (a secure property).
# Component attributes: 16 permanent (kept on removal), 128 never overwritten (kept on upgrade).
msibuild "$stage/kestovar.msi" \
  -q "UPDATE \`Component\` SET \`Attributes\` = $((bits + 16 + 128)) WHERE \`Component\` = 'Configuration'" \
  -q "UPDATE \`Component\` SET \`Condition\` = 'INSTALLSERVICE <> \"1\"' WHERE \`Component\` = 'Program'" \
  -q "UPDATE \`Component\` SET \`Condition\` = 'INSTALLSERVICE = \"1\"' WHERE \`Component\` = 'ProgramService'" \
  -q "UPDATE \`Property\` SET \`Value\` = 'INSTALLSERVICE;WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED' WHERE \`Property\` = 'SecureCustomProperties'"
mv "$stage/kestovar.msi" "$out"
echo "build-msi: $out ($arch, $version)"
