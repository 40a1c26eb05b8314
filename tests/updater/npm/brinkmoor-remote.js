#!/usr/bin/env node
// Stand-in for the product's npm wrapper on a remote computer: its `remote` commands keep the
// manifest in $HOME/.brinkmoor/remote; `status` reports the product's own protocol.
const fs = require("fs");
const path = require("path");
const os = require("os");

const [command, sub, ...rest] = process.argv.slice(2);
if (command !== "remote") {
  console.log("brinkmoor npm wrapper stand-in");
  process.exit(0);
}
const dir = path.join(process.env.HOME || os.homedir(), ".brinkmoor", "remote");
const manifest = path.join(dir, "manifest.json");
switch (sub) {
  case "install": {
    fs.mkdirSync(dir, { recursive: true });
    const record = { executionSession: rest.includes("--session") ? "desktop" : "ssh" };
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
    console.log('{"protocol": "brinkmoor"}');
    break;
  default:
    console.error(`unknown remote command ${sub}`);
    process.exit(2);
}
