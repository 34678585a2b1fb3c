#!/usr/bin/env bash
# The Windows build under wine: installs the cross compiler and wine where missing, cross-builds
# build-win, runs its tests under wine (the serial tests against a simulated register on COM5),
# then end-to-end receipts on COM1, served by kestovar-sim: kestovar.exe --console --once, and
# the running timer loop with a second copy that exits at once.
# Usage: tools/wine-tests.sh [LINUX_BUILD_DIR [STAGE...]]  (the folder holding the Linux
# kestovar-sim, default build; the stages to run, default all: unit e2e boxes service msi i686). One fresh wine
# prefix in a temporary folder serves the whole run. Builds and test runs use as many jobs as
# there are cores (KESTOVAR_JOBS to say otherwise). Under CI=true, i686 tests that cannot run
# (no 32-bit wine) fail the run instead of being skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KESTOVAR_JOBS:-$(nproc)}
linux_build=${1:-build}
shift || true
stages=" ${*:-unit e2e boxes service msi i686} "
want() { [[ "$stages" == *" $1 "* ]]; }
sim="$linux_build/kestovar-sim"
[ -x "$sim" ] || { echo "wine-tests: $sim is missing: build the Linux configuration first" >&2; exit 1; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
tools/install-deps.sh --windows
# The i686 build's tests need the 32-bit wine, which needs the i386 architecture; where it cannot
# be installed, those tests are skipped (and say so), the build itself is still made.
wine32=yes
if want i686 && ! dpkg -s wine32:i386 >/dev/null 2>&1; then
  echo "-- installing the 32-bit wine (wine32:i386)"
  if ! { $sudo dpkg --add-architecture i386 && $sudo apt-get update -q &&
         $sudo apt-get install -y -q --no-install-recommends wine32:i386; } >/tmp/kestovar-wine32-install.log 2>&1; then
    wine32=no
    if [ "${CI:-}" = true ]; then
      echo "wine-tests: i686: the 32-bit wine cannot be installed here (see /tmp/kestovar-wine32-install.log): CI runs every stage" >&2
      cat /tmp/kestovar-wine32-install.log >&2
      exit 1
    fi
    echo "wine-tests: i686: the 32-bit wine cannot be installed here (see /tmp/kestovar-wine32-install.log): the i686 tests are SKIPPED"
  fi
fi

echo "-- cross-building build-win"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build-win -j "$jobs"
cmake --build build-win --target msi
if want i686; then
  echo "-- cross-building build-win32 (i686)"
  cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=Release
  cmake --build build-win32 -j "$jobs"
  cmake --build build-win32 --target msi
fi

scratch=$(mktemp -d /tmp/kestovar-wine-XXXXXX)
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  [ -n "${KESTOVAR_WINE_KEEP:-}" ] && echo "wine-tests: kept $scratch" >&2 || rm -rf "$scratch"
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
wine reg add 'HKLM\Software\Wine\Ports' /v COM2 /t REG_SZ /d "$scratch/ttyCOM2" /f >/dev/null
wine reg add 'HKLM\Software\Wine\Ports' /v COM3 /t REG_SZ /d "$scratch/ttyCOM3" /f >/dev/null
# Windows without a display: message boxes and the main window exist and can be read back.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null
wineserver -k
wineserver -w
wineserver -p >"$scratch/wineserver.log" 2>&1  # kept running: each test starts a wine process
wine cmd /c exit 0
for n in 1 2 3 5; do
  [ "$(readlink "$WINEPREFIX/dosdevices/com$n")" = "$scratch/ttyCOM$n" ] || {
    echo "wine-tests: dosdevices/com$n is not linked to $scratch/ttyCOM$n" >&2
    exit 1
  }
done

# The desktop window is made once, before test processes start many at a time.
wine build-win/box_probe.exe --count >/dev/null

# The soak under wine: one register variant, fewer receipts (every file operation goes through the
# wine server); every variant soaks in full on Linux.
export KESTOVAR_SOAK_VARIANT=${KESTOVAR_SOAK_VARIANT-addrown_cmdecho_emptyaccepted}
export KESTOVAR_SOAK_RECEIPTS=${KESTOVAR_SOAK_RECEIPTS-1000}

if want unit; then
  echo "-- unit tests under wine, one ctest test per test suite (soak: variant ${KESTOVAR_SOAK_VARIANT:-all}, $KESTOVAR_SOAK_RECEIPTS receipts)"
  start_sim "$scratch/ttyCOM5" --address 1 --ident 1112131415161718
  export KESTOVAR_TEST_COM=5
  ctest --test-dir build-win --output-on-failure -j "$jobs"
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
key='HKLM\System\CurrentControlSet\Services\Kestovar'
evkey='HKLM\System\CurrentControlSet\Services\EventLog\Application\Kestovar'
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
grep -q 'KA1 .*r1.bon 5.00 registered' "$scratch/listing.txt" || fail "--journal does not list the receipt: $(cat "$scratch/listing.txt")"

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
# Started by hand to poll once, it says so, and how to stop the service.
wine build-win/kestovar.exe --console --once --config "$(winepath -w "$scratch/Kestovar.ini")" \
  >"$scratch/out2.txt" 2>"$scratch/err2.txt" || true
grep -q "another copy of kestovar is running.*net stop Kestovar" "$scratch/err2.txt" ||
  fail "a second --once does not name net stop Kestovar: $(cat "$scratch/err2.txt")"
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
grep -q "^kestovar: KA1: COM7 " "$scratch/err.txt" || fail "Parallel: no error line for KA1 (COM7)"

echo "-- end to end under wine: Wake=1 serves a dropped receipt at once and answers it in Results= (the window, then lanes)"
mkdir -p "$scratch/wake/ka1" "$scratch/wake/answers"
for parallel in 0 1; do
  rm -f "$scratch/wake/answers/"*
  printf '[General]\r\nTime2Read=60000\r\nWake=1\r\nParallel=%s\r\nBrKA=1\r\n[KA1]\r\nKANo=1\r\nComNo=1\r\nPath=%s\\\r\nResults=%s\r\nDalas=1\r\nEndDelay=0\r\n' \
    "$parallel" "$(winepath -w "$scratch/wake/ka1")" "$(winepath -w "$scratch/wake/answers")" >"$scratch/wake/Kestovar.ini"
  wine build-win/kestovar.exe --console --config "$(winepath -w "$scratch/wake/Kestovar.ini")" \
    >"$scratch/out.txt" 2>"$scratch/err.txt" &
  driver=$!
  for _ in $(seq 100); do grep -q ": started: " "$scratch/err.txt" && break; sleep 0.1; done
  sleep 2  # the start-up probe, then the minute's wait
  printf ':Shop 21\r\n1001BREAD       0000015000002000201051\r\n#PY300\r\n' >"$scratch/wake/r5.tmp"
  mv "$scratch/wake/r5.tmp" "$scratch/wake/ka1/r5.bon"
  for _ in $(seq 100); do
    [ -e "$scratch/wake/ka1/r5.bon" ] || break
    sleep 0.1
  done
  [ ! -e "$scratch/wake/ka1/r5.bon" ] || fail "Wake (Parallel=$parallel): the dropped receipt waited for the interval"
  grep -q '"outcome":"registered"' "$scratch/wake/answers/r5.bon.json" ||
    fail "Results (Parallel=$parallel): no answer says the receipt was registered: $(ls "$scratch/wake/answers")"
  kill "$driver"
  wait "$driver" 2>/dev/null || true
  ! has_errors "$scratch/err.txt" || fail "Wake (Parallel=$parallel): error lines were written"
done
passed=$((passed + 4))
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
grep -q "KA1: COM7 " "$scratch/box.txt" || fail "the box does not name KA1 and COM7: $(cat "$scratch/box.txt")"
printf ':Shop 19\r\n1001BREAD       0000015000002000201051\r\n#PY900\r\n' >"$scratch/desk/ka2/r3.bon"
wait_gone "$scratch/desk/ka2/r3.bon" 300 || fail "KA2's receipt waited behind the error box"
grep -q "TOTAL *9.00" "$scratch/tape.txt" || fail "KA2's receipt did not close at 9.00"
[ "$(wine build-win/box_probe.exe --count | tr -d '\r')" = 1 ] || fail "not exactly one box is up"
wine build-win/box_probe.exe --text >"$scratch/box.txt"
grep -q "KA1: COM7 " "$scratch/box.txt" || fail "the first box was replaced: $(cat "$scratch/box.txt")"
log="$scratch/desk/Kestovar.log"
[ -e "$log" ] || fail "no Kestovar.log beside the configuration"
# Each line after the local time with its offset from UTC, and ended by CR LF.
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} [+-][0-9]{2}:[0-9]{2} kestovar: KA1: COM7 ' "$log" ||
  fail "the log has no stamped KA1 (COM7) line: $(cat "$log")"
! grep -q $'[^\r]$' "$log" || fail "a line of the log does not end with CR LF"
echo "-- desktop under wine: the status of the running copy, on the console and in its window"
wine build-win/kestovar.exe --status >"$scratch/status.txt" || fail "--status failed: $(cat "$scratch/status.txt")"
grep -q "^kestovar: status at .*, 2 registers" "$scratch/status.txt" &&
  grep -q "^KA1 (COM7, .*): its port cannot be opened" "$scratch/status.txt" &&
  grep -q "^  receipt files .*: 1 waiting: stuck.bon" "$scratch/status.txt" &&
  grep -q "^  last receipt: r3.bon completed at " "$scratch/status.txt" &&
  grep -q "^kestovar: end of status" "$scratch/status.txt" || fail "--status printed: $(cat "$scratch/status.txt")"
# The same facts as one JSON object, as on Linux.
wine build-win/kestovar.exe --status --json >"$scratch/status.json" || fail "--status --json failed: $(cat "$scratch/status.json")"
[ "$(wc -l <"$scratch/status.json")" = 1 ] && grep -q '^{"version":' "$scratch/status.json" &&
  grep -q '"registers":\[{"register":1,"port":"COM7"' "$scratch/status.json" &&
  grep -q '"last_receipt":{"file":"[^"]*r3.bon","completed":true' "$scratch/status.json" ||
  fail "--status --json printed: $(cat "$scratch/status.json")"
wine build-win/box_probe.exe --window 20000 >"$scratch/pane.txt" || fail "the restored window shows no status"
grep -q "kestovar: status at" "$scratch/pane.txt" && grep -q "r3.bon completed" "$scratch/pane.txt" ||
  fail "the window shows: $(cat "$scratch/pane.txt")"
wine build-win/box_probe.exe --close
kill "$driver"
wait "$driver" 2>/dev/null || true
[ -e "$scratch/desk/ka1/stuck.bon" ] || fail "KA1's receipt is gone, with no port to register it on"
echo "-- desktop under wine: the window answers all through a 9 s receipt"
# Every reply 0.8 s late: the receipt's ten exchanges take about 9 s, on the polling's own thread.
start_sim "$scratch/ttyCOM3" --address 1 --tape "$scratch/slow-tape.txt" --journal --delay 800
mkdir -p "$scratch/slow/ka1"
printf '[General]\r\nTime2Read=200\r\nBrKA=1\r\n[KA1]\r\nKANo=1\r\nComNo=3\r\nPath=%s\\\r\nDalas=1\r\nEndDelay=0\r\n' \
  "$(winepath -w "$scratch/slow/ka1")" >"$scratch/slow/Kestovar.ini"
printf ':Shop 23\r\n1001BREAD       0000015000002000201051\r\n1002MILK        0000009000001000201051\r\n#PY300\r\n' \
  >"$scratch/slow/ka1/w1.bon"
wine build-win/kestovar.exe --config "$(winepath -w "$scratch/slow/Kestovar.ini")" >"$scratch/out.txt" 2>"$scratch/err.txt" &
driver=$!
for _ in $(seq 100); do
  grep -q "AA55012D" "$scratch/sim-ttyCOM3.log" && break
  sleep 0.1
done
grep -q "AA55012D" "$scratch/sim-ttyCOM3.log" || fail "the slow receipt did not begin"
wine build-win/box_probe.exe --responds 4000 >"$scratch/responds.txt" ||
  fail "the window did not answer during the receipt: $(cat "$scratch/responds.txt")"
[ -e "$scratch/slow/ka1/w1.bon" ] || fail "the receipt ended before the window was asked: it proves nothing"
echo "   the window's slowest answer during the receipt: $(tr -d '\r' <"$scratch/responds.txt") ms"
wait_gone "$scratch/slow/ka1/w1.bon" 300 || fail "the slow receipt was not registered"
grep -q "TOTAL *0.90" "$scratch/slow-tape.txt" || fail "the slow receipt did not close at 0.90"
kill "$driver"
wait "$driver" 2>/dev/null || true
# Without Journal= a desktop copy keeps no journal (the service's folder is not its own).
[ ! -e "$WINEPREFIX/drive_c/ProgramData/Kestovar/journal" ] || fail "the desktop copy wrote the service's journal"
passed=$((passed + 2))
fi

if want service; then
echo "-- service under wine: a configuration error stops it with the exit code 78, which sc query shows"
mkdir -p "$scratch/svc-bad"
printf '[General]\r\nBrKA=300\r\n' >"$scratch/svc-bad/Kestovar.ini"
wine build-win/kestovar.exe --install-service --config "$(winepath -w "$scratch/svc-bad/Kestovar.ini")" \
  >"$scratch/out.txt" 2>"$scratch/err.txt" || fail "--install-service failed"
wine net start Kestovar >/dev/null 2>&1 || true  # it may stop before the manager says it started
for _ in $(seq 40); do
  wine sc query Kestovar >"$scratch/svc-state.txt"
  grep -q "STATE.*STOPPED" "$scratch/svc-state.txt" && break
  sleep 0.25
done
grep -q "STATE.*STOPPED" "$scratch/svc-state.txt" && grep -q "WIN32_EXIT_CODE *: *1066" "$scratch/svc-state.txt" &&
  grep -q "SERVICE_EXIT_CODE *: *78 " "$scratch/svc-state.txt" ||
  fail "the service with BrKA=300 did not stop with the exit code 78: $(cat "$scratch/svc-state.txt")"
grep -q "BrKA=300: Range check error" "$scratch/svc-bad/Kestovar.log" || fail "the log does not say why the service stopped"
wine build-win/kestovar.exe --uninstall-service >"$scratch/out.txt" 2>"$scratch/err.txt" || fail "--uninstall-service failed"
[ "$(grep -c "Range check error" "$scratch/svc-bad/Kestovar.log")" = 1 ] || fail "the stopped service was started again"

echo "-- service under wine: installed, started, serving, stopped during a close, uninstalled"
# Every key press is answered 0.9 s late, so a stop sent when the close request is seen lands
# while that close is on the line.
start_sim "$scratch/ttyCOM2" --address 1 --tape "$scratch/svc-tape.txt" --journal --delay 900 --fault-command 2D
mkdir -p "$scratch/svc/ka1" "$scratch/svc/ka2"
printf '[General]\r\nTime2Read=200\r\nBrKA=2\r\n[KA1]\r\nKANo=1\r\nComNo=2\r\nPath=%s\\\r\nDalas=1\r\nEndDelay=0\r\n[KA2]\r\nComNo=7\r\nPath=%s\\\r\n' \
  "$(winepath -w "$scratch/svc/ka1")" "$(winepath -w "$scratch/svc/ka2")" >"$scratch/svc/Kestovar.ini"
# A less privileged account than LocalSystem (wine runs every service as its one user, so only
# the registration can be checked here).
wine build-win/kestovar.exe --install-service --config "$(winepath -w "$scratch/svc/Kestovar.ini")" \
  --account 'NT AUTHORITY\LocalService' >"$scratch/out.txt" 2>"$scratch/err.txt" || fail "--install-service failed: $(cat "$scratch/err.txt")"
grep -q 'NT AUTHORITY\\LocalService may modify C:\\ProgramData\\Kestovar\\' "$scratch/out.txt" ||
  fail "--install-service --account did not grant the data folder: $(cat "$scratch/out.txt")"
wine reg query "$key" >"$scratch/svc-reg.txt"
# The path quoted, so that a path with spaces cannot be read up to its first space.
grep -q 'Start.*0x2' "$scratch/svc-reg.txt" && grep -q 'ImagePath.*REG_SZ *"[^"]*kestovar.exe" --service --config "' "$scratch/svc-reg.txt" &&
  grep -q 'ObjectName.*NT AUTHORITY\\LocalService' "$scratch/svc-reg.txt" ||
  fail "the service is not registered as asked: $(cat "$scratch/svc-reg.txt")"
# The Event Log source, with the executable's message table; wine keeps no events, but every
# write of one must succeed (a failure is said in the log).
wine reg query "$evkey" >"$scratch/ev-reg.txt" 2>&1 && grep -qi 'EventMessageFile.*kestovar.exe' "$scratch/ev-reg.txt" &&
  grep -qi 'TypesSupported.*0x7' "$scratch/ev-reg.txt" || fail "no Event Log source \"Kestovar\": $(cat "$scratch/ev-reg.txt")"
wine net start Kestovar >/dev/null 2>&1 || fail "net start Kestovar failed"
printf ':Shop 21\r\n1001BREAD       0000015000002000201051\r\n#PY600\r\n' >"$scratch/svc/ka1/s1.bon"
wait_gone "$scratch/svc/ka1/s1.bon" 300 || fail "the service did not serve the receipt"
grep -q "TOTAL *6.00" "$scratch/svc-tape.txt" || fail "the service's receipt did not close at 6.00"
# Without Journal= the service keeps its journal in %ProgramData%\Kestovar\journal\, where
# --journal and --check find it.
grep -q '"result":"completed"' "$WINEPREFIX/drive_c/ProgramData/Kestovar/journal/journal-000001.jsonl" ||
  fail "the service kept no journal in %ProgramData%\Kestovar\journal"
wine build-win/kestovar.exe --journal --config "$(winepath -w "$scratch/svc/Kestovar.ini")" >"$scratch/listing.txt"
grep -q 'KA1 .*s1.bon 6.00 registered' "$scratch/listing.txt" || fail "--journal does not list the service's receipt: $(cat "$scratch/listing.txt")"
wine build-win/kestovar.exe --check --config "$(winepath -w "$scratch/svc/Kestovar.ini")" >"$scratch/check.txt"
grep -qF 'Journal=(not set: a service run keeps it in "C:\ProgramData\Kestovar\journal\"' "$scratch/check.txt" ||
  fail "--check does not name the service's journal folder: $(cat "$scratch/check.txt")"
svclog="$scratch/svc/Kestovar.log"
grep -q "kestovar: KA2: COM7 " "$svclog" || fail "the service's log has no KA2 (COM7) line: $(cat "$svclog" 2>&1)"
[ "$(wine build-win/box_probe.exe --count | tr -d '\r')" = 0 ] || fail "the service showed a message box"
wine build-win/box_probe.exe --window 500 >/dev/null && fail "the service made a window"
wine build-win/kestovar.exe --status >"$scratch/status.txt" && grep -q "s1.bon completed" "$scratch/status.txt" ||
  fail "--status from the service printed: $(cat "$scratch/status.txt")"
# Two hostile clients of the status pipe: one that never sends its line, one that asks and never
# reads. Neither delays another --status nor the stop below.
hold_pipe() {
  local out="$scratch/hold-${#holders[@]}.txt"
  wine build-win/box_probe.exe --hold-pipe 30000 "$@" >"$out" 2>&1 &
  holders+=($!)
  # A wine process can take seconds to start on a loaded machine.
  for _ in $(seq 200); do
    grep -q connected "$out" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the hostile status client did not connect: $(cat "$out")"
}
holders=()
hold_pipe
hold_pipe status
asked=$(date +%s%N)
wine build-win/kestovar.exe --status >"$scratch/status.txt" && grep -q "s1.bon completed" "$scratch/status.txt" ||
  fail "--status beside two hostile clients printed: $(cat "$scratch/status.txt")"
[ $((($(date +%s%N) - asked) / 1000000)) -lt 5000 ] || fail "--status beside two hostile clients took 5 s or more"
# The close of the next receipt: KEY_CLOSE_ALT, as it was paid.
sim_log="$scratch/sim-ttyCOM2.log"
closes=$(grep -c "AA55012D020121" "$sim_log" || true)
printf ':Shop 22\r\n1001BREAD       0000015000002000201051\r\n#PY800\r\n' >"$scratch/svc/ka1/s2.bon"
for _ in $(seq 300); do
  [ "$(grep -c "AA55012D020121" "$sim_log" || true)" -gt "$closes" ] && break
  sleep 0.05
done
[ "$(grep -c "AA55012D020121" "$sim_log" || true)" -gt "$closes" ] || fail "the second receipt's close never came"
stop_service_within_5s() {
  local asked
  asked=$(date +%s%N)
  wine net stop Kestovar >"$scratch/svc-stop.txt" 2>&1 || fail "net stop Kestovar failed: $(cat "$scratch/svc-stop.txt")"
  # net stop may return while the service still reports STOP_PENDING.
  for _ in $(seq 40); do
    wine sc query Kestovar >"$scratch/svc-state.txt"
    grep -q "STATE.*STOPPED" "$scratch/svc-state.txt" && break
    sleep 0.25
  done
  grep -q "STATE.*STOPPED" "$scratch/svc-state.txt" || fail "the service did not stop: $(cat "$scratch/svc-state.txt")"
  local took=$((($(date +%s%N) - asked) / 1000000))
  echo "   net stop to STOPPED: $took ms"
  [ "$took" -lt 5000 ] || fail "the stop took 5 s or more"
}
# The hostile clients are still connected.
stop_service_within_5s
[ ! -e "$scratch/svc/ka1/s2.bon" ] || fail "the stop cut the close: the receipt file is still there"
grep -q "TOTAL *8.00" "$scratch/svc-tape.txt" || fail "the receipt stopped during its close did not close at 8.00"
wine build-win/kestovar.exe --uninstall-service >"$scratch/out.txt" 2>"$scratch/err.txt" || fail "--uninstall-service failed"
wine reg query "$key" >/dev/null 2>&1 && fail "the service is still registered"
wine reg query "$evkey" >/dev/null 2>&1 && fail "the Event Log source is still registered"
grep -q "Event Log" "$svclog" && fail "the service could not write its events: $(grep "Event Log" "$svclog")"

echo "-- service under wine: Parallel lanes; --status beside a hostile client, and while it stops"
printf '[General]\r\nTime2Read=200\r\nParallel=1\r\nBrKA=2\r\n[KA1]\r\nKANo=1\r\nComNo=2\r\nPath=%s\\\r\nDalas=1\r\nEndDelay=0\r\n[KA2]\r\nComNo=7\r\nPath=%s\\\r\n' \
  "$(winepath -w "$scratch/svc/ka1")" "$(winepath -w "$scratch/svc/ka2")" >"$scratch/svc/Parallel.ini"
wine build-win/kestovar.exe --install-service --config "$(winepath -w "$scratch/svc/Parallel.ini")" \
  >"$scratch/out.txt" 2>"$scratch/err.txt" || fail "--install-service (Parallel) failed"
stops_before=$(grep -c "kestovar: stopped: " "$scratch/svc/Kestovar.log" || true)
wine net start Kestovar >/dev/null 2>&1 || fail "net start Kestovar (Parallel) failed"
hold_pipe status
for _ in $(seq 50); do
  wine build-win/kestovar.exe --status >"$scratch/status.txt" 2>&1 && grep -q "^KA1 (COM2" "$scratch/status.txt" && break
  sleep 0.2
done
grep -q "^KA1 (COM2" "$scratch/status.txt" || fail "--status from the Parallel service printed: $(cat "$scratch/status.txt")"
# Clients that ask while the service stops get an answer or "no running copy", never a crash.
( for _ in $(seq 20); do wine build-win/kestovar.exe --status >/dev/null 2>&1 || true; done ) &
asking=$!
stop_service_within_5s
wait "$asking" || true
[ "$(grep -c "kestovar: stopped: " "$scratch/svc/Kestovar.log")" -gt "$stops_before" ] ||
  fail "the Parallel service did not end the orderly way: $(tail -5 "$scratch/svc/Kestovar.log")"
wine build-win/kestovar.exe --uninstall-service >"$scratch/out.txt" 2>"$scratch/err.txt" || fail "--uninstall-service failed"
for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null || true; done
passed=$((passed + 1))
fi
if want msi; then
echo "-- installer under wine: signed; an earlier build's configuration moved; silent install of the service as LocalService with a prepared configuration"
version=$(wine build-win/kestovar.exe --version | tr -d '\r' | sed -n 's/^kestovar //p')
msi="build-win/kestovar-$version-x64.msi"
[ -e "$msi" ] || fail "no installer $msi for the version the program says, $version"
upgrade_code=$(sed -n 's/.*UpgradeCode="\([^"]*\)".*/{\1}/p' packaging/windows/kestovar.wxs.in)
products() { wine build-win/box_probe.exe --products "$upgrade_code" | tr -d '\r'; }
# Signing with a certificate made for this run only (nothing of it is kept): the executable
# inside the installer and the installer are signed, and verified against that certificate.
sign="$scratch/sign"
mkdir -p "$sign"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$sign/key.pem" -out "$sign/cert.pem" -days 2 \
  -subj "/CN=Kestovar CI throwaway" -addext "extendedKeyUsage=codeSigning" >/dev/null 2>&1 ||
  fail "cannot make the throwaway certificate"
sign_password=$(openssl rand -hex 16)
openssl pkcs12 -export -out "$sign/sign.pfx" -inkey "$sign/key.pem" -in "$sign/cert.pem" \
  -passout "pass:$sign_password" || fail "cannot make the PKCS#12 file"
next="${version%.*}.$((${version##*.} + 1))"
KESTOVAR_SIGN_PFX="$sign/sign.pfx" KESTOVAR_SIGN_PASSWORD="$sign_password" \
  tools/build-msi.sh build-win/kestovar.exe x64 "$next" "$scratch/kestovar-next.msi" >/dev/null || fail "the signed installer was not built"
osslsigncode verify -in "$scratch/kestovar-next.msi" -CAfile "$sign/cert.pem" >"$sign/verify.txt" 2>&1 ||
  fail "the signed installer does not verify: $(cat "$sign/verify.txt")"
msiextract -C "$sign/extract" "$scratch/kestovar-next.msi" >/dev/null
signed_exe=$(find "$sign/extract" -name kestovar.exe | head -1)
osslsigncode verify -in "$signed_exe" -CAfile "$sign/cert.pem" >"$sign/verify.txt" 2>&1 ||
  fail "the executable in the signed installer does not verify: $(cat "$sign/verify.txt")"
# (The check can fail: the unsigned installer does not verify.)
! osslsigncode verify -in "$msi" -CAfile "$sign/cert.pem" >/dev/null 2>&1 || fail "an unsigned installer verified"
# The same version built again, as a rebuild of the same commit would be.
tools/build-msi.sh build-win/kestovar.exe x64 "$version" "$scratch/kestovar-again.msi" >/dev/null

prog="$WINEPREFIX/drive_c/Program Files/Kestovar"
data="$WINEPREFIX/drive_c/ProgramData/Kestovar"
# An earlier build kept the configuration beside the program (and left it there when removed):
# the installer moves it to %ProgramData%\Kestovar, where the service and a copy started by hand
# both read it.
mkdir -p "$prog"
printf '[General]\r\nBrKA=0\r\n; kept by an earlier build\r\n' >"$prog/Kestovar.ini"
cp "$prog/Kestovar.ini" "$scratch/earlier.ini"
rm -f "$data/Kestovar.ini"
wine msiexec /i "$(winepath -w "$msi")" /qn >"$scratch/out.txt" 2>&1 || fail "msiexec /i $msi failed: $(cat "$scratch/out.txt")"
[ ! -e "$prog/Kestovar.ini" ] && cmp -s "$data/Kestovar.ini" "$scratch/earlier.ini" ||
  fail "the earlier build's configuration was not moved to %ProgramData%\Kestovar"
wine msiexec /x "$(winepath -w "$msi")" /qn >/dev/null 2>&1 || fail "msiexec /x $msi failed"
rm -f "$data/Kestovar.ini"

printf '[General]\r\nTime2Read=500\r\nBrKA=0\r\n; prepared for the rollout\r\n' >"$scratch/prepared.ini"
wine msiexec /i "$(winepath -w "$msi")" /qn INSTALLSERVICE=1 'SERVICEACCOUNT=NT AUTHORITY\LocalService' \
  "CONFIGFILE=$(winepath -w "$scratch/prepared.ini")" >"$scratch/out.txt" 2>&1 || fail "msiexec /i $msi failed: $(cat "$scratch/out.txt")"
for f in kestovar.exe README.md windows.md windows-checklist.md; do
  [ -e "$prog/$f" ] || fail "the installer did not put $f into Program Files\Kestovar"
done
[ ! -e "$prog/Kestovar.ini" ] || fail "the installer put a Kestovar.ini beside the program"
cmp -s "$data/Kestovar.ini" "$scratch/prepared.ini" || fail "CONFIGFILE was not copied to %ProgramData%\Kestovar\Kestovar.ini"
# Started without --config, the program finds the installed configuration.
wine "$prog/kestovar.exe" --check --strict >"$scratch/out.txt" 2>"$scratch/err.txt" || fail "--check fails on the installed configuration"
grep -qF 'configuration: C:\ProgramData\Kestovar\Kestovar.ini' "$scratch/out.txt" || fail "--check read another file: $(cat "$scratch/out.txt")"
wine "$prog/kestovar.exe" --version | grep -q "kestovar $version" || fail "the installed program is not $version"
wine reg query "$key" >"$scratch/svc-reg.txt" 2>&1 &&
  grep -qF 'ImagePath    REG_SZ    "C:\Program Files\Kestovar\kestovar.exe" --service --config "C:\ProgramData\Kestovar\Kestovar.ini"' "$scratch/svc-reg.txt" &&
  grep -q 'ObjectName.*NT AUTHORITY\\LocalService' "$scratch/svc-reg.txt" ||
  fail "the installer did not register the service as asked: $(cat "$scratch/svc-reg.txt")"
wine reg query "$evkey" 2>&1 | grep -q 'EventMessageFile.*REG_EXPAND_SZ.*kestovar.exe' || fail "the installer registered no Event Log source"
wine sc query Kestovar | grep -q "STATE.*RUNNING" || fail "the installed service does not run"
[ "$(products)" = 1 ] || fail "not one product installed: $(products)"

echo "-- installer under wine: a rebuild of the same version and a newer signed one upgrade in place, keeping the ini and the account"
# The operator configures the till; upgrades keep it.
printf '; edited on the till\r\n' >>"$data/Kestovar.ini"
cp "$data/Kestovar.ini" "$scratch/edited.ini"
wine msiexec /i "$(winepath -w "$scratch/kestovar-again.msi")" /qn >"$scratch/out.txt" 2>&1 || fail "the same-version rebuild failed: $(cat "$scratch/out.txt")"
[ "$(products)" = 1 ] || fail "the same-version rebuild was installed beside the first: $(products) products"
wine msiexec /i "$(winepath -w "$scratch/kestovar-next.msi")" /qn >"$scratch/out.txt" 2>&1 || fail "the upgrade failed: $(cat "$scratch/out.txt")"
[ "$(products)" = 1 ] || fail "the upgrade left $(products) products installed"
[ "$(wine build-win/box_probe.exe --versions "$upgrade_code" | tr -d '\r')" = "$next" ] ||
  fail "the upgrade did not install $next: $(wine build-win/box_probe.exe --versions "$upgrade_code")"
cmp -s "$data/Kestovar.ini" "$scratch/edited.ini" || fail "an upgrade replaced the edited Kestovar.ini"
wine reg query "$key" 2>&1 | grep -q 'ObjectName.*NT AUTHORITY\\LocalService' || fail "the upgrade forgot the service's account"
wine sc query Kestovar | grep -q "STATE.*RUNNING" || fail "the upgraded service does not run"
echo "-- installer under wine: removal keeps the configuration, takes the service and the Event Log source"
wine msiexec /x "$(winepath -w "$scratch/kestovar-next.msi")" /qn >/dev/null 2>&1 || fail "the removal failed"
[ ! -e "$prog/kestovar.exe" ] || fail "the removal left kestovar.exe"
cmp -s "$data/Kestovar.ini" "$scratch/edited.ini" || fail "the removal took the edited Kestovar.ini"
wine reg query "$key" >/dev/null 2>&1 && fail "the removal left the service registered"
wine reg query "$evkey" >/dev/null 2>&1 && fail "the removal left the Event Log source"
[ "$(products)" = 0 ] || fail "after the removal: $(products) products"
# The count can fail: a build without the upgrade (a product code of its own, as every build has)
# goes beside another and is counted.
tools/build-msi.sh build-win/kestovar.exe x64 "$version" "$scratch/kestovar-beside.msi" >/dev/null
msibuild "$scratch/kestovar-beside.msi" -q "DELETE FROM \`Upgrade\`"
for m in kestovar-again kestovar-beside; do
  wine msiexec /i "$(winepath -w "$scratch/$m.msi")" /qn >"$scratch/out.txt" 2>&1 || fail "$m did not install: $(cat "$scratch/out.txt")"
done
[ "$(products)" = 2 ] || fail "two products installed side by side are counted $(products)"
for m in kestovar-beside kestovar-again; do
  wine msiexec /x "$(winepath -w "$scratch/$m.msi")" /qn >/dev/null 2>&1 || fail "$m was not removed"
done
if want i686 && [ "$wine32" = yes ]; then
  # The 32-bit installer goes to Program Files (x86); its program reads the configuration kept in
  # %ProgramData%\Kestovar.
  msi32="build-win32/kestovar-$version-x86.msi"
  wine msiexec /i "$(winepath -w "$msi32")" /qn || fail "msiexec /i $msi32 failed"
  prog32="$WINEPREFIX/drive_c/Program Files (x86)/Kestovar"
  [ -e "$prog32/kestovar.exe" ] || fail "the i686 installer did not fill Program Files (x86)\Kestovar"
  wine "$prog32/kestovar.exe" --check --strict >"$scratch/out.txt" 2>"$scratch/err.txt" ||
    fail "--check fails on the i686 installation"
  wine msiexec /x "$(winepath -w "$msi32")" /qn || fail "the i686 removal failed"
  [ ! -e "$prog32/kestovar.exe" ] || fail "the i686 removal left kestovar.exe"
fi
passed=$((passed + 1))
fi
if want i686 && [ "$wine32" = yes ]; then
echo "-- i686 under wine: the unit tests (the long reliability runs are the x86-64 stage's) and one receipt"
[ -n "$(ls build-win32/kestovar-*-x86.msi 2>/dev/null)" ] || fail "no i686 installer was built"
[ -n "${KESTOVAR_TEST_COM:-}" ] || { start_sim "$scratch/ttyCOM5" --address 1 --ident 1112131415161718; export KESTOVAR_TEST_COM=5; }
ctest --test-dir build-win32 --output-on-failure -j "$jobs" -E Reliability >"$scratch/out.txt" 2>&1 ||
  { cat "$scratch/out.txt" >&2; fail "the i686 unit tests failed"; }
mkdir -p "$scratch/ka32"
printf '[General]\r\nBrKA=1\r\n[KA1]\r\nKANo=1\r\nComNo=1\r\nPath=%s\\\r\nDalas=1\r\nEndDelay=0\r\n' \
  "$(winepath -w "$scratch/ka32")" >"$scratch/ka32.ini"
# (The sum-mode rounding without the compiler's 128-bit type is in the unit tests above.)
printf ':Shop 32\r\n1001BREAD       0000015000002000201051\r\n#PY450\r\n' >"$scratch/ka32/r32.bon"
wine build-win32/kestovar.exe --console --once --config "$(winepath -w "$scratch/ka32.ini")" \
  >"$scratch/out.txt" 2>"$scratch/err.txt" || fail "the i686 driver's --once cycle failed"
! has_errors "$scratch/err.txt" || fail "the i686 driver wrote error lines"
[ ! -e "$scratch/ka32/r32.bon" ] || fail "the i686 driver did not register the receipt"
grep -q "TOTAL *4.50" "$scratch/tape.txt" || fail "the i686 driver's receipt did not close at 4.50"
passed=$((passed + 1))
fi
echo "wine-tests: $passed passed, 0 failed"
