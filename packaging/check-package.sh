#!/usr/bin/env bash
# Installs a kestovar .deb with dpkg, checks that everything is where the service unit expects
# it, then purges it and checks that nothing is left. Run as root, on a machine where the
# package may be installed and removed (CI). Usage: packaging/check-package.sh FILE.deb
set -euo pipefail

deb=${1:?usage: $0 FILE.deb}
unit=/lib/systemd/system/kestovar.service
spool=/var/spool/kestovar
failures=0

fail() {
  echo "check-package: $*" >&2
  failures=$((failures + 1))
}

# A value of the unit's [Service] section.
unit_value() {
  sed -n "s/^$1=//p" "$unit" | head -n 1
}

# A run that stopped half-way may have left it installed.
dpkg --purge kestovar >/dev/null 2>&1 || true
dpkg -i "$deb"

[ -f "$unit" ] || fail "no unit at $unit"
exec_start=$(unit_value ExecStart)
read -r bin config_flag config rest <<<"$exec_start"
if [ "$config_flag" != "--config" ] || [ -n "${rest:-}" ]; then fail "unexpected ExecStart: $exec_start"; fi
[ -x "$bin" ] || fail "ExecStart program $bin is not installed"
[ -f "$config" ] || fail "ExecStart configuration $config is not installed"
[ -x /usr/bin/kestovar-sim ] || fail "kestovar-sim is not installed"
grep -qx "$config" /var/lib/dpkg/info/kestovar.conffiles || fail "$config is not a conffile"

user=$(unit_value User)
group=$(unit_value Group)
extra=$(unit_value SupplementaryGroups)
id "$user" >/dev/null 2>&1 || fail "unit user $user does not exist"
getent group "$group" >/dev/null || fail "unit group $group does not exist"
for g in $extra; do
  id -nG "$user" | tr ' ' '\n' | grep -qx "$g" || fail "user $user is not in group $g"
done
[ "$(stat -c %U:%G "$spool")" = "$user:$group" ] || fail "$spool is not owned by $user:$group"
[ "$(unit_value AmbientCapabilities)" = "CAP_LEASE" ] || fail "unit does not grant CAP_LEASE"
[ "$(unit_value RestartPreventExitStatus)" = "78" ] || fail "unit restarts after a configuration error"
# The receipt journal's folder is the unit's state folder, /var/lib/kestovar, named in the
# installed configuration so that commands run by hand find it too.
[ "$(unit_value StateDirectory)" = "kestovar" ] || fail "unit gives the journal no state folder"
grep -qx "Journal=/var/lib/$(unit_value StateDirectory)" "$config" ||
  fail "$config does not name the unit's state folder as the journal"

for page in man8/kestovar.8 man5/kestovar.ini.5 man1/kestovar-sim.1; do
  [ -f "/usr/share/man/$page.gz" ] || fail "no man page /usr/share/man/$page.gz"
done
if command -v man >/dev/null 2>&1; then
  man -w 8 kestovar >/dev/null || fail "man does not find kestovar(8)"
  man -w 5 kestovar.ini >/dev/null || fail "man does not find kestovar.ini(5)"
fi
[ -f /usr/share/bash-completion/completions/kestovar ] || fail "no bash completion for kestovar"
[ "$(unit_value ExecReload)" = '/bin/kill -HUP $MAINPID' ] || fail "unit has no ExecReload sending SIGHUP"
[ "$(unit_value RuntimeDirectory)" = "kestovar" ] || fail "unit gives the status socket no runtime folder"
# With the system read-only to it, the service still reaches the lock that hand-started copies take.
grep -qx 'ReadWritePaths=-/run/lock' "$unit" || fail "unit leaves the single-instance lock folder read-only"

if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify rejects $unit"
  # The unit's exposure, 0 (none) to 10, must stay at 2.0 or less (the threshold is in tenths).
  systemd-analyze security --offline=true "$unit" | tail -n 1
  systemd-analyze security --offline=true --threshold=20 "$unit" >/dev/null ||
    fail "systemd-analyze security rates $unit above 2.0"
else
  echo "check-package: systemd-analyze not installed; unit not verified"
fi

"$bin" --check --config "$config" || fail "$bin --check --config $config failed"
# Without --config the commands an administrator runs reach the service's own file.
head_line=$("$bin" --check | head -n 1) || true
[ "$head_line" = "configuration: $config" ] || fail "$bin --check without --config does not read $config: $head_line"
# As installed, no register is configured and the file has nothing to warn about: the service
# starts, opens no port and probes nothing until the operator configures a register.
table=$("$bin" --check --strict --config "$config") || fail "$bin --check --strict warns about $config"
grep -qx "BrKA=0" <<<"$table" || fail "the installed configuration configures registers: $table"
! grep -q "^KA[0-9]" <<<"$table" || fail "the installed configuration has a register row: $table"
for doc in copyright changelog.gz README.md docs/configuration.md; do
  [ -f "/usr/share/doc/kestovar/$doc" ] || fail "no /usr/share/doc/kestovar/$doc"
done
# The service as the unit runs it (systemd may not run here): it starts with no register, says
# so, and stops on SIGTERM with exit status 0.
log=$(mktemp)
# setpriv execs the driver itself, so the signal and the exit status are its own.
setpriv --reuid="$user" --regid="$group" --init-groups "$bin" --config "$config" 2>"$log" &
driver=$!
for _ in $(seq 50); do grep -q "started:" "$log" && break; sleep 0.1; done
kill -TERM "$driver" 2>/dev/null || true
status=0
wait "$driver" || status=$?
grep -q "^kestovar: started: .*, 0 registers; lock " "$log" || fail "the installed service did not start as expected: $(cat "$log")"
! grep -q "COM[0-9]" "$log" || fail "the installed service touched a port: $(cat "$log")"
[ "$status" -eq 0 ] || fail "the installed service exited with $status on SIGTERM"
rm -f "$log"
# Its status socket and reload, with the runtime folder the unit makes: root asks and is
# answered, another user may not ask; SIGHUP reads the configuration again.
runtime=/run/kestovar
install -d -m 0750 -o "$user" -g "$group" "$runtime"
log=$(mktemp)
RUNTIME_DIRECTORY=$runtime setpriv --reuid="$user" --regid="$group" --init-groups "$bin" --config "$config" 2>"$log" &
driver=$!
for _ in $(seq 50); do [ -S "$runtime/status.socket" ] && break; sleep 0.1; done
"$bin" --status | grep -q "^kestovar: status at .*, no registers$" || fail "kestovar --status as root got no answer: $(cat "$log")"
"$bin" --status --json | grep -q '"registers":\[\]' || fail "kestovar --status --json as root got no answer"
if runuser -u nobody -- "$bin" --status >/dev/null 2>&1; then fail "another user may ask the service's status"; fi
kill -HUP "$driver"
for _ in $(seq 50); do grep -q "reloaded" "$log" && break; sleep 0.1; done
grep -q "^kestovar: reloaded $config: nothing changed$" "$log" || fail "SIGHUP did not reload: $(cat "$log")"
kill -TERM "$driver" 2>/dev/null || true
status=0
wait "$driver" || status=$?
[ "$status" -eq 0 ] || fail "the installed service exited with $status on SIGTERM after a reload"
[ ! -e "$runtime/status.socket" ] || fail "the status socket is left after the stop"
rm -rf "$runtime" "$log"
# The service's user can read its configuration.
runuser -u "$user" -- "$bin" --check --config "$config" >/dev/null ||
  fail "$bin --check as $user failed"

dpkg --purge kestovar
for path in "$bin" /usr/bin/kestovar-sim "$unit" "$config" "$(dirname "$config")" "$spool" \
    /etc/systemd/system/multi-user.target.wants/kestovar.service \
    /etc/systemd/system/kestovar.service /usr/share/man/man8/kestovar.8.gz \
    /usr/share/man/man5/kestovar.ini.5.gz /usr/share/bash-completion/completions/kestovar; do
  if [ -e "$path" ] || [ -L "$path" ]; then fail "$path is left after the purge"; fi
done
! dpkg -s kestovar >/dev/null 2>&1 || fail "the package is still known to dpkg after the purge"

if [ "$failures" -ne 0 ]; then
  echo "check-package: $failures check(s) failed" >&2
  exit 1
fi
echo "check-package: $deb installs, runs --check and purges cleanly"
