// Stands in for the browser process the shell starts: for every loopback connection it starts
// Debian's chromium with --remote-debugging-pipe and a fresh profile and forwards the bytes
// both ways unchanged. The browser ends when the connection closes, and every browser ends
// with the relay.
//   node relay.mjs --port-file <file>   (RELAY_HEADED=1: a headed browser on $DISPLAY)
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const portFile = process.argv[process.argv.indexOf('--port-file') + 1];
const browsers = new Set();

function endBrowser(b) {
  if (b.ended) return;
  b.ended = true;
  browsers.delete(b);
  try { process.kill(-b.child.pid, 'SIGKILL'); } catch (_) { /* already gone */ }
  try { rmSync(b.profile, { recursive: true, force: true }); } catch (_) { /* best effort */ }
}

const server = createServer((socket) => {
  const profile = mkdtempSync(join(tmpdir(), 'brinkmoor-relay-'));
  const args = ['--remote-debugging-pipe', `--user-data-dir=${profile}`, '--no-first-run', '--no-default-browser-check',
    '--disable-gpu', '--disable-extensions', '--disable-background-networking', '--disable-sync', '--mute-audio'];
  if (process.env.RELAY_HEADED !== '1') args.push('--headless=new');
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const child = spawn('chromium', args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'], detached: true });
  const b = { child, profile, ended: false };
  browsers.add(b);
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  socket.on('data', (d) => toBrowser.write(d));
  fromBrowser.on('data', (d) => socket.write(d));
  const close = () => { endBrowser(b); socket.destroy(); };
  socket.on('close', close);
  socket.on('error', close);
  toBrowser.on('error', close);
  fromBrowser.on('close', close);
  child.on('exit', close);
  child.on('error', close);
});

server.listen(0, '127.0.0.1', () => writeFileSync(portFile, String(server.address().port)));
const stop = () => { for (const b of [...browsers]) endBrowser(b); process.exit(0); };
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.on('exit', () => { for (const b of [...browsers]) endBrowser(b); });
