'use strict';

// Read-only view of the control plane's four list routes. Values from the API
// always go in as text, never as markup.

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const AGE_UNITS = [['d', 86400], ['h', 3600], ['min', 60], ['s', 1]];
const REFRESH_MS = 5000;
const NOT_RECORDED = '\u2014'; // epochs stored before they committed to receipts
const SOURCES = [
  '/api/relays',
  '/api/accounting/receipts?limit=20',
  '/api/staking/declarations',
  '/api/rewards/epochs?limit=10',
];

// Epochs whose allocations are open, by id, so a refresh keeps them open.
const openEpochs = new Set();
let detailSerial = 0;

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

// How far a moment lies from now in its largest whole unit: "5 s ago",
// "3 min ago", "in 2 h". Empty for a moment a date cannot hold.
function formatAge(timeMs, nowMs) {
  if (Number.isNaN(new Date(timeMs).getTime())) return '';
  const seconds = Math.trunc((nowMs - timeMs) / 1000);
  const size = Math.abs(seconds);
  const [unit, span] = AGE_UNITS.find(([, length]) => size >= length) || AGE_UNITS[AGE_UNITS.length - 1];
  const amount = `${Math.floor(size / span)} ${unit}`;
  return seconds < 0 ? `in ${amount}` : `${amount} ago`;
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

// A time as shown before, followed by how long ago it was; `tag` wraps both
// (for example in small type).
function stamp(shown, timeMs, nowMs, tag) {
  const node = tag ? document.createElement(tag) : document.createDocumentFragment();
  node.append(text(shown));
  const age = formatAge(timeMs, nowMs);
  if (age) {
    const time = element('time', age, 'ago');
    time.dateTime = new Date(timeMs).toISOString();
    node.append(' ', time);
  }
  return node;
}

function unixStamp(unixSeconds, nowMs, tag) {
  const timeMs = unixSeconds === undefined || unixSeconds === null ? NaN : Number(unixSeconds) * 1000;
  return stamp(formatDate(unixSeconds), timeMs, nowMs, tag);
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
  return list.flatMap(build);
}

function relayRow(relay, now) {
  return row(
    cell(element('strong', relay.name), null, element('small', relay.id)),
    cell(text(relay.region)),
    cell(element('span', relay.status, 'status')),
    cell(text(relay.publicUrl)),
    cell(relay.wireGuardEndpoint ? text(relay.wireGuardEndpoint) : 'not advertised'),
    cell(formatBytes(traffic(relay))),
    cell(stamp(relay.lastSeen, Date.parse(text(relay.lastSeen)), now)),
  );
}

function receiptRow(receipt, now) {
  return row(
    cell(
      element('strong', text(receipt.sessionId).slice(0, 12)),
      null,
      element('small', `${text(receipt.clientPubKey).slice(0, 16)}...`),
    ),
    cell(text(receipt.relayId)),
    cell(text(receipt.target)),
    cell(formatBytes(traffic(receipt))),
    cell(unixStamp(receipt.endedAtUnix, now)),
  );
}

function stakeRow(declaration, now) {
  return row(
    cell(element('strong', declaration.relayId), null, unixStamp(declaration.timestamp, now, 'small')),
    cell(element('span', declaration.status, 'status')),
    cell(text(declaration.amountRaw)),
    cell(element('span', declaration.solanaWallet, 'mono')),
    cell(element('span', declaration.tokenMint, 'mono')),
  );
}

function receiptsText(count) {
  return count === undefined || count === null ? NOT_RECORDED : text(count);
}

function allocationRow(allocation) {
  const bytes = element('td', formatBytes(allocation.billableBytes));
  bytes.title = `${text(allocation.billableBytes)} bytes`;
  return row(
    cell(element('strong', allocation.relayId)),
    cell(receiptsText(allocation.receiptCount)),
    bytes,
    cell(text(allocation.stakeAmountRaw)),
    cell(text(allocation.rewardRaw)),
    cell(element('span', allocation.solanaWallet, 'mono')),
  );
}

// What an epoch paid: its receipt commitment and one row per allocation.
function epochDetail(epoch, id) {
  const facts = document.createElement('dl');
  facts.className = 'epoch-facts';
  facts.append(
    element('dt', 'Receipts counted'), element('dd', receiptsText(epoch.receiptCount), 'receipt-count'),
    element('dt', 'Receipts root'), element('dd', epoch.receiptsRoot || NOT_RECORDED, 'mono receipts-root'),
  );
  const head = row(...['Relay', 'Receipts', 'Bytes', 'Stake Raw', 'Reward Raw', 'Wallet'].map((h) => element('th', h)));
  const thead = document.createElement('thead');
  thead.append(head);
  const tbody = document.createElement('tbody');
  const allocations = Array.isArray(epoch.allocations) ? epoch.allocations : [];
  tbody.append(...rows(allocations, 6, 'No allocations in this epoch.', allocationRow));
  const table = document.createElement('table');
  table.className = 'allocations';
  table.append(thead, tbody);

  const td = cell(facts, table);
  td.colSpan = 5;
  const tr = row(td);
  tr.id = id;
  tr.className = 'epoch-detail';
  return tr;
}

// The epoch's row, followed by its allocations while it is open. The id
// button is a disclosure: the row opens by click or keyboard.
function epochRows(epoch, now) {
  const allocations = Array.isArray(epoch.allocations) ? epoch.allocations.length : 0;
  const key = text(epoch.epochId);
  const detailId = `epoch-detail-${(detailSerial += 1)}`;
  const toggle = document.createElement('button');
  toggle.type = 'button';
  toggle.className = 'disclosure';
  toggle.dataset.epoch = key;
  toggle.setAttribute('aria-label', `Allocations of epoch ${key}`);
  toggle.append(element('strong', epoch.epochId));

  const main = row(
    cell(toggle),
    cell(unixStamp(epoch.startedAtUnix, now), null, unixStamp(epoch.endedAtUnix, now, 'small')),
    cell(text(epoch.totalRewardRaw)),
    cell(String(allocations)),
    cell(element('span', epoch.tokenMint, 'mono')),
  );
  const setOpen = (open) => {
    toggle.setAttribute('aria-expanded', String(open));
    if (open) toggle.setAttribute('aria-controls', detailId);
    else toggle.removeAttribute('aria-controls');
  };
  toggle.addEventListener('click', () => {
    const open = !openEpochs.has(key);
    if (open) {
      openEpochs.add(key);
      main.after(epochDetail(epoch, detailId));
    } else {
      openEpochs.delete(key);
      document.getElementById(detailId)?.remove();
    }
    setOpen(open);
  });

  const open = openEpochs.has(key);
  setOpen(open);
  return open ? [main, epochDetail(epoch, detailId)] : [main];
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
    const now = Date.now();
    const tiles = {
      nodes: String(relays.length),
      sessions: String(relays.reduce((sum, relay) => sum + (Number(relay.sessions) || 0), 0)),
      bytes: formatBytes(relays.reduce((sum, relay) => sum + traffic(relay), 0)),
      stakes: String(declarations.length),
    };
    const tables = {
      relays: rows(relays, 7, 'No relays registered yet.', (r) => relayRow(r, now)),
      receipts: rows(receipts, 5, 'No receipts submitted yet.', (r) => receiptRow(r, now)),
      stakeRows: rows(declarations, 5, 'No stake declarations submitted yet.', (d) => stakeRow(d, now)),
      rewardRows: rows(epochs, 5, 'No reward epochs created yet.', (e) => epochRows(e, now)),
    };
    const shown = new Set(epochs.map((e) => text(e.epochId)));
    for (const key of openEpochs) if (!shown.has(key)) openEpochs.delete(key);

    // The redraw replaces the epoch buttons; one that had the focus hands it to its successor.
    const focused = document.activeElement?.closest?.('#rewardRows .disclosure')?.dataset.epoch;
    for (const [id, value] of Object.entries(tiles)) document.getElementById(id).textContent = value;
    for (const [id, list] of Object.entries(tables)) document.getElementById(id).replaceChildren(...list);
    if (focused !== undefined) {
      const successor = [...document.querySelectorAll('#rewardRows .disclosure')].find((b) => b.dataset.epoch === focused);
      successor?.focus({ preventScroll: true });
    }
  } catch (err) {
    console.error(err);
  }
}

document.getElementById('refresh').addEventListener('click', () => {
  load();
});
load();
setInterval(load, REFRESH_MS);
