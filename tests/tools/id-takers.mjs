// Takes the process ids that ended processes leave free, beside a run of the tests: starts a
// sleeper every 150 ms that runs 12 s and ends with an exit code of its own, and logs each
// sleeper's end as a JSON line {"id","pid","reported","expected","code"}. One that reported
// (its code ran) and ended with another code was ended by something else.
//   node id-takers.mjs <sleeper.exe> <report folder> <log>
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

const [sleeper, folder, log] = process.argv.slice(2);
mkdirSync(folder, { recursive: true });
let next = 0;
setInterval(() => {
  const id = next++;
  const expected = 100 + (id % 100);
  const report = join(folder, `${id}.txt`);
  const child = spawn(sleeper, ['--report', report, '--sleep-ms', '12000', '--exit-code', String(expected)],
    { stdio: 'ignore', windowsHide: true });
  const done = (code) => {
    const reported = existsSync(report) ? readFileSync(report, 'utf8').trim() : '';
    rmSync(report, { force: true });
    appendFileSync(log, JSON.stringify({ id, pid: child.pid ?? 0, reported, expected, code }) + '\n');
  };
  child.on('error', () => done(null));
  child.on('exit', (code) => done(code));
}, 150);
