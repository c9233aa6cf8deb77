'use strict';
// Starts `vorl control run` on port 0 of the loopback and learns the port the
// server chose from its "control plane bound to HOST:PORT" log line.

const { spawn } = require('node:child_process');

const START_MS = 20000;

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
}

async function startControl() {
  const bin = process.env.VORL_BIN;
  if (!bin) throw new Error('VORL_BIN must name the built vorl program');
  const env = { ...process.env };
  // The in-memory store with no outside services, whatever the caller's environment says.
  for (const name of ['VORL_POSTGRES_DSN', 'VORL_SOLANA_RPC_URL', 'VORL_STAKE_TREASURY', 'VORL_ADMIN_TOKEN']) {
    delete env[name];
  }
  // The page is checked against fixed dates, so signed timestamps are not held
  // to the clock, and receipts of those dates are not too old.
  const args = ['control', 'run', '--addr', '127.0.0.1:0', '--max-clock-skew', '0', '--max-receipt-age', '0'];
  const child = spawn(bin, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  let timer;
  try {
    const url = await new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`no "bound to" line within ${START_MS} ms`)), START_MS);
      child.once('error', reject);
      child.once('exit', (code, signal) => reject(new Error(`exited with ${code ?? signal}`)));
      child.stderr.on('data', (chunk) => {
        log += chunk;
        const bound = /control plane bound to (\S+):(\d+)/.exec(log);
        if (bound) resolve(`http://127.0.0.1:${bound[2]}`);
      });
    });
    return { url, stop: () => stopChild(child) };
  } catch (err) {
    await stopChild(child);
    throw new Error(`vorl control run: ${err.message}\n${log.trim()}`);
  } finally {
    clearTimeout(timer);
  }
}

module.exports = { startControl };
