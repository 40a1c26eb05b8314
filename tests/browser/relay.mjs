// Stands in for the browser the shell starts: for every loopback connection it starts Debian's
// chromium, headed on $DISPLAY, with the command line the shell sent as the connection's first
// message ({"arguments": [...]}, NUL-terminated, the profile as a Unix path) and forwards the
// DevTools messages both ways unchanged. As root it adds --no-sandbox and --test-type, nothing
// else. Each browser gets a temporary folder (TMPDIR) of its own in <temp-dir>, removed once it
// has ended, as a killed browser leaves what it made there. The browser ends when the connection
// closes, and every browser ends with the relay.
//   node relay.mjs --port-file <file> --temp-dir <folder>
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createServer } from 'node:net';

const option = (name) => process.argv[process.argv.indexOf(name) + 1];
const portFile = option('--port-file');
const tempDir = option('--temp-dir');
const END_BOUND_MS = 5000;
const browsers = new Set();

// Whether a process of the group, a zombie aside, still runs.
function groupRuns(group) {
  for (const entry of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    let stat;
    try { stat = readFileSync(`/proc/${entry}/stat`, 'latin1'); } catch (_) { continue; }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) === group && fields[0] !== 'Z' && fields[0] !== 'X') return true;
  }
  return false;
}

function killGroup(b) {
  try { process.kill(-b.child.pid, 'SIGKILL'); } catch (_) { /* already gone */ }
}

// What a browser leaves once it has gone: a killed one its profile's lock links, which Windows
// programs under Wine can neither remove nor list (the test folders around the profile could not
// be removed), and its temporary folder.
function removeLeftovers(b) {
  if (b.profile) for (const name of ['SingletonLock', 'SingletonSocket', 'SingletonCookie']) rmSync(join(b.profile, name), { force: true });
  rmSync(b.temp, { recursive: true, force: true });
}

// Ends the browser's process group at once, as a browser window's test wants it gone; resolves
// once the group has gone (or the bound has passed, which is logged) and its leftovers are removed.
function endBrowser(b) {
  if (b.ending) return b.ending;
  b.ending = new Promise((resolve) => {
    killGroup(b);
    const deadline = Date.now() + END_BOUND_MS;
    const poll = () => {
      const gone = b.exited && !groupRuns(b.child.pid);
      if (!gone && Date.now() < deadline) return setTimeout(poll, 20);
      if (!gone) console.error(`relay: browser ${b.child.pid} still runs ${END_BOUND_MS} ms after SIGKILL`);
      removeLeftovers(b);
      browsers.delete(b);
      resolve();
    };
    poll();
  });
  return b.ending;
}

function startBrowser(socket, args, rest) {
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox', '--test-type');
  const temp = mkdtempSync(join(tempDir, 'browser-'));
  const child = spawn('chromium', args, {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'], detached: true, env: { ...process.env, TMPDIR: temp },
  });
  const profileFlag = args.find((a) => a.startsWith('--user-data-dir='));
  const b = { child, temp, exited: false, ending: null, profile: profileFlag && profileFlag.slice('--user-data-dir='.length) };
  browsers.add(b);
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  if (rest.length) toBrowser.write(rest);
  socket.on('data', (d) => toBrowser.write(d));
  fromBrowser.on('data', (d) => socket.write(d));
  // The shell's end of the connection closes first; this end closes only once the browser has
  // been ended, so the shell can wait for that before its test removes the profile.
  const close = () => endBrowser(b).then(() => socket.destroy());
  socket.on('end', close);
  socket.on('close', close);
  toBrowser.on('error', close);
  fromBrowser.on('close', close);
  child.on('exit', () => { b.exited = true; close(); });
  child.on('error', () => { b.exited = true; close(); });
}

const server = createServer((socket) => {
  let head = Buffer.alloc(0);
  const first = (d) => {
    head = Buffer.concat([head, d]);
    const end = head.indexOf(0);
    if (end < 0) return;
    socket.off('data', first);
    let args;
    try {
      args = JSON.parse(head.subarray(0, end).toString()).arguments;
    } catch (_) { /* checked below */ }
    if (!Array.isArray(args) || !args.every((a) => typeof a === 'string')) return socket.destroy();
    startBrowser(socket, args, head.subarray(end + 1));
  };
  socket.on('data', first);
  socket.on('error', () => socket.destroy());
});

server.listen(0, '127.0.0.1', () => writeFileSync(portFile, String(server.address().port)));
const stop = () => {
  server.close();
  Promise.all([...browsers].map(endBrowser)).then(() => process.exit(0));
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
// Ended otherwise, the relay takes its browsers with it.
process.on('exit', () => {
  for (const b of browsers) {
    killGroup(b);
    removeLeftovers(b);
  }
});
