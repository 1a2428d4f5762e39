// Monthly returns as a year x month heat table. The year column is measured on the equity curve:
// a month runs from its own first point to its last, so compounding the months would leave out
// the moves between them.
import { DASH, MONTHS, formatNumber, formatTime } from './format.js';
import { lowerBound } from './series.js';

/**
 * Groups the records by year and month. A month listed twice (a curve whose bars go back in time
 * can close a month twice) compounds its parts; a null return (NaN on the server) stays unknown.
 * Every year of the curve ({time, equity, length} or null) has a row, with its year return.
 */
export function monthlyGrid(records, curve) {
  const years = new Map();
  for (const record of records) {
    const { year, month } = record;
    if (!Number.isInteger(year) || !Number.isInteger(month) || month < 1 || month > 12) continue;
    if (!years.has(year)) years.set(year, new Array(12).fill(null));
    const cells = years.get(year);
    const r = typeof record.return_pct === 'number' ? record.return_pct : NaN;
    const trades = Number.isInteger(record.trades_count) ? record.trades_count : 0;
    const cell = cells[month - 1];
    cells[month - 1] = cell
      ? { value: ((1 + cell.value / 100) * (1 + r / 100) - 1) * 100, trades: cell.trades + trades }
      : { value: r, trades };
  }
  const totals = curve ? yearReturns(curve.time, curve.equity, curve.length) : new Map();
  for (const year of totals.keys()) if (!years.has(year)) years.set(year, new Array(12).fill(null));
  return [...years.entries()]
    .sort((a, b) => a[0] - b[0])
    .map(([year, cells]) => ({ year, cells, total: totals.get(year) ?? { value: NaN } }));
}

/**
 * Each calendar year (UTC) of an equity curve with ascending times: its return in percent, its
 * last equity over the last equity of the year before (the first point's for the first year), and
 * the indices of those two points. Keyed by year, in time order.
 */
export function yearReturns(time, equity, length) {
  const years = new Map();
  let from = 0;
  for (let i = 0; i < length; ) {
    const year = new Date(time[i] * 1000).getUTCFullYear();
    const next = lowerBound(time, Date.UTC(year + 1, 0, 1) / 1000, i, length);
    if (!(next > i)) break;
    const to = next - 1;
    years.set(year, { value: equity[from] > 0 ? (equity[to] / equity[from] - 1) * 100 : NaN, from, to });
    from = to;
    i = next;
  }
  return years;
}

function heat(value, scale) {
  if (!Number.isFinite(value) || scale === 0) return '';
  const alpha = Math.min(1, Math.abs(value) / scale) * 0.75 + 0.08;
  return value >= 0 ? `rgba(22, 163, 74, ${alpha.toFixed(3)})` : `rgba(220, 38, 38, ${alpha.toFixed(3)})`;
}

function fillCell(td, value, scale) {
  td.className = 'num heat';
  if (!Number.isFinite(value)) {
    td.textContent = DASH;
    return;
  }
  td.textContent = formatNumber(value, 2);
  td.style.backgroundColor = heat(value, scale);
  if (Math.abs(value) / scale > 0.55) td.classList.add('strong');
}

/** The table of the month records; `curve` ({time, equity, length} or null) gives the year column. */
export function renderMonthly(container, records, curve) {
  const grid = monthlyGrid(records, curve);
  const empty = document.createElement('p');
  empty.className = 'empty';
  empty.textContent = 'No complete month in this backtest.';
  if (grid.length === 0) {
    container.replaceChildren(empty);
    return;
  }
  let scale = 0;
  for (const { cells } of grid) {
    for (const cell of cells) if (cell && Number.isFinite(cell.value)) scale = Math.max(scale, Math.abs(cell.value));
  }
  const table = document.createElement('table');
  table.className = 'monthly';
  const head = table.createTHead().insertRow();
  for (const title of ['Year', ...MONTHS, 'Year %']) {
    const th = document.createElement('th');
    th.textContent = title;
    head.append(th);
  }
  const body = table.createTBody();
  for (const { year, cells, total } of grid) {
    const row = body.insertRow();
    row.dataset.year = String(year);
    const label = document.createElement('th');
    label.textContent = String(year);
    row.append(label);
    cells.forEach((cell, index) => {
      const td = row.insertCell();
      if (!cell) {
        td.className = 'num heat none';
        return;
      }
      td.dataset.month = String(index + 1);
      td.title = `${MONTHS[index]} ${year}: ${cell.trades} trade${cell.trades === 1 ? '' : 's'} closed`;
      fillCell(td, cell.value, scale);
    });
    const td = row.insertCell();
    fillCell(td, total.value, Math.max(scale, Math.abs(total.value) || 0));
    td.classList.add('year-total');
    if (total.to !== undefined) {
      td.title = `${year}: equity ${formatNumber(curve.equity[total.to], 2)} at ${formatTime(curve.time[total.to])} ` +
        `over ${formatNumber(curve.equity[total.from], 2)} at ${formatTime(curve.time[total.from])}`;
    }
  }
  container.replaceChildren(...(records.length ? [] : [empty]), table);
}
