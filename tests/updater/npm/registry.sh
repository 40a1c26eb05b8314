#!/usr/bin/env bash
# The updater tests' npm registry: verdaccio on a free loopback port with scratch storage and no
# uplink, holding stand-in releases 0.49.1 and 0.49.2 of @brinkmoor/cli (whose wrapper is the
# scripted `brinkmoor remote` stand-in), its Windows platform package (whose launcher is the given
# stand-in executable) and its Linux platform package.
#   registry.sh start <state-folder> <launcher-stand-in.exe>
#   registry.sh stop <state-folder>
# start writes <state-folder>/registry.json: {"url", "npm_cli", "preload"} (Windows paths).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
command=$1
state=$2

# shellcheck source=tests/updater/pid-file.sh
. "$here/../pid-file.sh"
stop() { end_recorded_server registry "$state/verdaccio.pid"; }

if [ "$command" = stop ]; then
  stop
  exit
fi

launcher=$3
# One left running by a run cut short; a failure to end it is reported and does not stop the start.
stop || true
rm -rf "$state"
mkdir -p "$state/storage" "$state/packages"
{ read -r npm_dir; read -r verdaccio_dir; } < <("$root/scripts/fetch-npm-tools.sh")
port=$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
url="http://127.0.0.1:$port/"

cat > "$state/config.yaml" <<YAML
storage: $state/storage
auth:
  htpasswd:
    file: $state/htpasswd
    max_users: -1
uplinks: {}
packages:
  '@brinkmoor/*':
    access: \$anonymous
    publish: \$anonymous
    unpublish: \$anonymous
  '**':
    access: \$anonymous
log: { type: stdout, format: pretty, level: error }
YAML
setsid node "$verdaccio_dir/node_modules/verdaccio/bin/verdaccio" --config "$state/config.yaml" \
  --listen "127.0.0.1:$port" </dev/null >"$state/verdaccio.log" 2>&1 &
record_server registry "$!" "$state/verdaccio.pid" || { cat "$state/verdaccio.log" >&2; exit 1; }

ping='fetch(process.argv[1] + "-/ping").then(r => process.exit(r.ok ? 0 : 1), () => process.exit(1))'
for _ in $(seq 1 100); do
  node -e "$ping" "$url" && break
  sleep 0.2
done
node -e "$ping" "$url" || { echo "registry: verdaccio did not start" >&2; cat "$state/verdaccio.log" >&2; exit 1; }

echo "//127.0.0.1:$port/:_authToken=anonymous" > "$state/npmrc"
for version in 0.49.1 0.49.2; do
  cli=$state/packages/cli-$version
  mkdir -p "$cli/bin"
  printf '{"name":"@brinkmoor/cli","version":"%s","bin":{"brinkmoor":"bin/brinkmoor.js"}}\n' "$version" > "$cli/package.json"
  cp "$here/brinkmoor-remote.js" "$cli/bin/brinkmoor.js"
  platform=$state/packages/cli-win32-x64-$version
  mkdir -p "$platform/bin" "$platform/app"
  printf '{"name":"@brinkmoor/cli-win32-x64","version":"%s","os":["win32"],"cpu":["x64"]}\n' "$version" > "$platform/package.json"
  cp "$launcher" "$platform/bin/brinkmoor.exe"
  printf '{"schemaVersion":1,"version":"%s","distribution":"npm","target":"windows-x64"}\n' "$version" \
    > "$platform/app/brinkmoor-distribution.json"
  echo '// host runtime stand-in' > "$platform/app/host-runtime.mjs"
  echo '// web server stand-in' > "$platform/app/web-server.mjs"
  linux=$state/packages/cli-linux-x64-$version
  mkdir -p "$linux"
  printf '{"name":"@brinkmoor/cli-linux-x64","version":"%s","os":["linux"],"cpu":["x64"]}\n' "$version" > "$linux/package.json"
  for package in "$cli" "$platform" "$linux"; do
    (cd "$package" && npm publish --silent --userconfig "$state/npmrc" --registry "$url" >/dev/null)
  done
done

windows() { printf 'Z:%s' "$1" | tr '/' '\\'; }
node -e 'const [f, url, cli, preload] = process.argv.slice(1);
require("fs").writeFileSync(f, JSON.stringify({url, npm_cli: cli, preload}) + "\n")' \
  "$state/registry.json" "$url" "$(windows "$npm_dir/bin/npm-cli.js")" "$(windows "$here/wine-keepalive.cjs")"
