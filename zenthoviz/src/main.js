// The dashboard page: metrics first (small answers), the two curves from workers in parallel,
// monthly returns and the first page of trades. Timings land in window.zenthoviz for the tests.
import './style.css';

import { getData, tradesPath } from './api.js';
import { CurveChart } from './charts.js';
import { formatNumber, formatPercent, formatTime } from './format.js';
import { renderHeadline, renderMetricTable } from './metrics.js';
import { renderMonthly } from './monthly.js';
import { TradeTable } from './trades.js';

const timings = {};
const state = { errors: [], timings, curves: {} };
window.zenthoviz = state;

function mark(name) {
  timings[name] = performance.now();
}

function showError(error) {
  const message = error && error.message ? error.message : String(error);
  state.errors.push(message);
  const banner = document.getElementById('error');
  const line = document.createElement('div');
  line.textContent = message;
  banner.append(line);
  banner.hidden = false;
  console.error(`zenthoviz: ${message}`);
}

function afterPaint() {
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
}

// Two curves load side by side, each with parsers of its own. Parsing keeps up with the body's
// arrival with one parser per curve already (delivery, not parsing, bounds the load time); a second
// keeps it so on slower cores.
const PARSERS_PER_CURVE = Math.max(1, Math.min(2, Math.floor(((navigator.hardwareConcurrency || 4) - 2) / 2)));

/** Fetches a curve route in a worker; resolves to its columns and the transfer figures. */
function fetchCurve(path, timeKey, valueKeys) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('./curve-worker.js', import.meta.url), { type: 'module' });
    worker.onmessage = ({ data }) => {
      worker.terminate();
      if (data.ok) resolve(data);
      else reject(new Error(data.error));
    };
    worker.onerror = (event) => {
      worker.terminate();
      reject(new Error(`${path}: ${event.message || 'the worker failed'}`));
    };
    worker.postMessage({ path, timeKey, valueKeys, parsers: PARSERS_PER_CURVE, pageOrigin: performance.timeOrigin });
  });
}

async function loadMetrics() {
  const [metrics, all, long, short] = await Promise.all([
    getData('/api/performance-metrics'),
    getData(tradesPath({ limit: 0 })),
    getData(tradesPath({ side: 'long', limit: 0 })),
    getData(tradesPath({ side: 'short', limit: 0 })),
  ]);
  renderHeadline(document.getElementById('headline'), metrics, {
    total: all.pagination.total,
    long: long.pagination.total,
    short: short.pagination.total,
  });
  renderMetricTable(document.getElementById('metric-table'), metrics);
  await afterPaint();
  mark('metricsShown');
}

function noteDropped(element, dropped) {
  if (dropped > 0) {
    element.textContent = `${formatNumber(dropped, 0)} points with a repeated or earlier timestamp are not drawn.`;
    element.hidden = false;
  }
}

async function loadCurve({ path, valueKeys, chartId, legendId, noteId, kind, describe, name }) {
  // The request goes out first: the chart is built while the answer travels.
  const fetched = fetchCurve(path, 'timestamp', valueKeys);
  const container = document.getElementById(chartId);
  const chart = new CurveChart(container, {
    kind,
    legend: document.getElementById(legendId),
    describe: (i) => describe(chart, i),
    onSettled: (from, to) => state.curves[name === 'equity' ? 'drawdown' : 'equity']?.chart.showRange(from, to),
  });
  const { columns, timing } = await fetched;
  timing.arrivedAt = performance.now();
  chart.extra = columns.values;
  await chart.setColumns(columns.time, columns.values[0], columns.length);
  if (columns.length === 0) {
    container.dataset.state = 'empty';
    document.getElementById(noteId).textContent = 'The curve has no points.';
    document.getElementById(noteId).hidden = false;
  }
  noteDropped(document.getElementById(noteId), columns.dropped);
  mark(`${name}Drawn`);
  state.curves[name] = { chart, timing };
}

const equityCurve = {
  name: 'equity',
  path: '/api/equity-curve',
  valueKeys: ['equity', 'cumulative_returns'],
  chartId: 'equity-chart',
  legendId: 'equity-legend',
  noteId: 'equity-note',
  kind: 'equity',
  describe: (chart, i) =>
    `${formatTime(chart.time[i])}   equity ${formatNumber(chart.extra[0][i], 2)}   ` +
    `since start ${formatPercent(chart.extra[1][i])}`,
};

const drawdownCurve = {
  name: 'drawdown',
  path: '/api/drawdown-curve',
  valueKeys: ['drawdown_pct', 'drawdown', 'peak_equity'],
  chartId: 'drawdown-chart',
  legendId: 'drawdown-legend',
  noteId: 'drawdown-note',
  kind: 'drawdown',
  describe: (chart, i) =>
    `${formatTime(chart.time[i])}   drawdown ${formatPercent(chart.extra[0][i])} ` +
    `(${formatNumber(chart.extra[1][i], 2)})   peak ${formatNumber(chart.extra[2][i], 2)}`,
};

async function main() {
  mark('start');
  const trades = new TradeTable(document.getElementById('trades'), { onError: showError });
  const work = [
    loadMetrics(),
    loadCurve(equityCurve),
    loadCurve(drawdownCurve),
    getData('/api/monthly-returns').then((records) => renderMonthly(document.getElementById('monthly'), records)),
    trades.load(0),
  ].map((promise) => promise.catch(showError));
  await Promise.all(work.slice(1, 3));
  mark('chartsDrawn');
  await Promise.all(work);
  mark('ready');
  const paint = performance.getEntriesByName('first-contentful-paint')[0];
  if (paint) timings.firstContentfulPaint = paint.startTime;
  document.body.dataset.state = state.errors.length ? 'failed' : 'ready';
}

main();
