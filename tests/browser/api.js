'use strict';
// Signed requests to the control plane, made the way relays make them: each
// canonical text is signed with the relay's own Ed25519 key.

const crypto = require('node:crypto');

function newIdentity() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  // The raw key is the last 32 bytes of its SubjectPublicKeyInfo encoding.
  const raw = publicKey.export({ type: 'spki', format: 'der' }).subarray(-32);
  return { publicKey: raw.toString('base64'), privateKey };
}

function sign(identity, fields) {
  return crypto.sign(null, Buffer.from(fields.join('\n')), identity.privateKey).toString('base64');
}

async function post(baseURL, path, body) {
  const answer = await fetch(new URL(path, baseURL), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  const text = await answer.text();
  if (!answer.ok) throw new Error(`POST ${path}: ${answer.status} ${text}`);
  return JSON.parse(text);
}

async function getList(baseURL, path) {
  const answer = await fetch(new URL(path, baseURL));
  if (!answer.ok) throw new Error(`GET ${path}: ${answer.status}`);
  return answer.json();
}

function now() {
  return Math.floor(Date.now() / 1000);
}

function registerRelay(baseURL, identity, relay) {
  const req = {
    id: relay.id,
    name: relay.name,
    region: relay.region || '',
    publicUrl: relay.publicUrl,
    capacity: relay.capacity || '',
    publicKey: identity.publicKey,
    wireGuardPublicKey: relay.wireGuardPublicKey || '',
    wireGuardEndpoint: relay.wireGuardEndpoint || '',
    timestamp: now(),
  };
  req.signature = sign(identity, ['register', req.id, req.name, req.region, req.publicUrl, req.capacity,
    req.wireGuardPublicKey, req.wireGuardEndpoint, req.timestamp]);
  return post(baseURL, '/api/relays/register', req);
}

function heartbeat(baseURL, identity, id, { bytesIn, bytesOut, sessions }) {
  const req = { id, bytesIn, bytesOut, sessions, timestamp: now() };
  req.signature = sign(identity, ['heartbeat', id, bytesIn, bytesOut, sessions, req.timestamp]);
  return post(baseURL, '/api/relays/heartbeat', req);
}

function postReceipt(baseURL, identity, receipt) {
  const r = { ...receipt, relayPubKey: identity.publicKey };
  r.signature = sign(identity, ['session-receipt', r.sessionId, r.relayId, r.clientPubKey, r.target,
    r.startedAtUnix, r.endedAtUnix, r.bytesIn, r.bytesOut, r.relayPubKey]);
  return post(baseURL, '/api/accounting/receipts', r);
}

function declareStake(baseURL, identity, declaration) {
  const d = { stakeTxSignature: '', ...declaration };
  d.signature = sign(identity, ['stake-declaration', d.relayId, d.solanaWallet, d.tokenMint, d.amountRaw,
    d.stakeTxSignature, d.timestamp]);
  return post(baseURL, '/api/staking/declarations', d);
}

function createEpoch(baseURL, epoch) {
  return post(baseURL, '/api/rewards/epochs', epoch);
}

module.exports = { newIdentity, registerRelay, heartbeat, postReceipt, declareStake, createEpoch, getList };
