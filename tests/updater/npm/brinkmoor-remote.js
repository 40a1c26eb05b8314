#!/usr/bin/env node
// Stand-in for the product's npm wrapper on a remote computer: its `remote` commands keep the
// manifest in $HOME/.brinkmoor/remote; `status` reports the product's own protocol.
//
// Each run appends {"args": [...]} to $HOME/brinkmoor-remote-runs.jsonl. The scenario
// $HOME/brinkmoor-remote-scenario.json, when present, scripts subcommands by name:
//   {"restart": {"output": "text printed first", "exit": 1}, "status": {"output": "..."},
//    "install": {"hold": "file"}}
// A subcommand scripted with a non-zero exit prints its output and changes nothing; one scripted
// with exit 0 prints its output in place of the usual one. With "hold" it first waits, for a
// minute at most, until that file is in $HOME.
const fs = require("fs");
const path = require("path");
const os = require("os");

const home = process.env.HOME || os.homedir();
const args = process.argv.slice(2);
fs.appendFileSync(path.join(home, "brinkmoor-remote-runs.jsonl"), JSON.stringify({ args }) + "\n");
const [command, sub, ...rest] = args;
if (command !== "remote") {
  console.log("brinkmoor npm wrapper stand-in");
  process.exit(0);
}

let scripted;
try {
  scripted = JSON.parse(fs.readFileSync(path.join(home, "brinkmoor-remote-scenario.json"), "utf8"))[sub];
} catch {
  scripted = undefined;
}
if (scripted && scripted.hold) {
  const release = path.join(home, scripted.hold);
  const pause = new Int32Array(new SharedArrayBuffer(4));
  const end = Date.now() + 60000;
  while (!fs.existsSync(release) && Date.now() < end) Atomics.wait(pause, 0, 0, 50);
}
if (scripted) {
  if (scripted.output !== undefined) process.stdout.write(scripted.output);
  if (scripted.exit) process.exit(scripted.exit);
}

const dir = path.join(home, ".brinkmoor", "remote");
const manifest = path.join(dir, "manifest.json");
switch (sub) {
  case "install": {
    fs.mkdirSync(dir, { recursive: true });
    const record = { executionSession: rest.includes("--session") ? "desktop" : "ssh" };
    const shared = rest.indexOf("--shared-data");
    if (shared >= 0) record.sharedDataDirectory = rest[shared + 1];
    if (rest.includes("--native-host")) record.nativeHost = "shared";
    fs.writeFileSync(manifest, JSON.stringify(record) + "\n");
    break;
  }
  case "uninstall":
    fs.rmSync(manifest, { force: true });
    break;
  case "start":
  case "stop":
  case "restart":
    break;
  case "status":
    if (!scripted || scripted.output === undefined) console.log('{"protocol": "brinkmoor"}');
    break;
  default:
    console.error(`unknown remote command ${sub}`);
    process.exit(2);
}
