// Drives the dashboard page in Debian's headless Chromium and prints what it saw as one JSON object:
// console errors, timings, the header, the metric and statistics texts, chart pixels and last drawn
// values, the monthly table, the paged trade table, one opened trade.
//
//   node test/browser.mjs --url http://127.0.0.1:8000/ --screenshot ../build/dashboard.png --trade 3
//
// --statistics opens the trade statistics panel when the page has not loaded them by itself.
//
// Exit status 0 whenever the page could be driven (the caller judges the findings), 2 when the
// browser could not start, 1 on any other failure.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import { chromium } from 'playwright-core';

const { values: options } = parseArgs({
  options: {
    url: { type: 'string' },
    screenshot: { type: 'string' },
    trade: { type: 'string', default: '1' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    timeout: { type: 'string', default: '60000' },
    zoom: { type: 'boolean', default: false },
    statistics: { type: 'boolean', default: false },
  },
});
const timeout = Number(options.timeout);

// The flags a closed network needs: no background fetches, no updates, no sign-in, no QUIC.
const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Counts strongly coloured pixels on a chart's canvases: the curve lines and fills are saturated,
// the background, grid and labels are white or grey, so an empty chart counts (nearly) nothing.
function colouredPixels(selector) {
  let count = 0;
  for (const canvas of document.querySelectorAll(`${selector} canvas`)) {
    if (!canvas.width || !canvas.height) continue;
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] < 40) continue;
      const high = Math.max(data[i], data[i + 1], data[i + 2]);
      const low = Math.min(data[i], data[i + 1], data[i + 2]);
      if (high - low > 60) count++;
    }
  }
  return count;
}

async function tradeRows(page) {
  return page.$$eval('#trade-rows tr[data-trade-id]', (rows) =>
    rows.map((row) => ({ id: Number(row.dataset.tradeId), side: row.children[1].textContent })),
  );
}

async function waitForTable(page, previousFirst) {
  await page.waitForFunction(
    (previous) => {
      const trades = document.getElementById('trades');
      const first = document.querySelector('#trade-rows tr');
      return trades.dataset.state === 'ready' && first && first.dataset.tradeId !== previous;
    },
    previousFirst,
    { timeout },
  );
}

async function readStatistics(page) {
  return page.evaluate(() => {
    const panel = document.getElementById('trade-stats');
    if (!panel) return { state: 'missing' };
    return {
      state: panel.dataset.state,
      open: panel.open,
      note: document.getElementById('trade-stats-note').textContent,
      values: Object.fromEntries(
        [...panel.querySelectorAll('tr[data-metric]')].map((row) => [row.dataset.metric, row.cells[1].textContent]),
      ),
    };
  });
}

async function drive(page) {
  const findings = { consoleErrors: [], pageErrors: [], failedRequests: [], apiResponses: [] };
  const onConsole = (message) => {
    if (message.type() === 'error') findings.consoleErrors.push(message.text());
  };
  page.on('console', onConsole);
  page.on('worker', (worker) => worker.on('console', onConsole));
  page.on('pageerror', (error) => findings.pageErrors.push(String(error)));
  page.on('requestfailed', (request) => findings.failedRequests.push(`${request.url()}: ${request.failure()?.errorText}`));
  page.on('response', (response) => {
    if (response.url().includes('/api/')) findings.apiResponses.push({ url: response.url(), status: response.status() });
  });

  const started = Date.now();
  await page.goto(options.url, { waitUntil: 'domcontentloaded', timeout });
  await page.waitForFunction(() => document.body.dataset.state !== 'loading', null, { timeout });
  findings.loadWallMs = Date.now() - started;
  findings.state = await page.evaluate(() => document.body.dataset.state);
  findings.pageErrorsShown = await page.evaluate(() => window.zenthoviz.errors);
  findings.timings = await page.evaluate(() => window.zenthoviz.timings);
  findings.curves = await page.evaluate(() =>
    Object.fromEntries(Object.entries(window.zenthoviz.curves).map(([name, curve]) => [name, curve.timing])),
  );

  findings.metrics = await page.$$eval('#headline [data-metric]', (cards) =>
    Object.fromEntries(cards.map((card) => [card.dataset.metric, card.querySelector('.card-value').textContent])),
  );
  findings.metricTable = await page.$$eval('#metric-table tr[data-metric]', (rows) =>
    Object.fromEntries(rows.map((row) => [row.dataset.metric, row.cells[1].textContent])),
  );
  findings.header = await page.evaluate(() =>
    Object.fromEntries(
      ['period', 'capital', 'zone'].map((id) => [id, document.getElementById(id)?.textContent ?? null]),
    ),
  );
  findings.statistics = await readStatistics(page);
  await page.evaluate(`window.colouredPixels = ${colouredPixels.toString()}`);
  findings.charts = {};
  for (const id of ['equity-chart', 'drawdown-chart']) {
    findings.charts[id] = await page.evaluate((id) => {
      const element = document.getElementById(id);
      const note = element.parentElement.querySelector('.note');
      const { chart } = window.zenthoviz.curves[id.replace('-chart', '')] ?? {};
      // The value the price axis labels as last (the last drawn point in view), and the curve's own.
      const label = chart?.series.lastValueData(false);
      return {
        state: element.dataset.state,
        points: Number(element.dataset.points),
        shown: Number(element.dataset.shown),
        pixels: window.colouredPixels(`#${id}`),
        note: note && !note.hidden ? note.textContent : null,
        lastDrawn: label && !label.noData ? label.price : null,
        lastReceived: chart && chart.length ? chart.value[chart.length - 1] : null,
      };
    }, id);
  }
  findings.monthlyText = await page.textContent('#monthly');
  findings.monthly = await page.$$eval('#monthly td[data-month]', (cells) =>
    cells.map((cell) => ({ year: Number(cell.parentElement.dataset.year), month: Number(cell.dataset.month), text: cell.textContent })),
  );
  findings.yearTotals = await page.$$eval('#monthly td.year-total', (cells) =>
    Object.fromEntries(cells.map((cell) => [cell.parentElement.dataset.year, cell.textContent])),
  );

  if (options.statistics && findings.statistics.state === undefined) {
    findings.statisticsNoteBeforeOpening = findings.statistics.note;
    await page.click('#trade-stats summary');
    await page.waitForFunction(
      () => ['ready', 'failed'].includes(document.getElementById('trade-stats').dataset.state),
      null,
      { timeout },
    );
    findings.statistics = await readStatistics(page);
    findings.timings = await page.evaluate(() => window.zenthoviz.timings);
  }

  if (options.zoom) {
    // Zoom into the equity chart: the shown points are rebuilt for the narrower window.
    await page.locator('#equity-chart').scrollIntoViewIfNeeded();
    const box = await page.locator('#equity-chart').boundingBox();
    const before = await page.getAttribute('#equity-chart', 'data-shown');
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 8; i++) {
      await page.mouse.wheel(0, -300);
      await page.waitForTimeout(40);
    }
    await page.waitForTimeout(600);
    findings.zoom = await page.evaluate((before) => {
      const range = (name) => window.zenthoviz.curves[name].chart.chart.timeScale().getVisibleRange();
      return {
        before: Number(before),
        after: Number(document.getElementById('equity-chart').dataset.shown),
        equityRange: range('equity'),
        drawdownRange: range('drawdown'),
      };
    }, before);
  }

  // Paging: the next page, then the short side only, then back to all trades.
  const table = { pages: [] };
  let rows = await tradeRows(page);
  table.pages.push({ label: await page.textContent('#trade-page'), rows });
  if (!(await page.isDisabled('#trade-next'))) {
    await page.click('#trade-next');
    await waitForTable(page, String(rows[0]?.id));
    rows = await tradeRows(page);
    table.pages.push({ label: await page.textContent('#trade-page'), rows });
  }
  await page.selectOption('#trade-side', 'short');
  await waitForTable(page, String(rows[0]?.id));
  rows = await tradeRows(page);
  table.short = { label: await page.textContent('#trade-page'), rows };
  await page.selectOption('#trade-side', '');
  await waitForTable(page, String(rows[0]?.id));
  findings.table = table;

  // One trade: typed into the look-up box, so any trade can be opened, not only one on the page.
  const tradeId = options.trade;
  await page.fill('#trade-find input', tradeId);
  await page.click('#trade-find button');
  await page.waitForFunction(
    (id) => {
      const detail = document.getElementById('trade-detail');
      return detail.dataset.state === 'ready' && detail.dataset.tradeId === id;
    },
    tradeId,
    { timeout },
  );
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  findings.trade = await page.evaluate(() => {
    const detail = document.getElementById('trade-detail');
    const chart = document.getElementById('intrabar-chart');
    const facts = {};
    for (const dt of detail.querySelectorAll('dt')) facts[dt.textContent] = dt.nextElementSibling.textContent;
    return {
      title: detail.querySelector('h3')?.textContent ?? '',
      facts,
      text: detail.textContent,
      intrabarPoints: chart ? Number(chart.dataset.points) : null,
      intrabarPixels: chart ? window.colouredPixels('#intrabar-chart') : 0,
      bars: Object.fromEntries(
        [...detail.querySelectorAll('#trade-bars tr')].map((row) => [
          row.cells[0].textContent,
          [...row.cells].slice(1).map((cell) => cell.textContent),
        ]),
      ),
      // Every cell of the bar table within the detail pane, none cut off.
      barsFit: [...detail.querySelectorAll('#trade-bars td, #trade-bars th')].every(
        (cell) => cell.getBoundingClientRect().right <= detail.getBoundingClientRect().right + 0.5,
      ),
    };
  });

  if (options.screenshot) {
    await page.screenshot({ path: options.screenshot, fullPage: true });
    findings.screenshot = options.screenshot;
  }
  return findings;
}

async function run() {
  const profile = mkdtempSync(join(tmpdir(), 'zenthoviz-chromium-'));
  let context;
  try {
    try {
      context = await chromium.launchPersistentContext(profile, {
        executablePath: options.chromium,
        headless: true,
        args: CHROMIUM_FLAGS,
        viewport: { width: 1400, height: 900 },
        timeout: 30000,
      });
    } catch (error) {
      process.stdout.write(`${JSON.stringify({ browserFailed: String(error.message || error) })}\n`);
      return 2;
    }
    const page = context.pages()[0] ?? (await context.newPage());
    const findings = await drive(page);
    process.stdout.write(`${JSON.stringify(findings)}\n`);
    return 0;
  } finally {
    if (context) await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  }
}

run().then(
  (code) => process.exit(code),
  (error) => {
    process.stderr.write(`${error.stack || error}\n`);
    process.exit(1);
  },
);
