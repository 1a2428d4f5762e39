// Monthly returns as a year x month heat table; the year column compounds the months shown.
import { DASH, formatNumber } from './format.js';

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/**
 * Groups the records by year and month. A month listed twice (a curve whose bars go back in time
 * can close a month twice) compounds its parts; a null return (NaN on the server) stays unknown.
 */
export function monthlyGrid(records) {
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
  return [...years.entries()]
    .sort((a, b) => a[0] - b[0])
    .map(([year, cells]) => {
      let growth = 1;
      let known = false;
      for (const cell of cells) {
        if (cell && Number.isFinite(cell.value)) {
          growth *= 1 + cell.value / 100;
          known = true;
        }
      }
      return { year, cells, total: known ? (growth - 1) * 100 : NaN };
    });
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

export function renderMonthly(container, records) {
  const grid = monthlyGrid(records);
  if (grid.length === 0) {
    const empty = document.createElement('p');
    empty.className = 'empty';
    empty.textContent = 'No complete month in this backtest.';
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
    fillCell(td, total, Math.max(scale, Math.abs(total) || 0));
    td.classList.add('year-total');
  }
  container.replaceChildren(table);
}
