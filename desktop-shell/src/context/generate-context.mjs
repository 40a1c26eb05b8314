// Generates the desktop shell's built-in context data as C++: the front-end files compressed with
// Brotli and their script hashes, the access table resolved from the capability files, the
// injected page script and the tray icon.
//
//   node generate-context.mjs --config FILE --version X.Y.Z --page-script FILE --tray-icon FILE --out FILE
//
// The configuration file names the front-end folder; the capability files lie in `capabilities/`
// and the command list in `commands.json` beside it.

import { createHash } from "node:crypto";
import { readFileSync, readdirSync, writeFileSync, renameSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

// The embedded files in table order.
const ASSETS = [
  "/loading.html",
  "/vexal-desktop-logo.png",
  "/shell.css",
  "/shell.js",
  "/assets/cove-otter-day.webp",
  "/assets/cove-otter-night.webp",
  "/onboarding.html",
  "/loading.js",
  "/onboarding.js",
];
// Scripts whose hash sources every served page lists, in this order.
const GLOBAL_SCRIPTS = ["/onboarding.js", "/loading.js", "/shell.js"];
const PAGES = ["/onboarding.html", "/loading.html"];
// Remote origin rules in the order the access table keeps them.
const ORIGIN_ORDER = ["local", "http://127.0.0.1:*/*", "http://localhost:*/*"];

function fail(message) {
  console.error("generate-context: " + message);
  process.exit(1);
}

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--") || i + 1 >= argv.length) {
      fail("usage: --config FILE --version X.Y.Z --page-script FILE --tray-icon FILE --out FILE");
    }
    args[argv[i].slice(2)] = argv[i + 1];
  }
  for (const key of ["config", "version", "page-script", "tray-icon", "out"]) {
    if (!args[key]) fail("missing --" + key);
  }
  return args;
}

const cString = (text) => JSON.stringify(text);

// A constant list of texts (an empty one included).
function textList(name, items) {
  return `constexpr std::array<std::string_view, ${items.length}> ${name} = {{${items.map(cString).join(", ")}}};\n`;
}

function byteArray(name, bytes) {
  const rows = [];
  for (let i = 0; i < bytes.length; i += 24) {
    rows.push("  " + Array.from(bytes.subarray(i, i + 24), (b) => "0x" + b.toString(16).padStart(2, "0")).join(","));
  }
  return `alignas(8) constexpr std::uint8_t ${name}[] = {\n${rows.join(",\n")}\n};\n`;
}

export function hashSource(bytes) {
  return "'sha256-" + createHash("sha256").update(bytes).digest("base64") + "'";
}

function compress(bytes) {
  return brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

function readCapabilities(config, configDir) {
  const dir = join(configDir, "capabilities");
  const commands = JSON.parse(readFileSync(join(configDir, "commands.json"), "utf8"));
  if (!Array.isArray(commands.commands)) fail("commands.json: no command list");
  const permissions = [];
  const allows = new Map();
  for (const command of commands.commands) {
    if (!/^[a-z][a-z0-9_]*$/.test(command)) fail("bad command name " + command);
    const id = command.replaceAll("_", "-");
    permissions.push({ identifier: "allow-" + id, allow: [command], deny: [] });
    permissions.push({ identifier: "deny-" + id, allow: [], deny: [command] });
    allows.set("allow-" + id, command);
  }
  const known = new Set(permissions.map((p) => p.identifier));
  const files = new Set(readdirSync(dir).filter((name) => name.endsWith(".json")));
  const capabilities = config.app.security.capabilities.map((identifier) => {
    const file = identifier + ".json";
    if (!files.has(file)) fail("no capability file " + file);
    const capability = JSON.parse(readFileSync(join(dir, file), "utf8"));
    if (capability.identifier !== identifier) fail(file + ": identifier " + capability.identifier);
    for (const permission of capability.permissions) {
      if (!known.has(permission)) fail(file + ": unknown permission " + permission);
      if (!permission.startsWith("allow-")) fail(file + ": grants the deny permission " + permission);
    }
    return {
      identifier,
      windows: capability.windows,
      local: capability.local === true,
      remote: capability.remote?.urls ?? [],
      permissions: capability.permissions,
    };
  });

  // Resolve: each command gets one grant per origin rule, carrying the windows that granted it.
  const table = new Map();
  for (const capability of capabilities) {
    const origins = (capability.local ? ["local"] : []).concat(capability.remote);
    for (const permission of capability.permissions) {
      const command = allows.get(permission);
      if (!table.has(command)) table.set(command, new Map());
      const grants = table.get(command);
      for (const origin of origins) {
        if (!ORIGIN_ORDER.includes(origin)) fail("unexpected origin rule " + origin);
        if (!grants.has(origin)) grants.set(origin, []);
        const windows = grants.get(origin);
        for (const window of capability.windows) if (!windows.includes(window)) windows.push(window);
      }
    }
  }
  const resolved = commands.commands.filter((c) => table.has(c)).map((command) => ({
    command,
    grants: ORIGIN_ORDER.filter((o) => table.get(command).has(o)).map((origin) => ({
      origin,
      windows: table.get(command).get(origin),
    })),
  }));
  return { capabilities, permissions, resolved };
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  const configDir = dirname(resolve(args.config));
  const config = JSON.parse(readFileSync(args.config, "utf8"));
  if (config.version !== args.version) fail(`configuration version ${config.version} is not the product version ${args.version}`);
  const uiDir = join(configDir, config.build.frontendDist);
  let out = "// Generated by desktop-shell/src/context/generate-context.mjs; do not edit.\n";
  out += '#include "desktop-shell/src/context/generated_data.h"\n\n';
  out += "namespace brinkmoor::shell::context::generated {\nnamespace {\n\n";

  const plain = new Map();
  ASSETS.forEach((path, index) => {
    const bytes = readFileSync(join(uiDir, path.slice(1)));
    plain.set(path, bytes);
    out += byteArray(`kAsset${index}`, compress(bytes));
  });
  const pageScript = readFileSync(args["page-script"]);
  if (pageScript.some((b) => b > 0x7f)) fail("the page script must be plain ASCII");
  out += byteArray("kPageScript", pageScript);
  out += byteArray("kTrayIcon", readFileSync(args["tray-icon"]));

  const { capabilities, permissions, resolved } = readCapabilities(config, configDir);
  const windowNames = [];
  resolved.forEach((entry, c) => entry.grants.forEach((grant, g) => {
    const name = `kWindows${c}_${g}`;
    windowNames.push(name);
    out += textList(`${name}`, grant.windows);
  }));
  resolved.forEach((entry, c) => {
    out += `constexpr GrantData kGrants${c}[] = {\n`;
    entry.grants.forEach((grant, g) => {
      const local = grant.origin === "local";
      out += `  {${local}, ${cString(local ? "" : grant.origin)}, kWindows${c}_${g}},\n`;
    });
    out += "};\n";
  });
  capabilities.forEach((capability, i) => {
    out += textList(`kCapWindows${i}`, capability.windows);
    out += textList(`kCapRemote${i}`, capability.remote);
    out += textList(`kCapPermissions${i}`, capability.permissions);
  });
  out += `constexpr PermissionData kPermissions[] = {\n`;
  for (const p of permissions) {
    out += `  {${cString(p.identifier)}, ${cString(p.allow[0] ?? "")}, ${cString(p.deny[0] ?? "")}},\n`;
  }
  out += "};\n";
  out += `constexpr CapabilityData kCapabilities[] = {\n`;
  capabilities.forEach((capability, i) => {
    out += `  {${cString(capability.identifier)}, kCapWindows${i}, ${capability.local}, kCapRemote${i}, kCapPermissions${i}},\n`;
  });
  out += "};\n";
  out += `constexpr CommandGrantsData kCommandGrants[] = {\n`;
  resolved.forEach((entry, c) => {
    out += `  {${cString(entry.command)}, kGrants${c}},\n`;
  });
  out += "};\n";
  const security = config.app.security;
  out += textList("kCspDirectives", security.csp);
  out += textList("kCapabilityOrder", security.capabilities);
  out += textList("kIcons", config.bundle.icon);
  out += "\n}  // namespace\n\n";
  out += `const Configuration configuration{${cString(config.productName)}, ${cString(config.version)}, ` +
    `${cString(config.identifier)}, ${cString(config.build.frontendDist)}, kIcons, kCspDirectives, kCapabilityOrder};\n\n`;

  out += "const std::array<CompressedAsset, kAssetCount> assets = {{\n";
  ASSETS.forEach((path, index) => {
    out += `  {${cString(path)}, kAsset${index}, ${plain.get(path).length}},\n`;
  });
  out += "}};\n\n";
  out += "const std::array<std::string_view, kGlobalScriptHashCount> global_script_hashes = {{\n";
  for (const path of GLOBAL_SCRIPTS) out += `  ${cString(hashSource(plain.get(path)))},\n`;
  out += "}};\n\n";
  out += "const std::array<std::string_view, kPageCount> pages_with_hashes = {{" + PAGES.map(cString).join(", ") + "}};\n\n";
  out += "const std::span<const std::uint8_t> page_script{kPageScript};\n";
  out += "const std::span<const std::uint8_t> tray_icon_png{kTrayIcon};\n\n";

  out += "const std::span<const PermissionData> permissions{kPermissions};\n";
  out += "const std::span<const CapabilityData> capabilities{kCapabilities};\n";
  out += "const std::span<const CommandGrantsData> command_grants{kCommandGrants};\n\n";
  out += "}  // namespace brinkmoor::shell::context::generated\n";

  const temporary = args.out + ".tmp";
  writeFileSync(temporary, out);
  renameSync(temporary, args.out);
}

// The policy an embedded HTML page is served with: the configured directives, script-src
// followed by the global script hash sources (the pages carry no inline script).
export function servedContentSecurityPolicy(configPath) {
  const config = JSON.parse(readFileSync(configPath, "utf8"));
  const uiDir = join(dirname(resolve(configPath)), config.build.frontendDist);
  const hashes = GLOBAL_SCRIPTS.map((path) => hashSource(readFileSync(join(uiDir, path.slice(1)))));
  return config.app.security.csp
    .map((directive) => (directive.startsWith("script-src") ? [directive, ...hashes].join(" ") : directive))
    .join("; ");
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main();
}
