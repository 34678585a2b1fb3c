#!/usr/bin/env bash
# Signs Windows executables and installers in place with the shop's code-signing certificate.
# Usage: tools/sign.sh FILE...   (kestovar.exe, kestovar-<version>-x64.msi, ...)
#   KESTOVAR_SIGN_PFX        the certificate and its key, a PKCS#12 file (required)
#   KESTOVAR_SIGN_PASSWORD   its password (may be empty)
#   KESTOVAR_SIGN_TIMESTAMP  an RFC 3161 timestamp server's URL; without it the signature has
#                            no timestamp (it is then valid only while the certificate is)
# The password reaches osslsigncode through a pipe, never its command line.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: tools/sign.sh FILE..." >&2; exit 64; }
: "${KESTOVAR_SIGN_PFX:?sign: KESTOVAR_SIGN_PFX names no certificate (a PKCS#12 file)}"
[ -r "$KESTOVAR_SIGN_PFX" ] || { echo "sign: cannot read the certificate $KESTOVAR_SIGN_PFX" >&2; exit 1; }
command -v osslsigncode >/dev/null || { echo "sign: osslsigncode is missing: apt-get install osslsigncode" >&2; exit 1; }
timestamp=()
[ -z "${KESTOVAR_SIGN_TIMESTAMP:-}" ] || timestamp=(-ts "$KESTOVAR_SIGN_TIMESTAMP")
for file in "$@"; do
  [ -f "$file" ] || { echo "sign: $file is no file" >&2; exit 1; }
  signed="$file.signed.$$"
  if ! osslsigncode sign -pkcs12 "$KESTOVAR_SIGN_PFX" -readpass <(printf '%s' "${KESTOVAR_SIGN_PASSWORD:-}") \
      -h sha256 -n "Kestovar fiscal register driver" "${timestamp[@]}" -in "$file" -out "$signed" >"$signed.log" 2>&1; then
    echo "sign: cannot sign $file:" >&2
    cat "$signed.log" >&2
    rm -f "$signed" "$signed.log"
    exit 1
  fi
  rm -f "$signed.log"
  mv "$signed" "$file"
  echo "sign: $file signed"
done
