#!/usr/bin/env bash
# Builds the Windows installer with wixl (msitools) from packaging/windows/kestovar.wxs.in.
# Usage: tools/build-msi.sh EXE ARCH VERSION OUT.msi   (ARCH: x64 or x86)
# With KESTOVAR_SIGN_PFX set, the executable is signed before it is packed and the installer
# after it is built (tools/sign.sh).
# wixl knows no component conditions, no Permanent or NeverOverwrite attributes, no CopyFile and
# no same-version upgrades: they are written into the database afterwards with msibuild's SQL.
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
[ -z "${KESTOVAR_SIGN_PFX:-}" ] || "$root/tools/sign.sh" "$stage/kestovar.exe"
cp "$root/README.md" "$stage/README.md"
cp "$root/docs/windows.md" "$stage/windows.md"
cp "$root/docs/windows-checklist.md" "$stage/windows-checklist.md"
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
upgrade_code=$(sed -n 's/.*UpgradeCode="\([^"]*\)".*/{\1}/p' "$win/kestovar.wxs.in")
# The Event Log source's message file is a REG_EXPAND_SZ ("#%").
# Component attributes: 16 permanent (kept on removal), 128 never overwritten (kept on upgrade).
# The prepared configuration (CONFIGFILE, a full path) is copied in place of the example (the
# MoveFile row with no SourceName takes its SourceFolder property as the file itself); one an
# earlier build kept beside the program (EARLIERCONFIG, found by AppSearch) is moved there when
# none is there yet (INSTALLEDCONFIG), so the service and a copy started by hand read the same.
# The upgrade of an installed build includes one of the same version (512: VersionMax inclusive),
# so a rebuild replaces it rather than being installed beside it.
# INSTALLSERVICE, SERVICEACCOUNT and CONFIGFILE pass from the client to the installing service
# (secure properties).
msibuild "$stage/kestovar.msi" \
  -q "UPDATE \`Component\` SET \`Attributes\` = $((bits + 16 + 128)), \`Condition\` = 'NOT CONFIGFILE AND (INSTALLEDCONFIG OR NOT EARLIERCONFIG)' WHERE \`Component\` = 'Configuration'" \
  -q "UPDATE \`Component\` SET \`Attributes\` = $((bits + 16)), \`Condition\` = 'CONFIGFILE' WHERE \`Component\` = 'PreparedConfiguration'" \
  -q "UPDATE \`Component\` SET \`Attributes\` = $((bits + 16)), \`Condition\` = 'EARLIERCONFIG AND NOT INSTALLEDCONFIG AND NOT CONFIGFILE' WHERE \`Component\` = 'MovedConfiguration'" \
  -q "CREATE TABLE \`DrLocator\` (\`Signature_\` CHAR(72) NOT NULL, \`Parent\` CHAR(72), \`Path\` CHAR(255), \`Depth\` SHORT PRIMARY KEY \`Signature_\`, \`Parent\`, \`Path\`)" \
  -q "INSERT INTO \`Signature\` (\`Signature\`, \`FileName\`) VALUES ('EarlierConfig', 'Kestovar.ini')" \
  -q "INSERT INTO \`Signature\` (\`Signature\`, \`FileName\`) VALUES ('InstalledConfig', 'Kestovar.ini')" \
  -q "INSERT INTO \`DrLocator\` (\`Signature_\`, \`Path\`, \`Depth\`) VALUES ('EarlierConfig', '[$programfiles]Kestovar', 0)" \
  -q "INSERT INTO \`DrLocator\` (\`Signature_\`, \`Path\`, \`Depth\`) VALUES ('InstalledConfig', '[CommonAppDataFolder]Kestovar', 0)" \
  -q "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`) VALUES ('EARLIERCONFIG', 'EarlierConfig')" \
  -q "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`) VALUES ('INSTALLEDCONFIG', 'InstalledConfig')" \
  -q "UPDATE \`Component\` SET \`Condition\` = 'INSTALLSERVICE = \"1\"' WHERE \`Component\` = 'Service'" \
  -q "UPDATE \`Registry\` SET \`Value\` = '#%[INSTALLDIR]kestovar.exe' WHERE \`Name\` = 'EventMessageFile'" \
  -q "CREATE TABLE \`MoveFile\` (\`FileKey\` CHAR(72) NOT NULL, \`Component_\` CHAR(72) NOT NULL, \`SourceName\` CHAR(255) LOCALIZABLE, \`DestName\` CHAR(255) LOCALIZABLE, \`SourceFolder\` CHAR(72), \`DestFolder\` CHAR(72) NOT NULL, \`Options\` INT NOT NULL PRIMARY KEY \`FileKey\`)" \
  -q "INSERT INTO \`MoveFile\` (\`FileKey\`, \`Component_\`, \`DestName\`, \`SourceFolder\`, \`DestFolder\`, \`Options\`) VALUES ('PreparedConfiguration', 'PreparedConfiguration', 'Kestovar.ini', 'CONFIGFILE', 'DATADIR', 0)" \
  -q "INSERT INTO \`MoveFile\` (\`FileKey\`, \`Component_\`, \`DestName\`, \`SourceFolder\`, \`DestFolder\`, \`Options\`) VALUES ('MovedConfiguration', 'MovedConfiguration', 'Kestovar.ini', 'EARLIERCONFIG', 'DATADIR', 1)" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('MoveFiles', 3800)" \
  -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'" \
  -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '$version', 513, 'WIX_UPGRADE_DETECTED')" \
  -q "UPDATE \`Property\` SET \`Value\` = 'INSTALLSERVICE;SERVICEACCOUNT;CONFIGFILE;WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED' WHERE \`Property\` = 'SecureCustomProperties'"
[ -z "${KESTOVAR_SIGN_PFX:-}" ] || "$root/tools/sign.sh" "$stage/kestovar.msi"
mv "$stage/kestovar.msi" "$out"
echo "build-msi: $out ($arch, $version${KESTOVAR_SIGN_PFX:+, signed})"
