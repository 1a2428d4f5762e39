// The dashboard page: metrics first (small answers), the two curves from workers in parallel,
// monthly returns and the first page of trades; the trade statistics after the charts. Timings
// land in window.zenthoviz for the tests.
import './style.css';

import { getData, getLastObject, tradesPath } from './api.js';
import { CurveChart } from './charts.js';
import { formatInteger, formatNumber, formatPercent, formatTime } from './format.js';
import { STATISTIC_GROUPS, renderHeadline, renderMetricTable } from './metrics.js';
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

/** What the chart of a curve's columns leaves out, and why, as sentences. */
function curveNotes({ time, values: [value], length, dropped }, { title, undefinedWhy }) {
  const notes = [];
  if (dropped > 0) notes.push(`${formatInteger(dropped)} points with a repeated or earlier timestamp are not drawn.`);
  const first = value.subarray(0, length).findIndex(Number.isNaN);
  if (first >= 0) {
    let count = 0;
    for (let i = first; i < length; i++) if (Number.isNaN(value[i])) count++;
    const share = `${formatInteger(count)} of ${formatInteger(length)} points`;
    const where = Number.isNaN(value[length - 1])
      ? `from ${formatTime(time[first])} to the end, ${share}`
      : `at ${share}, the first at ${formatTime(time[first])}`;
    notes.push(`${title} is undefined (NaN) ${where}: ${undefinedWhy}`);
  }
  return notes.join(' ');
}

async function loadCurve(curve) {
  const { path, valueKeys, chartId, legendId, noteId, kind, describe, name } = curve;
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
  if (columns.length === 0) container.dataset.state = 'empty';
  const note = document.getElementById(noteId);
  note.textContent = columns.length === 0 ? 'The curve has no points.' : curveNotes(columns, curve);
  note.hidden = note.textContent === '';
  mark(`${name}Drawn`);
  state.curves[name] = { chart, timing };
  return columns;
}

const equityCurve = {
  name: 'equity',
  path: '/api/equity-curve',
  valueKeys: ['equity', 'cumulative_returns'],
  chartId: 'equity-chart',
  legendId: 'equity-legend',
  noteId: 'equity-note',
  kind: 'equity',
  title: 'Equity',
  undefinedWhy: 'the bar data holds NaN prices there, and a position valued at a NaN price has no equity.',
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
  title: 'Drawdown',
  undefinedWhy: 'it is measured on the equity, which is undefined there.',
  describe: (chart, i) =>
    `${formatTime(chart.time[i])}   drawdown ${formatPercent(chart.extra[0][i])} ` +
    `(${formatNumber(chart.extra[1][i], 2)})   peak ${formatNumber(chart.extra[2][i], 2)}`,
};

/** The header's period of the data and starting capital, from the equity curve's columns. */
function showPeriod({ time, values: [equity, sinceStart], length }) {
  if (length === 0) return;
  document.getElementById('period').textContent = `${formatTime(time[0])} – ${formatTime(time[length - 1])}`;
  // Each point's change since the start is measured against the starting capital.
  let capital = NaN;
  for (let i = 0; i < length && !Number.isFinite(capital); i++) capital = equity[i] / (1 + sinceStart[i] / 100);
  document.getElementById('capital').textContent = `starting capital ${formatNumber(capital, 2)}`;
}

// The trade statistics reach the page only inside /api/dashboard-data, the whole result: hundreds
// of MB for a long curve. They load after the charts when the curve is at most this long, else when
// their panel is opened.
const STATISTICS_AUTO_POINTS = 200_000;

function statisticsPanel() {
  const panel = document.getElementById('trade-stats');
  const note = document.getElementById('trade-stats-note');
  let loading = null;
  // Resolves once they are shown or their failure is reported; a failed load is tried again when
  // the panel is opened again.
  const load = () => {
    loading ??= (async () => {
      panel.dataset.state = 'loading';
      note.textContent = 'loading…';
      mark('statisticsRequested');
      const statistics = await getLastObject('/api/dashboard-data', 'trade_statistics');
      renderMetricTable(document.getElementById('stat-table'), statistics, STATISTIC_GROUPS);
      note.textContent = '';
      panel.dataset.state = 'ready';
      mark('statisticsShown');
    })().catch((error) => {
      loading = null;
      note.textContent = 'not loaded';
      panel.dataset.state = 'failed';
      showError(error);
    });
    return loading;
  };
  panel.addEventListener('toggle', () => {
    if (panel.open) load();
  });
  return {
    /** Loads them now for a short curve; otherwise says what opening the panel costs. */
    afterCharts(points) {
      if (points > STATISTICS_AUTO_POINTS) {
        note.textContent = `open to read them from the whole result (${formatInteger(points)} bars)`;
        return Promise.resolve();
      }
      panel.open = true;
      return load();
    },
  };
}

async function main() {
  mark('start');
  const trades = new TradeTable(document.getElementById('trades'), { onError: showError });
  const statistics = statisticsPanel();
  const equity = loadCurve(equityCurve);
  const monthly = Promise.all([getData('/api/monthly-returns'), equity.catch(() => null)]).then(([records, columns]) =>
    renderMonthly(
      document.getElementById('monthly'),
      records,
      columns && { time: columns.time, equity: columns.values[0], length: columns.length },
    ),
  );
  const work = [loadMetrics(), equity.then(showPeriod), loadCurve(drawdownCurve), monthly, trades.load(0)].map(
    (promise) => promise.catch(showError),
  );
  await Promise.all(work.slice(1, 3));
  mark('chartsDrawn');
  work.push(statistics.afterCharts(state.curves.equity?.chart.length ?? 0));
  await Promise.all(work);
  mark('ready');
  const paint = performance.getEntriesByName('first-contentful-paint')[0];
  if (paint) timings.firstContentfulPaint = paint.startTime;
  document.body.dataset.state = state.errors.length ? 'failed' : 'ready';
}

main();
