// Stand-in for the product's Host Runtime script (host-runtime.mjs) in its agent-CLI role:
// node host-runtime.mjs <the agent CLI's arguments>. It writes what it was given as JSON to the
// file HOST_RUNTIME_STANDIN_REPORT names, then serves the desktop app through the official CLI
// that BRINKMOOR_STOCK_VEXAL_PATH names (same arguments, same standard streams) and exits with
// its exit code.
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import process from 'node:process';

const args = process.argv.slice(2);
// The delegation-CLI role: node host-runtime.mjs --brinkmoor-delegation-cli <command...> writes
// {args, cliPath} (cliPath from BRINKMOOR_CLI_PATH) to DELEGATION_CLI_REPORT and exits with the
// code in DELEGATION_CLI_EXIT (default 0).
if (args[0] === '--brinkmoor-delegation-cli') {
  if (process.env.DELEGATION_CLI_REPORT) {
    writeFileSync(process.env.DELEGATION_CLI_REPORT,
      JSON.stringify({ args: args.slice(1), cliPath: process.env.BRINKMOOR_CLI_PATH ?? null }));
  }
  process.exit(Number(process.env.DELEGATION_CLI_EXIT ?? 0));
}
if (args[0] === '--brinkmoor-shared-host') {
  process.stderr.write(`host runtime stand-in: ${args[0]} is not served here\n`);
  process.exit(64);
}

const report = process.env.HOST_RUNTIME_STANDIN_REPORT;
if (report) {
  const env = {};
  for (const name of ['BRINKMOOR_STOCK_VEXAL_PATH', 'BRINKMOOR_HOST_NODE_PATH', 'BRINKMOOR_HOST_RUNTIME_PATH',
    'BRINKMOOR_DATA_DIR', 'VEXAL_CLI_PATH', 'BRINKMOOR_REMOTE_SSH_MANAGED']) {
    if (name in process.env) env[name] = process.env[name];
  }
  writeFileSync(report, JSON.stringify({ script: process.argv[1], args, execPath: process.execPath, env }));
}

const cli = process.env.BRINKMOOR_STOCK_VEXAL_PATH;
if (!cli) {
  process.stderr.write('host runtime stand-in: BRINKMOOR_STOCK_VEXAL_PATH is not set\n');
  process.exit(65);
}
// The canonical path arrives in its verbatim (\\?\) form, which child_process does not take.
const run = spawnSync(cli.replace(/^\\\\\?\\(?=[A-Za-z]:)/, ''), args, { stdio: 'inherit', windowsHide: true });
if (run.error) {
  process.stderr.write(`host runtime stand-in: ${run.error.message}\n`);
  process.exit(66);
}
process.exit(run.status ?? 67);
