// Stands in for the browser the shell starts: for every loopback connection it starts Debian's
// chromium, headed on $DISPLAY, with the command line the shell sent as the connection's first
// message ({"arguments": [...]}, NUL-terminated, the profile as a Unix path) and forwards the
// DevTools messages both ways unchanged. As root it adds --no-sandbox and --test-type, nothing
// else. The browser ends when the connection closes, and every browser ends with the relay.
//   node relay.mjs --port-file <file>
import { spawn } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createServer } from 'node:net';

const portFile = process.argv[process.argv.indexOf('--port-file') + 1];
const browsers = new Set();

function endBrowser(b) {
  if (b.ended) return;
  b.ended = true;
  browsers.delete(b);
  try { process.kill(-b.child.pid, 'SIGKILL'); } catch (_) { /* already gone */ }
  // A killed browser leaves its profile's lock links, which Windows programs under Wine can
  // neither remove nor list: the test folders around the profile could not be removed.
  if (b.profile) for (const name of ['SingletonLock', 'SingletonSocket', 'SingletonCookie']) rmSync(join(b.profile, name), { force: true });
}

function startBrowser(socket, args, rest) {
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox', '--test-type');
  const child = spawn('chromium', args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'], detached: true });
  const profileFlag = args.find((a) => a.startsWith('--user-data-dir='));
  const b = { child, ended: false, profile: profileFlag && profileFlag.slice('--user-data-dir='.length) };
  browsers.add(b);
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  if (rest.length) toBrowser.write(rest);
  socket.on('data', (d) => toBrowser.write(d));
  fromBrowser.on('data', (d) => socket.write(d));
  // The shell's end of the connection closes first; this end closes only once the browser has
  // been ended, so the shell can wait for that before its test removes the profile.
  const close = () => { endBrowser(b); socket.destroy(); };
  socket.on('end', close);
  socket.on('close', close);
  toBrowser.on('error', close);
  fromBrowser.on('close', close);
  child.on('exit', close);
  child.on('error', close);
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
const stop = () => { for (const b of [...browsers]) endBrowser(b); process.exit(0); };
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.on('exit', () => { for (const b of [...browsers]) endBrowser(b); });
