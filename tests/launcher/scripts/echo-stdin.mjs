// Stand-in for a product script: echoes its arguments and standard input, exits with 3.
import process from 'node:process';

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  process.stdout.write(JSON.stringify({ args: process.argv.slice(2), input }) + '\n');
  process.exitCode = 3;
});
