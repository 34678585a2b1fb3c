#!/usr/bin/env bash
# The demo: builds Kestovar, serves two simulated registers on pseudo-terminals, drops one
# article-mode and one sum-mode receipt into their folders, runs the driver until both are
# registered, prints the driver's own lines and the registers' paper tapes, each with a few
# words on what it shows, and stops everything. The build's own output goes to a log in the
# demo's folder (shown when the build fails); with --keep the folder stays for a look afterwards.
# Usage: tools/demo.sh [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
keep=no
case "${1:-}" in
  "") ;;
  --keep) keep=yes ;;
  *) echo "usage: tools/demo.sh [--keep]" >&2; exit 64 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/kestovar-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$keep" = yes ]; then
    echo "The demo's folder is kept: $work (configuration, receipts, tapes, the driver's log, build.log)"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

echo "== Building the driver and the simulated register (build/; its output in build.log)"
if ! { tools/install-deps.sh && cmake -S . -B build -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build -j "$(nproc)" --target kestovar kestovar-sim; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "demo: the build failed (above)" >&2
  exit 1
fi

mkdir -p "$work/ka1" "$work/ka2"
build/kestovar-sim --device-link "$work/ttyKA1" --address 1 --ident 4B41303130303031 >"$work/tape1.txt" &
pids+=($!)
build/kestovar-sim --device-link "$work/ttyKA2" --address 2 --ident 4B41303230303032 >"$work/tape2.txt" &
pids+=($!)
for link in "$work/ttyKA1" "$work/ttyKA2"; do
  for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done
done

cat >"$work/Kestovar.ini" <<INI
; Two registers: KA1 registers every article, KA2 only each receipt's sum.
[General]
Time2Read=500
BrKA=2

[KA1]
KANo=1
ComNo=1
Device=$work/ttyKA1
Path=$work/ka1/
Raz=bon
Artik=1
Dalas=1
EndDelay=0

[KA2]
KANo=2
ComNo=2
Device=$work/ttyKA2
Path=$work/ka2/
Raz=bon
Artik=0
Dalas=1
EndDelay=0
INI

# Receipt files are Windows-1251 text, as the sales application writes them.
to1251() { iconv -f UTF-8 -t WINDOWS-1251; }
to1251 >"$work/ka1/000123.bon" <<'RECEIPT'
:Магазин "Кестовар"
1001Хляб        0000015000002000201051
1001Мляко       0000024900001000201051
1001Ябълки      0000032000001500201051
(Благодарим Ви!
#-%10
#PY2000
RECEIPT
to1251 >"$work/ka2/000124.bon" <<'RECEIPT'
:Sum-mode receipt
2001Bread       0000015000002000201051
2001Milk        0000024900001000201051
#-%05
#-22
RECEIPT

echo "== Kestovar serving two simulated registers; receipts in $work/ka1 and $work/ka2"
KESTOVAR_LOCK_DIR="$work" build/kestovar --config "$work/Kestovar.ini" 2>"$work/driver.log" &
driver=$!
pids+=("$driver")
for _ in $(seq 240); do
  [ -e "$work/ka1/000123.bon" ] || [ -e "$work/ka2/000124.bon" ] || break
  sleep 0.5
done
kill -TERM "$driver"
wait "$driver" || true

status=0
for f in "$work/ka1/000123.bon" "$work/ka2/000124.bon"; do
  if [ -e "$f" ]; then echo "not registered: $f"; status=1; else echo "registered and deleted: $f"; fi
done
echo
echo "== The driver's own lines (its stderr; under systemd, the journal)"
cat "$work/driver.log"
echo
echo "== Paper tape of KA1 (article mode)"
cat <<'TEXT'
Every sale line of 000123.bon became an article on the register: its name, the quantity times
the unit price, and its number (#1 to #3); the two text lines were printed as written. The
"#-%10" line had the register take 10% off the 10.29 of the sales (DISCOUNT -1.03, leaving
9.26). The "#PY2000" line says the customer paid 20.00: it is keyed as an amount, so the
register adds what was paid beyond the 9.26 (AMOUNT 10.74) and the TOTAL shows the 20.00 paid.
A receipt with a payment line is closed with the payment's close key, KEY_CLOSE_ALT.
TEXT
cat "$work/tape1.txt"
echo "== Paper tape of KA2 (sum mode)"
cat <<'TEXT'
In sum mode the register sees no articles: the driver adds up the sale lines of 000124.bon
itself (3.00 + 2.49 = 5.49), takes the "#-%05" 5% off (0.27) and the "#-22" deduction of 0.22,
and keys the result, 5.00, as one AMOUNT. Only the text line is printed as written. A receipt
without a payment line is closed with the plain close key, KEY_CLOSE.
TEXT
cat "$work/tape2.txt"
echo
echo "Each tape's TOTAL is the sum the driver compared with the register's own before it closed"
echo "the receipt and deleted its file (the 'registered' lines above)."
exit $status
