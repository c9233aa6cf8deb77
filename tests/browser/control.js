'use strict';
// Starts `vorl control run` on port 0 of the loopback and learns the port the
// server chose from its "control plane bound to HOST:PORT" log line; likewise
// the project's Solana JSON-RPC stand-in, for stakes verified on chain.

const path = require('node:path');
const { spawn } = require('node:child_process');

const START_MS = 20000;
const SOLANA_STANDIN = path.join(__dirname, '..', '..', 'scripts', 'solana-standin');

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
}

// Runs a program until `ready` matches what it printed on `stream`; answers
// the URL built from the match and a way to stop the program.
async function startChild(name, command, args, { env = process.env, stream = 'stderr', ready, url }) {
  const stdio = ['ignore', stream === 'stdout' ? 'pipe' : 'ignore', stream === 'stderr' ? 'pipe' : 'ignore'];
  const child = spawn(command, args, { env, stdio });
  let log = '';
  let timer;
  try {
    const found = await new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`not ready within ${START_MS} ms`)), START_MS);
      child.once('error', reject);
      child.once('exit', (code, signal) => reject(new Error(`exited with ${code ?? signal}`)));
      child[stream].on('data', (chunk) => {
        log += chunk;
        const match = ready.exec(log);
        if (match) resolve(url(match));
      });
    });
    return { url: found, stop: () => stopChild(child) };
  } catch (err) {
    await stopChild(child);
    throw new Error(`${name}: ${err.message}\n${log.trim()}`);
  } finally {
    clearTimeout(timer);
  }
}

// `extraArgs` go after the test's own flags, e.g. ['--solana-rpc', URL].
function startControl(extraArgs = []) {
  const bin = process.env.VORL_BIN;
  if (!bin) throw new Error('VORL_BIN must name the built vorl program');
  const env = { ...process.env };
  // The in-memory store with no outside services, whatever the caller's environment says.
  for (const name of ['VORL_POSTGRES_DSN', 'VORL_SOLANA_RPC_URL', 'VORL_STAKE_TREASURY', 'VORL_ADMIN_TOKEN']) {
    delete env[name];
  }
  // The page is checked against fixed dates, so signed timestamps are not held
  // to the clock, and receipts of those dates are not too old.
  const args = ['control', 'run', '--addr', '127.0.0.1:0', '--max-clock-skew', '0', '--max-receipt-age', '0',
    ...extraArgs];
  return startChild('vorl control run', bin, args, {
    env,
    ready: /control plane bound to (\S+):(\d+)/,
    url: (bound) => `http://127.0.0.1:${bound[2]}`,
  });
}

// Answers every stake transaction with a finalized transfer of 250000000 raw
// units of the default mint from the wallet SOLANA_STANDIN_WALLET.
function startSolanaStandin() {
  return startChild('solana-standin', SOLANA_STANDIN, [], {
    stream: 'stdout',
    ready: /listening on (http:\/\/127\.0\.0\.1:\d+)/,
    url: (listening) => listening[1],
  });
}

const SOLANA_STANDIN_WALLET = '7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU';

module.exports = { startControl, startSolanaStandin, SOLANA_STANDIN_WALLET };
