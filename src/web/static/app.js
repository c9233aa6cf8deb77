'use strict';

// Read-only view of the control plane's four list routes. Values from the API
// always go in as text, never as markup.

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const REFRESH_MS = 5000;
const SOURCES = [
  '/api/relays',
  '/api/accounting/receipts?limit=20',
  '/api/staking/declarations',
  '/api/rewards/epochs?limit=10',
];

function formatBytes(bytes) {
  let value = Number(bytes) || 0;
  if (value === 0) return '0 B';
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = value >= 10 || unit === 0 ? 0 : 1;
  return `${value.toFixed(digits)} ${BYTE_UNITS[unit]}`;
}

// A time a relay signed may lie outside what a Date can hold; it is then shown
// as the number it is rather than failing every load that includes it.
function formatDate(unixSeconds) {
  if (unixSeconds === undefined || unixSeconds === null) return '';
  const date = new Date(Number(unixSeconds) * 1000);
  return Number.isNaN(date.getTime()) ? String(unixSeconds) : date.toISOString();
}

function text(value) {
  return value === undefined || value === null ? '' : String(value);
}

function traffic(item) {
  return (Number(item.bytesIn) || 0) + (Number(item.bytesOut) || 0);
}

function element(tag, content, className) {
  const node = document.createElement(tag);
  node.textContent = text(content);
  if (className) node.className = className;
  return node;
}

// A cell from strings (appended as text nodes) and elements; null stands for a line break.
function cell(...parts) {
  const td = document.createElement('td');
  for (const part of parts) td.append(part === null ? document.createElement('br') : part);
  return td;
}

function row(...cells) {
  const tr = document.createElement('tr');
  tr.append(...cells);
  return tr;
}

function rows(list, columns, emptyText, build) {
  if (list.length === 0) {
    const td = element('td', emptyText, 'empty');
    td.colSpan = columns;
    return [row(td)];
  }
  return list.map(build);
}

function relayRow(relay) {
  return row(
    cell(element('strong', relay.name), null, element('small', relay.id)),
    cell(text(relay.region)),
    cell(element('span', relay.status, 'status')),
    cell(text(relay.publicUrl)),
    cell(relay.wireGuardEndpoint ? text(relay.wireGuardEndpoint) : 'not advertised'),
    cell(formatBytes(traffic(relay))),
    cell(text(relay.lastSeen)),
  );
}

function receiptRow(receipt) {
  return row(
    cell(
      element('strong', text(receipt.sessionId).slice(0, 12)),
      null,
      element('small', `${text(receipt.clientPubKey).slice(0, 16)}...`),
    ),
    cell(text(receipt.relayId)),
    cell(text(receipt.target)),
    cell(formatBytes(traffic(receipt))),
    cell(formatDate(receipt.endedAtUnix)),
  );
}

function stakeRow(declaration) {
  return row(
    cell(element('strong', declaration.relayId), null, element('small', formatDate(declaration.timestamp))),
    cell(element('span', declaration.status, 'status')),
    cell(text(declaration.amountRaw)),
    cell(element('span', declaration.solanaWallet, 'mono')),
    cell(element('span', declaration.tokenMint, 'mono')),
  );
}

function epochRow(epoch) {
  const allocations = Array.isArray(epoch.allocations) ? epoch.allocations.length : 0;
  return row(
    cell(element('strong', epoch.epochId)),
    cell(formatDate(epoch.startedAtUnix), null, element('small', formatDate(epoch.endedAtUnix))),
    cell(text(epoch.totalRewardRaw)),
    cell(String(allocations)),
    cell(element('span', epoch.tokenMint, 'mono')),
  );
}

async function readList(answer) {
  const list = await answer.json();
  if (!Array.isArray(list)) throw new Error(`${answer.url}: expected a JSON array`);
  return list;
}

async function load() {
  try {
    const answers = await Promise.all(SOURCES.map((url) => fetch(url, { cache: 'no-store' })));
    for (const answer of answers) {
      if (!answer.ok) throw new Error(await answer.text());
    }
    const [relays, receipts, declarations, epochs] = await Promise.all(answers.map(readList));

    // Everything is built before anything is shown, so a bad answer leaves the page as it was.
    const tiles = {
      nodes: String(relays.length),
      sessions: String(relays.reduce((sum, relay) => sum + (Number(relay.sessions) || 0), 0)),
      bytes: formatBytes(relays.reduce((sum, relay) => sum + traffic(relay), 0)),
      stakes: String(declarations.length),
    };
    const tables = {
      relays: rows(relays, 7, 'No relays registered yet.', relayRow),
      receipts: rows(receipts, 5, 'No receipts submitted yet.', receiptRow),
      stakeRows: rows(declarations, 5, 'No stake declarations submitted yet.', stakeRow),
      rewardRows: rows(epochs, 5, 'No reward epochs created yet.', epochRow),
    };

    for (const [id, value] of Object.entries(tiles)) document.getElementById(id).textContent = value;
    for (const [id, list] of Object.entries(tables)) document.getElementById(id).replaceChildren(...list);
  } catch (err) {
    console.error(err);
  }
}

document.getElementById('refresh').addEventListener('click', () => {
  load();
});
load();
setInterval(load, REFRESH_MS);
