'use strict';
// The explorer page in a real headless Chromium against a running control plane.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { chromium } = (() => {
  try {
    return require('playwright-core');
  } catch (err) {
    throw new Error(`playwright-core is missing: run \`npm ci\` in ${__dirname} (${err.message})`);
  }
})();

const { startControl, startSolanaStandin, SOLANA_STANDIN_WALLET } = require('./control');
const api = require('./api');

const CHROMIUM = process.env.VORL_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = process.env.VORL_TEST_ARTIFACTS || path.join(__dirname, '..', '..', 'test-artifacts');
const MINT = 'Fz8KqPm3WvRt6NbXc2JhYd9SaLk4Ue7GwTq5MrEo1Bn';
const WALLET = `StakeWaLLet${'9'.repeat(33)}`;
const CLIENT_KEY = 'Q2xpZW50S2V5Rm9yVGhlRXhwbG9yZXJUZXN0MDAwMDA=';
const WAIT_MS = 10000;

const TABLES = ['relays', 'receipts', 'stakeRows', 'rewardRows'];

// The visible text of each row's cells, less the relative times beside dates
// (see ages); a line break inside a cell shows as "\n".
function tableText(page, id) {
  return page.$$eval(`#${id} > tr`, (rows) => {
    const ages = document.querySelectorAll('.ago');
    for (const el of ages) el.style.display = 'none';
    try {
      return rows.map((tr) => [...tr.cells].map((td) => td.innerText));
    } finally {
      for (const el of ages) el.style.display = '';
    }
  });
}

// The relative times ("5 s ago") inside the elements `selector` names, in page order.
function ages(page, selector) {
  return page.$$eval(`${selector} .ago`, (els) => els.map((el) => el.textContent));
}

// Runs `action` and waits until a load has redrawn the epoch table.
async function redrawn(page, action) {
  await page.$$eval('#rewardRows > tr', (rows) => rows.forEach((tr) => { tr.dataset.stale = ''; }));
  await action();
  await page.waitForFunction(() => !document.querySelector('#rewardRows > tr[data-stale]'), null, { timeout: WAIT_MS });
}

// An epoch's row as its disclosure shows it: open or not, what the opened
// row holds, and whether its button has the keyboard focus.
function epochView(page, epochId) {
  return page.evaluate((id) => {
    const button = [...document.querySelectorAll('#rewardRows .disclosure')].find((b) => b.dataset.epoch === id);
    if (!button) return null;
    const controls = button.getAttribute('aria-controls');
    const detail = controls ? document.getElementById(controls) : null;
    const texts = (els) => [...els].map((el) => el.innerText);
    return {
      expanded: button.getAttribute('aria-expanded'),
      name: button.getAttribute('aria-label'),
      focused: document.activeElement === button,
      // The opened row sits right below the epoch's own row, spanning it.
      follows: detail ? detail.previousElementSibling === button.closest('tr') && detail.cells[0].colSpan === 5 : null,
      facts: detail ? texts(detail.querySelectorAll('.epoch-facts dt, .epoch-facts dd')) : null,
      allocations: detail
        ? [...detail.querySelectorAll('.allocations tbody tr')].map((tr) => texts(tr.cells)) : null,
      headings: detail ? [...detail.querySelectorAll('.allocations th')].map((th) => th.textContent) : null,
    };
  }, epochId);
}

function tiles(page) {
  return page.$$eval('#nodes, #sessions, #bytes, #stakes', (els) => els.map((el) => el.textContent));
}

// Everything a load may change, to tell whether a failed load left the page alone.
function snapshot(page) {
  return page.evaluate((ids) => ids.map((id) => document.getElementById(id).innerHTML),
    ['nodes', 'sessions', 'bytes', 'stakes', 'relays', 'receipts', 'stakeRows', 'rewardRows']);
}

async function waitForText(page, selector, expected) {
  try {
    await page.waitForFunction(([sel, want]) => document.querySelector(sel)?.textContent === want,
      [selector, expected], { timeout: WAIT_MS });
  } catch (err) {
    const actual = await page.$eval(selector, (el) => el.textContent).catch(() => '(missing)');
    throw new Error(`${selector}: wanted ${JSON.stringify(expected)}, have ${JSON.stringify(actual)}`);
  }
}

// Errors the page's own script logs, as opposed to the browser's network messages.
function fromScript(msg) {
  return msg.type() === 'error' && msg.location().url.endsWith('/app.js');
}

describe('explorer page', () => {
  let solana;
  let control;
  let browser;
  let page;
  const scriptErrors = []; // console errors logged by the page's own script
  const pageErrors = [];   // exceptions nothing caught

  before(async () => {
    solana = await startSolanaStandin();
    control = await startControl(['--solana-rpc', solana.url]);
    // Playwright gives the browser a new, empty profile of its own.
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      timeout: 30000,
    });
    page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.on('console', (msg) => {
      if (fromScript(msg)) scriptErrors.push(msg.text());
    });
    page.on('pageerror', (err) => pageErrors.push(err.message));
    // The refresh timer only moves when a test moves it.
    const start = Date.UTC(2025, 2, 4, 12, 0, 0);
    await page.clock.install({ time: start });
    await page.goto(control.url);
    // Pause before the first refresh tick (5 s after load), leaving room for a slow round trip.
    const loaded = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(loaded + 2000);
  });

  after(async () => {
    await browser?.close();
    await control?.stop();
    await solana?.stop();
  });

  test('a fresh control plane shows zero tiles and the four empty tables', async () => {
    assert.equal(await page.title(), 'VORL Network Explorer');
    await page.waitForSelector('#relays td.empty', { timeout: WAIT_MS });
    assert.deepEqual(await tiles(page), ['0', '0', '0 B', '0']);
    assert.deepEqual(await tableText(page, 'relays'), [['No relays registered yet.']]);
    assert.deepEqual(await tableText(page, 'receipts'), [['No receipts submitted yet.']]);
    assert.deepEqual(await tableText(page, 'stakeRows'), [['No stake declarations submitted yet.']]);
    assert.deepEqual(await tableText(page, 'rewardRows'), [['No reward epochs created yet.']]);
    const spans = await page.$$eval('td.empty', (cells) => cells.map((td) => td.colSpan));
    assert.deepEqual(spans, [7, 5, 5, 5]);
    assert.deepEqual(scriptErrors, []);
  });

  test('byte, date and relative time formats', async () => {
    const bytes = [
      [undefined, '0 B'], [0, '0 B'], [1, '1 B'], [512, '512 B'], [1023, '1023 B'], [1024, '1.0 KB'],
      [1536, '1.5 KB'], [10 * 1024, '10 KB'], [1048576, '1.0 MB'], [10 * 1024 ** 3, '10 GB'],
      [1.5 * 1024 ** 4, '1.5 TB'], [1024 ** 5, '1024 TB'],
    ];
    for (const [input, want] of bytes) {
      assert.equal(await page.evaluate((n) => formatBytes(n), input), want, `formatBytes(${input})`);
    }
    const dates = [
      [1741064767, '2025-03-04T05:06:07.000Z'], [0, '1970-01-01T00:00:00.000Z'],
      [-1, '1969-12-31T23:59:59.000Z'],
      // Beyond what a date can hold: shown as the number, not an exception.
      [9223372036854775807, '9223372036854776000'],
    ];
    for (const [input, want] of dates) {
      assert.equal(await page.evaluate((s) => formatDate(s), input), want, `formatDate(${input})`);
    }
    const now = Date.UTC(2025, 2, 4, 12, 0, 0);
    const [s, min, h, d] = [1000, 60000, 3600000, 86400000];
    const relative = [
      [now, '0 s ago'], [now - 400, '0 s ago'], [now - 5 * s, '5 s ago'], [now - 59999, '59 s ago'],
      [now - min, '1 min ago'], [now - 3 * min - 59 * s, '3 min ago'], [now - h + 1, '59 min ago'],
      [now - 2 * h, '2 h ago'], [now - d + s, '23 h ago'], [now - d, '1 d ago'], [now - 4 * d - 5 * h, '4 d ago'],
      [now + 5 * s, 'in 5 s'], [now + 3 * min + 30 * s, 'in 3 min'], [now + 2 * h, 'in 2 h'], [now + 800 * d, 'in 800 d'],
      // Nothing a date can hold: no relative time at all.
      [NaN, ''], [9223372036854775807 * 1000, ''],
    ];
    for (const [input, want] of relative) {
      assert.equal(await page.evaluate(([t, n]) => formatAge(t, n), [input, now]), want, `formatAge(${input})`);
    }
  });

  test('the next timer tick shows relays, receipts, declarations and epochs as text', async () => {
    const a = api.newIdentity();
    const b = api.newIdentity();
    await api.registerRelay(control.url, a, {
      id: 'relay-a', name: '<b>&</b>', region: 'eu-west', publicUrl: 'tcp://127.0.0.1:7001',
      wireGuardPublicKey: CLIENT_KEY, wireGuardEndpoint: '198.51.100.7:51820',
    });
    await api.registerRelay(control.url, b, { id: 'relay-b', name: 'Quiet relay', publicUrl: 'tcp://127.0.0.1:7002' });
    await api.heartbeat(control.url, a, 'relay-a', { bytesIn: 1024 * 1024, bytesOut: 512 * 1024, sessions: 3 });
    await api.heartbeat(control.url, b, 'relay-b', { bytesIn: 1000, bytesOut: 23, sessions: 2 });
    await api.postReceipt(control.url, a, {
      sessionId: '0123456789abcdef0123456789abcdef', relayId: 'relay-a', clientPubKey: CLIENT_KEY,
      target: '<i>example.org:443</i>', startedAtUnix: 1741064700, endedAtUnix: 1741064767, bytesIn: 1536, bytesOut: 0,
    });
    await api.postReceipt(control.url, b, {
      sessionId: 'short-id', relayId: 'relay-b', clientPubKey: CLIENT_KEY, target: 'example.net:80',
      startedAtUnix: 1741064700, endedAtUnix: 1741064800, bytesIn: 1000, bytesOut: 24,
    });
    await api.declareStake(control.url, a, {
      relayId: 'relay-a', solanaWallet: WALLET, tokenMint: MINT, amountRaw: '250000000', timestamp: 1741064767,
    });
    const epoch = await api.createEpoch(control.url, {
      epochId: 'epoch-1', startedAtUnix: 1741060000, endedAtUnix: 1741070000, tokenMint: MINT,
      rewardPerGiBRaw: '1000', minimumStakeRaw: '0',
    });

    await page.clock.runFor(5000);
    await waitForText(page, '#nodes', '2');
    assert.deepEqual(await tiles(page), ['2', '5', '1.5 MB', '1']);

    const relays = await api.getList(control.url, '/api/relays');
    const relayRows = {
      'relay-a': ['<b>&</b>\nrelay-a', 'eu-west', 'online', 'tcp://127.0.0.1:7001', '198.51.100.7:51820', '1.5 MB'],
      'relay-b': ['Quiet relay\nrelay-b', 'unknown', 'online', 'tcp://127.0.0.1:7002', 'not advertised', '1023 B'],
    };
    assert.deepEqual(await tableText(page, 'relays'), relays.map((r) => [...relayRows[r.id], r.lastSeen]));
    assert.equal(await page.$$eval('#relays b, #receipts i', (els) => els.length), 0, 'no element made from data');
    assert.deepEqual(await page.$$eval('#relays .status', (els) => els.map((el) => el.textContent)), ['online', 'online']);

    const receipts = await api.getList(control.url, '/api/accounting/receipts?limit=20');
    const receiptRows = {
      '0123456789abcdef0123456789abcdef': ['0123456789ab\nQ2xpZW50S2V5Rm9y...', 'relay-a', '<i>example.org:443</i>',
        '1.5 KB', '2025-03-04T05:06:07.000Z'],
      'short-id': ['short-id\nQ2xpZW50S2V5Rm9y...', 'relay-b', 'example.net:80', '1.0 KB', '2025-03-04T05:06:40.000Z'],
    };
    assert.deepEqual(await tableText(page, 'receipts'), receipts.map((r) => receiptRows[r.sessionId]));

    assert.deepEqual(await tableText(page, 'stakeRows'),
      [['relay-a\n2025-03-04T05:06:07.000Z', 'declared', '250000000', WALLET, MINT]]);
    assert.deepEqual(await page.$$eval('#stakeRows .mono, #rewardRows .mono', (els) => els.map((el) => el.textContent)),
      [WALLET, MINT, MINT]);
    assert.deepEqual(await tableText(page, 'rewardRows'), [[
      'epoch-1', '2025-03-04T03:46:40.000Z\n2025-03-04T06:33:20.000Z', epoch.totalRewardRaw,
      String(epoch.allocations.length), MINT,
    ]]);

    // Beside each time, how long before the page's clock (12:00:07) it was;
    // the relays were seen by the server's real clock, days after it.
    assert.deepEqual(await ages(page, '#receipts'), ['6 h ago', '6 h ago']);
    assert.deepEqual(await ages(page, '#stakeRows'), ['6 h ago']);
    assert.deepEqual(await ages(page, '#rewardRows'), ['8 h ago', '5 h ago']);
    const seen = await ages(page, '#relays');
    assert.equal(seen.length, 2);
    for (const age of seen) assert.match(age, /^in \d+ d$/);
    assert.deepEqual(await page.$$eval('#receipts time.ago', (els) => els.map((el) => el.dateTime)),
      receipts.map((r) => new Date(r.endedAtUnix * 1000).toISOString()));
    assert.deepEqual(scriptErrors, []);
  });

  test('an epoch row opens to its allocations and receipt root, and stays open across refreshes', async () => {
    // Two relays staked on chain (the stand-in's wallet), with receipts in a
    // past window that closed two hours ago, beyond the control plane's
    // default grace for late receipts.
    const now = Math.floor(Date.now() / 1000);
    const [min, h] = [60, 3600];
    const relays = [
      { id: 'relay-c', tx: 'stake-tx-c', receipts: [[now - 3 * h, 1024 ** 3], [now - 2 * h - 50 * min, 512 * 1024 ** 2]] },
      { id: 'relay-d', tx: 'stake-tx-d', receipts: [[now - 2 * h - 10 * min, 2 * 1024 ** 2]] },
    ];
    for (const r of relays) {
      const identity = api.newIdentity();
      await api.registerRelay(control.url, identity, { id: r.id, name: r.id, publicUrl: 'tcp://127.0.0.1:7003' });
      const stake = await api.declareStake(control.url, identity, {
        relayId: r.id, solanaWallet: SOLANA_STANDIN_WALLET, tokenMint: MINT, amountRaw: '250000000',
        stakeTxSignature: r.tx, timestamp: now - 2 * min,
      });
      assert.equal(stake.status, 'verified', r.id);
      for (const [i, [ended, bytes]] of r.receipts.entries()) {
        await api.postReceipt(control.url, identity, {
          sessionId: `${r.id}-session-${i}`, relayId: r.id, clientPubKey: CLIENT_KEY, target: 'example.org:443',
          startedAtUnix: ended - 60, endedAtUnix: ended, bytesIn: bytes, bytesOut: 0,
        });
      }
    }
    const epoch = await api.createEpoch(control.url, {
      epochId: 'epoch-2', startedAtUnix: now - 4 * h, endedAtUnix: now - 2 * h, tokenMint: MINT,
      rewardPerGiBRaw: '1000', minimumStakeRaw: '1',
    });
    assert.deepEqual(epoch.allocations.map((a) => [a.relayId, a.receiptCount]), [['relay-c', 2], ['relay-d', 1]]);
    assert.equal(epoch.receiptCount, 3);
    assert.match(epoch.receiptsRoot, /^[0-9a-f]{64}$/);

    // The page's clock joins the real one for the times just made.
    await page.clock.setSystemTime(now * 1000);
    await redrawn(page, () => page.clock.runFor(5000));
    const closed = await epochView(page, 'epoch-2');
    assert.deepEqual(closed, {
      expanded: 'false', name: 'Allocations of epoch epoch-2', focused: false,
      follows: null, facts: null, allocations: null, headings: null,
    });
    const rows = await tableText(page, 'rewardRows');
    const epochRow = rows.find((cells) => cells[0] === 'epoch-2');
    assert.deepEqual(epochRow.slice(2), [epoch.totalRewardRaw, '2', MINT]);
    const stamps = await page.$$eval('#rewardRows > tr', (trs) => trs
      .filter((tr) => tr.querySelector('.disclosure')?.dataset.epoch === 'epoch-2')
      .map((tr) => [...tr.cells[1].querySelectorAll('.ago')].map((el) => el.textContent)));
    assert.deepEqual(stamps, [['4 h ago', '2 h ago']]);
    // Per relay (column 2 of receipts, column 1 of declarations), the relative times of its rows.
    const agesByRelay = (id, column) => page.$$eval(`#${id} > tr`, (trs, at) => trs
      .map((tr) => [tr.cells[at].innerText.split('\n')[0], [...tr.querySelectorAll('.ago')].map((el) => el.textContent)])
      .filter(([relay]) => relay === 'relay-c' || relay === 'relay-d').sort(), column);
    assert.deepEqual(await agesByRelay('receipts', 1),
      [['relay-c', ['2 h ago']], ['relay-c', ['3 h ago']], ['relay-d', ['2 h ago']]]);
    assert.deepEqual(await agesByRelay('stakeRows', 0), [['relay-c', ['2 min ago']], ['relay-d', ['2 min ago']]]);

    const opened = {
      expanded: 'true', name: 'Allocations of epoch epoch-2', follows: true,
      facts: ['Receipts counted', '3', 'Receipts root', epoch.receiptsRoot],
      headings: ['Relay', 'Receipts', 'Bytes', 'Stake Raw', 'Reward Raw', 'Wallet'],
      allocations: epoch.allocations.map((a) => [a.relayId, String(a.receiptCount),
        { 'relay-c': '1.5 GB', 'relay-d': '2.0 MB' }[a.relayId], a.stakeAmountRaw, a.rewardRaw, a.solanaWallet]),
    };
    const button = () => page.locator('#rewardRows .disclosure[data-epoch="epoch-2"]');
    await button().click();
    assert.deepEqual(await epochView(page, 'epoch-2'), { ...opened, focused: true });

    // A refresh redraws the table: the row stays open and its button keeps the focus.
    await redrawn(page, () => page.clock.runFor(5000));
    assert.deepEqual(await epochView(page, 'epoch-2'), { ...opened, focused: true });

    // The keyboard closes and opens it again.
    await page.keyboard.press('Enter');
    assert.deepEqual(await epochView(page, 'epoch-2'), { ...closed, focused: true });
    await page.keyboard.press('Space');
    assert.deepEqual(await epochView(page, 'epoch-2'), { ...opened, focused: true });
    // Other epochs stay closed.
    assert.equal((await epochView(page, 'epoch-1')).expanded, 'false');
    assert.deepEqual(scriptErrors, []);
  });

  test('an epoch stored before epochs committed to receipts shows a dash for them', async () => {
    // Such an epoch has no receipt count or root, on the epoch or its allocations.
    const legacy = {
      epochId: 'epoch-0', startedAtUnix: 1700000000, endedAtUnix: 1700003600, tokenMint: MINT,
      rewardPerGiBRaw: '1000', minimumStakeRaw: '0', totalRewardRaw: '7',
      allocations: [{ relayId: '<i>old</i>', solanaWallet: WALLET, billableBytes: 1024, stakeAmountRaw: '5', rewardRaw: '7' }],
    };
    await page.route('**/api/rewards/epochs*', async (route) => {
      const answer = await route.fetch();
      route.fulfill({ response: answer, json: [...(await answer.json()), legacy] });
    });
    await redrawn(page, () => page.click('#refresh'));
    await page.locator('#rewardRows .disclosure[data-epoch="epoch-0"]').click();
    const view = await epochView(page, 'epoch-0');
    assert.deepEqual(view.facts, ['Receipts counted', '\u2014', 'Receipts root', '\u2014']);
    assert.deepEqual(view.allocations, [['<i>old</i>', '\u2014', '1.0 KB', '5', '7', WALLET]]);
    assert.equal(await page.$$eval('#rewardRows i', (els) => els.length), 0, 'no element made from data');
    // Opening one epoch leaves another open.
    assert.equal((await epochView(page, 'epoch-2')).expanded, 'true');

    await page.unrouteAll();
    await redrawn(page, () => page.click('#refresh'));
    assert.equal(await epochView(page, 'epoch-0'), null);
    assert.deepEqual(scriptErrors, []);
  });

  test('wide and narrow layouts, with screenshots', async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const layout = () => page.evaluate(() => ({
      tiles: [...document.querySelectorAll('.stats > *')].map((el) => el.getBoundingClientRect().x),
      button: document.getElementById('refresh').getBoundingClientRect().y,
      title: document.querySelector('h1').getBoundingClientRect().bottom,
      pageScrolls: document.documentElement.scrollWidth > window.innerWidth,
      tableScrolls: [...document.querySelectorAll('.table-frame > table')]
        .map((t) => t.parentElement.scrollWidth > t.parentElement.clientWidth),
    }));

    await page.setViewportSize({ width: 1280, height: 900 });
    const wide = await layout();
    assert.equal(new Set(wide.tiles).size, 4, 'four tiles side by side');
    assert.ok(wide.button < wide.title, 'button beside the title');
    assert.equal(wide.pageScrolls, false);
    await page.screenshot({ path: path.join(ARTIFACTS, 'explorer-1280.png'), fullPage: true });

    await page.setViewportSize({ width: 375, height: 812 });
    const narrow = await layout();
    assert.equal(new Set(narrow.tiles).size, 1, 'tiles stacked in one column');
    assert.ok(narrow.button >= narrow.title, 'button below the title');
    assert.equal(narrow.pageScrolls, false, 'the page itself does not scroll sideways');
    assert.ok(narrow.tableScrolls.every(Boolean), 'tables scroll sideways');
    await page.screenshot({ path: path.join(ARTIFACTS, 'explorer-375.png'), fullPage: true });
  });

  test('a failed load logs the error and keeps the page; Refresh recovers', async () => {
    const cases = [
      {
        name: 'first failing answer in the fixed order',
        routes: {
          '/api/accounting/receipts': { status: 500, body: 'receipts down\n' },
          '/api/rewards/epochs': { status: 503, body: 'epochs down\n' },
        },
        logged: /receipts down/,
      },
      { name: 'network error', routes: { '/api/relays': 'abort' }, logged: /Failed to fetch/ },
      {
        name: 'unparsable body',
        routes: { '/api/staking/declarations': { status: 200, contentType: 'application/json', body: 'not json' } },
        logged: /JSON/,
      },
    ];
    let relayCount = Number(await page.textContent('#nodes'));
    for (const c of cases) {
      const before = await snapshot(page);
      // A load that got through would now show one more relay.
      relayCount += 1;
      await api.registerRelay(control.url, api.newIdentity(), { id: `relay-x${relayCount}`, name: 'late', publicUrl: 'tcp://x' });
      for (const [route, answer] of Object.entries(c.routes)) {
        await page.route(`**${route}*`, (r) => (answer === 'abort' ? r.abort() : r.fulfill(answer)));
      }
      const logged = page.waitForEvent('console', { predicate: fromScript, timeout: WAIT_MS });
      await page.click('#refresh');
      assert.match((await logged).text(), c.logged, c.name);
      assert.deepEqual(await snapshot(page), before, `${c.name}: page unchanged`);
      await page.unrouteAll();
    }
    await page.click('#refresh');
    await waitForText(page, '#nodes', String(relayCount));
    assert.deepEqual(pageErrors, []);
  });
});
