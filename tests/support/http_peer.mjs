// A scripted HTTP server on the build machine for tests under Wine. A test connects to the
// control port and writes one JSON line {"steps": [...]}; the peer opens a server for it on a
// fresh loopback port and answers {"port": N}. The first connection to that server gets the
// steps once its request head has arrived; when it closes, the peer answers
// {"request": "<the request as UTF-8 text>"} and closes the control connection.
// Steps: {"send": text}, {"fill": count} (that many "x" bytes), {"delayMs": n},
// {"hold": true} (stay silent until the client closes); after the last step the server ends
// the connection unless it holds.
//   node http_peer.mjs --port-file <file>
import { createServer } from 'node:net';
import { writeFileSync } from 'node:fs';

const portFile = process.argv[process.argv.indexOf('--port-file') + 1];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function serveScenario(control, steps) {
  let used = false;
  const server = createServer((socket) => {
    if (used) { socket.destroy(); return; }
    used = true;
    let request = Buffer.alloc(0);
    let started = false;
    const finish = () => {
      server.close();
      if (!control.destroyed) control.end(JSON.stringify({ request: request.toString('utf8') }) + '\n');
    };
    socket.on('close', finish);
    socket.on('error', () => {});
    socket.on('data', async (data) => {
      request = Buffer.concat([request, data]);
      if (started || request.indexOf('\r\n\r\n') < 0) return;
      started = true;
      let hold = false;
      for (const step of steps) {
        if (socket.destroyed) return;
        if (step.send !== undefined) socket.write(Buffer.from(step.send, 'latin1'));
        if (step.fill !== undefined) socket.write(Buffer.alloc(step.fill, 'x'));
        if (step.delayMs !== undefined) await sleep(step.delayMs);
        if (step.hold) hold = true;
      }
      if (!hold) socket.end();
    });
  });
  server.listen(0, '127.0.0.1', () => control.write(JSON.stringify({ port: server.address().port }) + '\n'));
  control.on('close', () => server.close());
}

const controlServer = createServer((control) => {
  let text = '';
  control.on('error', () => {});
  control.on('data', (data) => {
    if (text.includes('\n')) return;
    text += data.toString('utf8');
    const end = text.indexOf('\n');
    if (end < 0) return;
    let scenario;
    try { scenario = JSON.parse(text.slice(0, end)); } catch (_) { control.destroy(); return; }
    serveScenario(control, scenario.steps ?? []);
  });
});
controlServer.listen(0, '127.0.0.1', () => writeFileSync(portFile, String(controlServer.address().port)));
const stop = () => process.exit(0);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
