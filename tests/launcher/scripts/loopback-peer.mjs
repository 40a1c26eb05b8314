// Linux-side peer of the loopback HTTP tests: an HTTP server that replays scripted raw replies and
// reports every request it receives, and a runner of Linux programs (ssh, sshd) for the test.
//
// Run with the Linux Node.js as `node loopback-peer.mjs <control-port>`. It connects to the test
// on 127.0.0.1:<control-port> and speaks JSON lines there; it exits, ending every program it
// started, as soon as that connection closes.
//
// To the test: {"event":"listening","port":P,"port6":Q} (Q listens on ::1 only, its number free
// on 127.0.0.1 when chosen; 0 when there is no IPv6 loopback), {"event":"request","hex":"<raw
// request bytes>"} before each reply, and {"event":"done","id":N,...} for each command.
// From the test, each with an "id":
//   {"op":"script","routes":{"<METHOD> <target>"|"<METHOD> <path>"|"*":[reply,...]}}: each route
//     answers with its replies in turn and keeps repeating the last one.
//   {"op":"run","argv":[...],"env":{...},"timeoutMs":N}: runs a program to its end; done carries
//     code, stdout and stderr.
//   {"op":"spawn","name":S,"argv":[...],"env":{...},"readyText":T,"timeoutMs":N}: starts a
//     program in the background; done once T shows in its output (ok true) or it exits (ok false).
//   {"op":"stop","name":S}: ends a spawned program and waits for it.
// A reply is {"raw":"..."|[...pieces]} and/or {"hex":"..."}, optionally {"fill":N} ("x" bytes
// appended), {"gapMs":N} between pieces, {"keepOpen":true}; or {"status":N,"body":"..."} for a
// plain JSON response; or {"hang":true} to read the request and never answer.

import net from 'node:net';
import { spawn } from 'node:child_process';

const controlPort = Number(process.argv[2]);
const control = net.connect(controlPort, '127.0.0.1');
const children = new Map();
// The programs of `run` commands that have not ended yet.
const running = new Set();
let routes = {};

const send = (message) => control.write(JSON.stringify(message) + '\n');

function endChildren() {
  for (const child of [...children.values(), ...running]) {
    try { child.kill('SIGTERM'); } catch { /* already gone */ }
  }
}
process.on('exit', endChildren);
control.on('error', () => process.exit(0));
control.on('close', () => process.exit(0));

function replyFor(method, target) {
  const path = target.split('?')[0];
  for (const key of [`${method} ${target}`, `${method} ${path}`, '*']) {
    const list = routes[key];
    if (list && list.length) return list.length > 1 ? list.shift() : list[0];
  }
  return { status: 404, body: '{"error":"no scripted reply"}' };
}

function replyPieces(reply) {
  if (reply.status !== undefined) {
    const body = Buffer.from(reply.body ?? '', 'utf8');
    const head = `HTTP/1.1 ${reply.status} Scripted\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n`;
    return [Buffer.concat([Buffer.from(head, 'latin1'), body])];
  }
  const pieces = (Array.isArray(reply.raw) ? reply.raw : reply.raw !== undefined ? [reply.raw] : [])
    .map((text) => Buffer.from(text, 'utf8'));
  if (reply.hex !== undefined) pieces.push(Buffer.from(reply.hex, 'hex'));
  if (reply.fill) pieces.push(Buffer.alloc(reply.fill, 'x'));
  return pieces;
}

function answer(socket, reply) {
  if (reply.hang) return;
  const pieces = replyPieces(reply);
  const next = () => {
    if (socket.destroyed) return;
    if (pieces.length === 0) {
      if (!reply.keepOpen) socket.end();
      return;
    }
    socket.write(pieces.shift());
    if (pieces.length && reply.gapMs) setTimeout(next, reply.gapMs); else next();
  };
  next();
}

function serve(socket) {
  let received = Buffer.alloc(0);
  let answered = false;
  socket.on('error', () => {});
  socket.on('data', (data) => {
    if (answered) return;
    received = Buffer.concat([received, data]);
    const end = received.indexOf('\r\n\r\n');
    if (end < 0) return;
    const head = received.subarray(0, end).toString('latin1');
    const length = Number((/\r\ncontent-length:\s*(\d+)/i.exec(head) ?? [0, 0])[1]);
    if (received.length < end + 4 + length) return;
    answered = true;
    const [method, target] = head.split('\r\n')[0].split(' ');
    send({ event: 'request', hex: received.toString('hex') });
    answer(socket, replyFor(method, target));
  });
}

function run(command) {
  return new Promise((resolve) => {
    const child = spawn(command.argv[0], command.argv.slice(1), {
      env: { ...process.env, ...(command.env ?? {}) }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    running.add(child);
    child.on('exit', () => running.delete(child));
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), command.timeoutMs ?? 60000);
    child.on('error', (e) => { clearTimeout(timer); resolve({ code: -1, stdout, stderr: String(e) }); });
    child.on('close', (code, signal) => { clearTimeout(timer); resolve({ code: code ?? -1, signal, stdout, stderr }); });
  });
}

function start(command) {
  return new Promise((resolve) => {
    const child = spawn(command.argv[0], command.argv.slice(1), {
      env: { ...process.env, ...(command.env ?? {}) }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    children.set(command.name, child);
    let output = '';
    let settled = false;
    const settle = (result) => { if (!settled) { settled = true; clearTimeout(timer); resolve(result); } };
    const timer = setTimeout(() => settle({ ok: false, output: output + '\n(no ready text in time)' }),
      command.timeoutMs ?? 20000);
    const watch = (d) => {
      output += d;
      if (output.includes(command.readyText)) settle({ ok: true, output });
    };
    child.stdout.on('data', watch);
    child.stderr.on('data', watch);
    child.on('error', (e) => settle({ ok: false, output: output + String(e) }));
    child.on('exit', (code) => { children.delete(command.name); settle({ ok: false, output, code }); });
  });
}

function stop(name) {
  const child = children.get(name);
  if (!child) return Promise.resolve({ stopped: false });
  return new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ stopped: true, code, signal }));
    child.kill('SIGTERM');
  });
}

async function handle(command) {
  let result = {};
  if (command.op === 'script') routes = command.routes ?? {};
  else if (command.op === 'run') result = await run(command);
  else if (command.op === 'spawn') result = await start(command);
  else if (command.op === 'stop') result = await stop(command.name);
  else result = { error: `unknown op ${command.op}` };
  send({ event: 'done', id: command.id, ...result });
}

let pending = '';
control.on('data', (data) => {
  pending += data.toString('utf8');
  for (let newline = pending.indexOf('\n'); newline >= 0; newline = pending.indexOf('\n')) {
    const line = pending.slice(0, newline);
    pending = pending.slice(newline + 1);
    if (line.trim()) handle(JSON.parse(line));
  }
});

// The server listening on `host` (port 0: any), or null when it cannot.
function listen(host, options, port = 0, handler = serve) {
  return new Promise((resolve) => {
    const server = net.createServer(handler);
    server.on('error', () => resolve(null));
    server.listen({ host, port, ...options }, () => resolve(server));
  });
}

// A port on ::1 whose number is free on 127.0.0.1 too when it is chosen: a client of
// "localhost" that tries IPv4 first is refused there, not answered by another program's server.
async function listen6() {
  for (let attempt = 0; attempt < 20; attempt++) {
    const server = await listen('::1', { ipv6Only: true });
    if (!server) return 0;
    const port = server.address().port;
    const probe = await listen('127.0.0.1', {}, port, (socket) => socket.destroy());
    if (probe) {
      probe.close();
      return port;
    }
    server.close();
  }
  return 0;
}

control.on('connect', async () => {
  const port = (await listen('127.0.0.1', {}))?.address().port ?? 0;
  const port6 = await listen6();
  send({ event: 'listening', port, port6 });
});
