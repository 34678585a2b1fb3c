#!/usr/bin/env bash
# The Windows build under wine: installs the cross compiler and wine where missing, cross-builds
# build-win, runs its tests under wine (the serial tests against a simulated register on COM5),
# then end-to-end receipts on COM1, served by kestovar-sim: kestovar.exe --console --once, and
# the running timer loop with a second copy that exits at once.
# Usage: tools/wine-tests.sh [LINUX_BUILD_DIR [STAGE...]]  (the folder holding the Linux
# kestovar-sim, default build; the stages to run, default all: unit e2e boxes). One fresh wine
# prefix in a temporary folder serves the whole run.
set -euo pipefail
cd "$(dirname "$0")/.."
linux_build=${1:-build}
shift || true
stages=" ${*:-unit e2e boxes} "
want() { [[ "$stages" == *" $1 "* ]]; }
sim="$linux_build/kestovar-sim"
[ -x "$sim" ] || { echo "wine-tests: $sim is missing: build the Linux configuration first" >&2; exit 1; }

need=()
for pkg in g++-mingw-w64-x86-64 wine wine64; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${need[@]}"
fi

echo "-- cross-building build-win"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build-win -j

scratch=$(mktemp -d /tmp/kestovar-wine-XXXXXX)
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Starts kestovar-sim on the link $1 with the options after it; waits until it serves.
start_sim() {
  local link=$1 log="$scratch/sim-$(basename "$1").log"
  shift
  "$sim" --device-link "$link" "$@" >"$log" 2>&1 &
  sims+=($!)
  for _ in $(seq 50); do
    grep -q "serving address" "$log" && return 0
    sleep 0.1
  done
  echo "wine-tests: kestovar-sim did not start:" >&2
  cat "$log" >&2
  return 1
}

echo "-- creating the wine prefix"
wineboot -i 2>"$scratch/wineboot.log" || { cat "$scratch/wineboot.log" >&2; exit 1; }
# COMn maps to dosdevices/comN; wine remakes those links from this key whenever it starts.
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$scratch/ttyCOM1" /f >/dev/null
wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /t REG_SZ /d "$scratch/ttyCOM5" /f >/dev/null
# Windows without a display: message boxes and the main window exist and can be read back.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null
wineserver -k
wineserver -w
wineserver -p >"$scratch/wineserver.log" 2>&1  # kept running: each test starts a wine process
wine cmd /c exit 0
for n in 1 5; do
  [ "$(readlink "$WINEPREFIX/dosdevices/com$n")" = "$scratch/ttyCOM$n" ] || {
    echo "wine-tests: dosdevices/com$n is not linked to $scratch/ttyCOM$n" >&2
    exit 1
  }
done

if want unit; then
  echo "-- unit tests under wine"
  start_sim "$scratch/ttyCOM5" --address 1 --ident 1112131415161718
  export KESTOVAR_TEST_COM=5
  ctest --test-dir build-win --output-on-failure --verbose
fi

start_sim "$scratch/ttyCOM1" --address 1 --tape "$scratch/tape.txt"
fail() {
  echo "wine-tests: $1" >&2
  for f in out.txt err.txt; do
    [ -e "$scratch/$f" ] && { echo "-- $f:" >&2; cat "$scratch/$f" >&2; }
  done
  echo "-- tape:" >&2; cat "$scratch/tape.txt" >&2 2>/dev/null || true
  exit 1
}
# Waits up to $2 tenths of a second for the file $1 to be gone.
wait_gone() {
  for _ in $(seq "$2"); do
    [ -e "$1" ] || return 0
    sleep 0.1
  done
  return 1
}
passed=0
# True when a file of the driver's stderr holds a line other than the healthy driver's own
# (started, answered, registered, stopped).
has_errors() {
  grep -v -e ': started: ' -e ': answered at start-up' -e ': registered: total ' -e ': stopped' "$1" | grep -q .
}

if want e2e; then
echo "-- end to end under wine: an article receipt registered and its file deleted"
mkdir -p "$scratch/ka1"
folder=$(winepath -w "$scratch/ka1")
# With a receipt journal: its records are flushed with FlushFileBuffers.
printf '[General]\r\nTime2Read=200\r\nBrKA=1\r\nJournal=%s\r\n[KA1]\r\nKANo=1\r\nComNo=1\r\nPath=%s\\\r\nRaz=bon\r\nArtik=1\r\nDalas=1\r\nEndDelay=0\r\n' \
  "$(winepath -w "$scratch/journal")" "$folder" >"$scratch/Kestovar.ini"
# --check writes to the parent even from this GUI program.
wine build-win/kestovar.exe --check --config "$(winepath -w "$scratch/Kestovar.ini")" >"$scratch/check.txt"
grep -qF 'KA1: KANo=1 ComNo=1 Device="\\.\COM1" Path="'"$folder"'\"' "$scratch/check.txt" || {
  echo "wine-tests: --check did not print the register table:" >&2
  cat "$scratch/check.txt" >&2
  exit 1
}
printf ':Shop 17\r\n1001BREAD       0000015000002000201051\r\n#PY500\r\n' >"$scratch/ka1/r1.bon"
set +e
wine build-win/kestovar.exe --console --once --config "$(winepath -w "$scratch/Kestovar.ini")" \
  >"$scratch/out.txt" 2>"$scratch/err.txt"
code=$?
set -e
[ "$code" -eq 0 ] || fail "exit status $code, not 0"
! has_errors "$scratch/err.txt" || fail "error lines were written"
[ ! -e "$scratch/ka1/r1.bon" ] || fail "the receipt file is still there"
grep -q "BREAD" "$scratch/tape.txt" || fail "the sale is not on the tape"
grep -q "TOTAL *5.00" "$scratch/tape.txt" || fail "the receipt did not close at 5.00"
grep -q '"type":"close".*"total":500' "$scratch/journal/journal-000001.jsonl" || fail "the journal holds no close record"
grep -q '"result":"completed"' "$scratch/journal/journal-000001.jsonl" || fail "the journal does not say the receipt was completed"
wine build-win/kestovar.exe --journal --config "$(winepath -w "$scratch/Kestovar.ini")" >"$scratch/listing.txt"
grep -q 'KA1 .*r1.bon 5.00 completed' "$scratch/listing.txt" || fail "--journal does not list the receipt: $(cat "$scratch/listing.txt")"

echo "-- end to end under wine: the timer loop serves a receipt; a second copy exits at once"
printf ':Shop 18\r\n1001BREAD       0000015000002000201051\r\n#PY700\r\n' >"$scratch/ka1/r2.bon"
wine build-win/kestovar.exe --console --config "$(winepath -w "$scratch/Kestovar.ini")" \
  >"$scratch/out.txt" 2>"$scratch/err.txt" &
driver=$!
for _ in $(seq 200); do
  [ -e "$scratch/ka1/r2.bon" ] || break
  sleep 0.1
done
[ ! -e "$scratch/ka1/r2.bon" ] || fail "the polling timer did not serve the receipt within 20 s"
grep -q "TOTAL *7.00" "$scratch/tape.txt" || fail "the second receipt did not close at 7.00"
second_start=$(date +%s)
set +e
timeout 20 wine build-win/kestovar.exe --console --config "$(winepath -w "$scratch/Kestovar.ini")" \
  >"$scratch/out2.txt" 2>"$scratch/err2.txt"
code=$?
set -e
[ "$code" -eq 0 ] || fail "a second copy exited $code, not 0"
[ ! -s "$scratch/out2.txt" ] && [ ! -s "$scratch/err2.txt" ] || fail "a second copy was not silent"
[ $(($(date +%s) - second_start)) -lt 10 ] || fail "a second copy did not exit at once"
kill -0 "$driver" 2>/dev/null || fail "the first copy ended"
# Wine passes no Ctrl+C to a program without a console: end it from outside.
kill "$driver"
wait "$driver" 2>/dev/null || true
! has_errors "$scratch/err.txt" || fail "the running copy wrote error lines"

echo "-- end to end under wine: Parallel lanes on threads, one line without a device"
mkdir -p "$scratch/lanes/ka1" "$scratch/lanes/ka2"
printf '[General]\r\nTime2Read=200\r\nParallel=1\r\nBrKA=2\r\n[KA1]\r\nKANo=1\r\nComNo=7\r\nPath=%s\\\r\n[KA2]\r\nKANo=1\r\nComNo=1\r\nPath=%s\\\r\nDalas=1\r\nEndDelay=0\r\n' \
  "$(winepath -w "$scratch/lanes/ka1")" "$(winepath -w "$scratch/lanes/ka2")" >"$scratch/lanes/Kestovar.ini"
printf ':Shop 20\r\n1001BREAD       0000015000002000201051\r\n#PY400\r\n' >"$scratch/lanes/ka2/r4.bon"
set +e
wine build-win/kestovar.exe --console --once --config "$(winepath -w "$scratch/lanes/Kestovar.ini")" \
  >"$scratch/out.txt" 2>"$scratch/err.txt"
code=$?
set -e
[ "$code" -eq 0 ] || fail "Parallel --once: exit status $code, not 0"
[ ! -e "$scratch/lanes/ka2/r4.bon" ] || fail "Parallel: KA2's receipt file is still there"
grep -q "TOTAL *4.00" "$scratch/tape.txt" || fail "Parallel: KA2's receipt did not close at 4.00"
grep -q "^kestovar: KA1 (COM7): " "$scratch/err.txt" || fail "Parallel: no error line for KA1 (COM7)"
passed=$((passed + 3))
fi

if want boxes; then
echo "-- desktop under wine: an error box is up while the second register's receipt is registered"
mkdir -p "$scratch/desk" "$scratch/desk/ka1" "$scratch/desk/ka2"
printf '[General]\r\nTime2Read=200\r\nBrKA=2\r\n[KA1]\r\nKANo=1\r\nComNo=7\r\nPath=%s\\\r\n[KA2]\r\nKANo=1\r\nComNo=1\r\nPath=%s\\\r\nDalas=1\r\nEndDelay=0\r\n' \
  "$(winepath -w "$scratch/desk/ka1")" "$(winepath -w "$scratch/desk/ka2")" >"$scratch/desk/Kestovar.ini"
# COM7 has no device: start-up's probe of KA1 fails, and so does every receipt of KA1.
printf '1001BREAD       0000015000002000201051\r\n' >"$scratch/desk/ka1/stuck.bon"
wine build-win/kestovar.exe --config "$(winepath -w "$scratch/desk/Kestovar.ini")" \
  >"$scratch/out.txt" 2>"$scratch/err.txt" &
driver=$!
wine build-win/box_probe.exe --text 20000 >"$scratch/box.txt" || fail "no error box came up"
grep -q "KA1 (COM7)" "$scratch/box.txt" || fail "the box does not name KA1 (COM7): $(cat "$scratch/box.txt")"
printf ':Shop 19\r\n1001BREAD       0000015000002000201051\r\n#PY900\r\n' >"$scratch/desk/ka2/r3.bon"
wait_gone "$scratch/desk/ka2/r3.bon" 300 || fail "KA2's receipt waited behind the error box"
grep -q "TOTAL *9.00" "$scratch/tape.txt" || fail "KA2's receipt did not close at 9.00"
[ "$(wine build-win/box_probe.exe --count | tr -d '\r')" = 1 ] || fail "not exactly one box is up"
wine build-win/box_probe.exe --text >"$scratch/box.txt"
grep -q "KA1 (COM7)" "$scratch/box.txt" || fail "the first box was replaced: $(cat "$scratch/box.txt")"
log="$scratch/desk/Kestovar.log"
[ -e "$log" ] || fail "no Kestovar.log beside the configuration"
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} kestovar: KA1 \(COM7\): ' "$log" ||
  fail "the log has no stamped KA1 (COM7) line: $(cat "$log")"
wine build-win/box_probe.exe --close
kill "$driver"
wait "$driver" 2>/dev/null || true
[ -e "$scratch/desk/ka1/stuck.bon" ] || fail "KA1's receipt is gone, with no port to register it on"
passed=$((passed + 1))
fi
echo "wine-tests: $passed passed, 0 failed"
