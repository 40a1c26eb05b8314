// Stand-in for the product's Host Runtime script (host-runtime.mjs) in the roles the suite runs.
//
// Agent CLI: node host-runtime.mjs <the agent CLI's arguments>. It writes what it was given as
// JSON to the file HOST_RUNTIME_STANDIN_REPORT names, then serves the desktop app through the
// official CLI that BRINKMOOR_STOCK_VEXAL_PATH names (same arguments, same standard streams) and
// exits with its exit code.
//
// Shared Host: --brinkmoor-shared-host --data D --ready-file F [pass-through options]. Stop
// request: --brinkmoor-shared-host --data D --stop, which leaves host-runtime-standin.stop in D
// for the serving run to find and exits 0. Each run appends one JSON line {role, pid, ppid,
// args, cwd, env (its BRINKMOOR_, VEXAL_ and NODE_ variables)} to host-runtime-standin.jsonl in D.
// The serving run takes its scenario from the JSON file HOST_RUNTIME_STANDIN_SCENARIO names
// (every key optional):
//   ready        the text written to F once it serves (default "ready\n"); null: write nothing
//   exitCode     exit with this code after that write instead of serving (default: serve)
//   stopExitCode the stop request's exit code (default 0)
//   ignoreStop   true: keep serving after a stop request
import { spawnSync } from 'node:child_process';
import { appendFileSync, existsSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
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
  const option = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const scenarioFile = process.env.HOST_RUNTIME_STANDIN_SCENARIO;
  const scenario = scenarioFile ? JSON.parse(readFileSync(scenarioFile, 'utf8')) : {};
  const data = option('--data');
  const stopFile = path.join(data, 'host-runtime-standin.stop');
  const stop = args.includes('--stop');
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (/^(BRINKMOOR_|VEXAL_|NODE_)/i.test(name)) env[name] = value;
  }
  appendFileSync(path.join(data, 'host-runtime-standin.jsonl'), JSON.stringify({
    role: stop ? 'stop' : 'shared-host', pid: process.pid, ppid: process.ppid, args, cwd: process.cwd(), env,
  }) + '\n');
  if (stop) {
    writeFileSync(stopFile, 'stop\n');
    process.exit(scenario.stopExitCode ?? 0);
  }
  rmSync(stopFile, { force: true });
  const ready = scenario.ready === undefined ? 'ready\n' : scenario.ready;
  if (ready !== null) {
    const readyFile = option('--ready-file');
    const temp = `${readyFile}.${process.pid}.tmp`;
    writeFileSync(temp, ready);
    renameSync(temp, readyFile);
  }
  if (scenario.exitCode !== undefined) process.exit(scenario.exitCode);
  setInterval(() => {
    if (scenario.ignoreStop || !existsSync(stopFile)) return;
    rmSync(stopFile, { force: true });
    process.exit(0);
  }, 50);
} else {
  serveAgentCli();
}

function serveAgentCli() {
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
  const program = cli.replace(/^\\\\\?\\(?=[A-Za-z]:)/, '');
  // Under load Wine fails a process creation now and then (libuv's UNKNOWN): the CLI never ran.
  let run;
  for (let attempt = 1; attempt <= 3; attempt++) {
    run = spawnSync(program, args, { stdio: 'inherit', windowsHide: true });
    if (run.error?.code !== 'UNKNOWN') break;
  }
  if (run.error) {
    process.stderr.write(`host runtime stand-in: ${run.error.message}\n`);
    process.exit(66);
  }
  process.exit(run.status ?? 67);
}
