#!/usr/bin/env bash
# The updater tests' SSH server: Debian's sshd as its own daemon on a free loopback port with
# its own host key and a test key, and the relay that runs Debian's ssh for the ssh.exe relay.
# The remote side gets a scratch HOME whose profile puts the stand-ins on the PATH: the Linux
# Node.js runtime, a `vexal` stub and npm on the test registry (whose @brinkmoor/cli provides
# the scripted `brinkmoor remote` commands).
#   sshd.sh start <state-folder> <registry-state-folder>
#   sshd.sh stop <state-folder>
# start writes <state-folder>/ssh.json: {"relay_port", "silent_port", "sshd_port", "user",
# "identity", "home" (Windows paths of the test key and the remote HOME)}; the relay appends every
# argument list it receives to <state-folder>/relay-runs.jsonl.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
command=$1
state=$2

# shellcheck source=tests/updater/pid-file.sh
. "$here/../pid-file.sh"
stop() {
  local status=0
  end_recorded_server sshd "$state/sshd.pid" || status=1
  end_recorded_server "ssh relay" "$state/relay.pid" || status=1
  return "$status"
}
if [ "$command" = stop ]; then
  stop
  exit
fi

registry=$3
# One left running by a run cut short; a failure to end it is reported and does not stop the start.
stop || true
rm -rf "$state"
mkdir -p "$state/home" "$state/bin"
{ read -r _; read -r _; read -r node_dir; } < <("$root/scripts/fetch-npm-tools.sh")
user=$(id -un)
url=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).url)' "$registry/registry.json")

ssh-keygen -q -t ed25519 -N '' -f "$state/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -f "$state/id_ed25519"
cp "$state/id_ed25519.pub" "$state/authorized_keys"
port=$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')

printf '#!/bin/sh\n# The official CLI stand-in.\nexit 0\n' > "$state/bin/vexal"
chmod +x "$state/bin/vexal"
cat > "$state/home/.profile" <<PROFILE
PATH="\$HOME/npm-global/bin:$state/bin:$node_dir/bin:\$PATH"
npm_config_registry="$url"
npm_config_prefix="\$HOME/npm-global"
npm_config_cache="\$HOME/npm-cache"
npm_config_update_notifier=false
export PATH npm_config_registry npm_config_prefix npm_config_cache npm_config_update_notifier
PROFILE

cat > "$state/sshd_config" <<CONFIG
Port $port
ListenAddress 127.0.0.1
HostKey $state/host_ed25519
PidFile none
AuthorizedKeysFile $state/authorized_keys
AllowUsers $user
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
SetEnv HOME=$state/home SHELL=/bin/sh
MaxStartups 50
LogLevel ERROR
CONFIG
echo "[127.0.0.1]:$port $(cut -d' ' -f1-2 "$state/host_ed25519.pub")" > "$state/known_hosts"
cat > "$state/ssh_config" <<CONFIG
Host *
  UserKnownHostsFile $state/known_hosts
  GlobalKnownHostsFile /dev/null
  IdentitiesOnly yes
  LogLevel ERROR
CONFIG

# sshd run by root wants its privilege separation folder.
if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; fi
setsid /usr/sbin/sshd -D -e -f "$state/sshd_config" </dev/null >"$state/sshd.log" 2>&1 &
record_server sshd "$!" "$state/sshd.pid" || { cat "$state/sshd.log" >&2; exit 1; }
setsid python3 "$here/ssh_relay.py" "$state/ssh_config" "$state/relay.port" "$state/silent.port" \
  "$state/relay-runs.jsonl" </dev/null >"$state/relay.log" 2>&1 &
record_server "ssh relay" "$!" "$state/relay.pid" || { cat "$state/relay.log" >&2; exit 1; }

for _ in $(seq 1 100); do
  [ -s "$state/relay.port" ] && ssh -F "$state/ssh_config" -o BatchMode=yes -p "$port" -i "$state/id_ed25519" \
    "$user@127.0.0.1" true </dev/null >/dev/null 2>&1 && break
  sleep 0.1
done
ssh -F "$state/ssh_config" -o BatchMode=yes -p "$port" -i "$state/id_ed25519" "$user@127.0.0.1" true </dev/null ||
  { echo "sshd: the server did not start" >&2; cat "$state/sshd.log" >&2; exit 1; }

windows() { printf 'Z:%s' "$1" | tr '/' '\\'; }
node -e 'const [f, relay, silent, sshd, user, identity, home] = process.argv.slice(1);
require("fs").writeFileSync(f, JSON.stringify({relay_port: +relay, silent_port: +silent, sshd_port: +sshd, user,
  identity, home}) + "\n")' "$state/ssh.json" "$(cat "$state/relay.port")" "$(cat "$state/silent.port")" "$port" \
  "$user" "$(windows "$state/id_ed25519")" "$(windows "$state/home")"
