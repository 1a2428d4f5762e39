// The trade list, paged and filtered by the server (/api/trades?side=&limit=&offset=), and the
// detail of one trade (/api/trades/:trade_id) with its intrabar path and excursions.
import { getData, tradePath, tradesPath } from './api.js';
import { intrabarChart, intrabarKeys } from './charts.js';
import {
  formatDuration,
  formatInteger,
  formatNumber,
  formatPercent,
  formatPrice,
  formatTime,
  signClass,
} from './format.js';
import { minMaxIndices, toColumns } from './series.js';

const COLUMNS = [
  ['#', (t) => formatInteger(t.trade_id), 'num'],
  ['Side', (t) => t.side, 'side'],
  ['Entry time', (t) => formatTime(t.open_time), ''],
  ['Exit time', (t) => formatTime(t.close_time), ''],
  ['Entry', (t) => formatPrice(t.entry_price), 'num'],
  ['Exit', (t) => formatPrice(t.exit_price), 'num'],
  ['P&L', (t) => formatNumber(t.profit, 2), 'num', (t) => signClass(t.profit)],
  ['Return', (t) => formatPercent(t.returns), 'num', (t) => signClass(t.returns)],
  ['Exit reason', (t) => t.exit_reason, ''],
  ['Bars', (t) => formatInteger(t.duration_bars), 'num'],
];

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export class TradeTable {
  constructor(root, { onError }) {
    this.root = root;
    this.onError = onError;
    this.side = '';
    this.limit = 25;
    this.offset = 0;
    this.total = 0;
    this.selected = null;
    this.listRequest = null;
    this.detailRequest = null;
    this.detailChart = null;

    this.body = root.querySelector('#trade-rows');
    this.status = root.querySelector('#trade-page');
    this.detail = root.querySelector('#trade-detail');
    this.buttons = {
      first: root.querySelector('#trade-first'),
      prev: root.querySelector('#trade-prev'),
      next: root.querySelector('#trade-next'),
      last: root.querySelector('#trade-last'),
    };

    const head = root.querySelector('#trade-head');
    head.replaceChildren(...COLUMNS.map(([title, , className]) => element('th', className, title)));

    root.querySelector('#trade-side').addEventListener('change', (event) => {
      this.side = event.target.value;
      this.load(0);
    });
    root.querySelector('#trade-limit').addEventListener('change', (event) => {
      this.limit = Number(event.target.value);
      this.load(Math.floor(this.offset / this.limit) * this.limit);
    });
    this.buttons.first.addEventListener('click', () => this.load(0));
    this.buttons.prev.addEventListener('click', () => this.load(Math.max(0, this.offset - this.limit)));
    this.buttons.next.addEventListener('click', () => this.load(this.offset + this.limit));
    this.buttons.last.addEventListener('click', () =>
      this.load(Math.max(0, Math.floor((this.total - 1) / this.limit) * this.limit)),
    );
    root.querySelector('#trade-find').addEventListener('submit', (event) => {
      event.preventDefault();
      const text = event.target.elements.trade_id.value.trim();
      if (!/^-?\d+$/.test(text)) return;
      // Trade ids are 32-bit; the server would refuse anything wider with a 400.
      const id = Number(text);
      if (id >= -(2 ** 31) && id < 2 ** 31) this.open(id);
      else this.showDetail(text, null);
    });
    this.body.addEventListener('click', (event) => {
      const row = event.target.closest('tr[data-trade-id]');
      if (row) this.open(Number(row.dataset.tradeId));
    });
    this.body.addEventListener('keydown', (event) => {
      const row = event.target.closest('tr[data-trade-id]');
      if (row && (event.key === 'Enter' || event.key === ' ')) {
        event.preventDefault();
        this.open(Number(row.dataset.tradeId));
      }
    });
  }

  /** Loads the page starting at `offset` under the current side filter. */
  async load(offset) {
    if (this.listRequest) this.listRequest.abort();
    const request = new AbortController();
    this.listRequest = request;
    this.root.dataset.state = 'loading';
    try {
      const data = await getData(tradesPath({ side: this.side || undefined, limit: this.limit, offset }), {
        signal: request.signal,
      });
      if (request !== this.listRequest) return;
      this.offset = offset;
      this.total = data.pagination.total;
      this.render(data.trades, data.pagination);
      this.root.dataset.state = 'ready';
    } catch (error) {
      if (error.name !== 'AbortError') this.onError(error);
    }
  }

  render(trades, pagination) {
    const rows = trades.map((trade) => {
      const row = element('tr');
      row.dataset.tradeId = String(trade.trade_id);
      row.tabIndex = 0;
      if (trade.trade_id === this.selected) row.classList.add('selected');
      for (const [, text, className, tone] of COLUMNS) {
        const cell = element('td', className, text(trade));
        if (tone) {
          const sign = tone(trade);
          if (sign) cell.classList.add(sign);
        }
        row.append(cell);
      }
      return row;
    });
    if (rows.length === 0) {
      const row = element('tr');
      const cell = element('td', 'empty', this.side ? `No ${this.side} trades.` : 'No trades.');
      cell.colSpan = COLUMNS.length;
      row.append(cell);
      rows.push(row);
    }
    this.body.replaceChildren(...rows);
    const { total, offset, count } = pagination;
    this.status.textContent =
      count > 0
        ? `${formatInteger(offset + 1)}–${formatInteger(offset + count)} of ${formatInteger(total)}`
        : `0 of ${formatInteger(total)}`;
    const atStart = offset === 0;
    const atEnd = offset + this.limit >= total;
    this.buttons.first.disabled = atStart;
    this.buttons.prev.disabled = atStart;
    this.buttons.next.disabled = atEnd;
    this.buttons.last.disabled = atEnd;
  }

  /** Loads one trade with its intrabar path and shows it beside the table. */
  async open(tradeId) {
    if (this.detailRequest) this.detailRequest.abort();
    const request = new AbortController();
    this.detailRequest = request;
    this.selected = tradeId;
    for (const row of this.body.querySelectorAll('tr[data-trade-id]')) {
      row.classList.toggle('selected', Number(row.dataset.tradeId) === tradeId);
    }
    this.detail.dataset.state = 'loading';
    try {
      const data = await getData(tradePath(tradeId), { allowNotFound: true, signal: request.signal });
      if (request !== this.detailRequest) return;
      this.showDetail(tradeId, data ? data.trade : null);
      this.detail.dataset.state = 'ready';
    } catch (error) {
      if (error.name !== 'AbortError') this.onError(error);
    }
  }

  showDetail(tradeId, trade) {
    if (this.detailChart) {
      this.detailChart.remove();
      this.detailChart = null;
    }
    this.detail.hidden = false;
    this.detail.dataset.tradeId = String(tradeId);
    if (!trade) {
      this.detail.replaceChildren(element('p', 'empty', `There is no trade #${tradeId}.`));
      return;
    }
    const title = element('h3', '', `Trade #${trade.trade_id}`);
    const side = element('span', `badge ${trade.side === 'long' ? 'up' : 'down'}`, trade.side);
    const reason = element('span', 'badge', trade.exit_reason);
    title.append(' ', side, ' ', reason);

    const held = typeof trade.close_time === 'number' ? trade.close_time - trade.open_time : NaN;
    const facts = factList([
      ['Entry', `${formatPrice(trade.entry_price)} at ${formatTime(trade.open_time)}`],
      ['Exit', `${formatPrice(trade.exit_price)} at ${formatTime(trade.close_time)}`],
      ['P&L', formatNumber(trade.profit, 2), signClass(trade.profit)],
      ['Return', formatPercent(trade.returns), signClass(trade.returns)],
      ['Price change', `${formatPrice(trade.price_change)} (${formatPercent(trade.price_change_pct)})`],
      ['Held', `${formatInteger(trade.duration_bars)} bars · ${formatDuration(held)}`],
      ['Quantity', `${formatNumber(trade.quantity, 4)} × contract ${formatNumber(trade.contract_size, 2)}`],
      ['Take-profit', formatPrice(trade.take_profit)],
      ['Stop-loss', formatPrice(trade.stop_loss)],
    ]);

    const parts = [title, facts];
    parts.push(element('h4', '', 'Excursions'), excursions(trade));
    const bars = barTable(trade);
    if (bars) parts.push(element('h4', '', 'Entry and exit bars'), bars);
    parts.push(element('h4', '', 'Intrabar path'));
    const path = trade.intrabar_data;
    if (!Array.isArray(path)) {
      parts.push(element('p', 'empty', 'No intrabar path: the dashboard was generated without intrabar data.'));
    } else if (path.length === 0) {
      parts.push(element('p', 'empty', 'No intrabar bar falls inside this trade.'));
    } else {
      const columns = toColumns(path, 'timestamp', ['price', 'unrealized_pnl']);
      const keys = element('p', 'legend keys');
      for (const [text, color, dash] of intrabarKeys(trade)) {
        const key = element('span', 'key', text);
        key.style.setProperty('--key', `2px ${dash} ${color}`);
        keys.append(key);
      }
      const holder = element('div', 'intrabar-chart');
      holder.id = 'intrabar-chart';
      holder.dataset.points = String(path.length);
      const note = element('p', 'note', `${formatInteger(path.length)} intrabar points` +
        (columns.dropped ? `, ${formatInteger(columns.dropped)} out of time order left out` : ''));
      parts.push(keys, holder, note);
      this.detail.replaceChildren(...parts);
      const points = { ...columns, indices: minMaxIndices(columns.values[0], 0, columns.length, 1500) };
      this.detailChart = intrabarChart(holder, trade, points);
      return;
    }
    this.detail.replaceChildren(...parts);
  }
}

function factList(entries) {
  const list = element('dl', 'facts');
  for (const [name, value, tone] of entries) {
    list.append(element('dt', '', name), element('dd', tone || '', value));
  }
  return list;
}

function excursions(trade) {
  const entry = trade.entry_price;
  const share = (distance) =>
    typeof distance === 'number' && typeof entry === 'number' && entry !== 0
      ? ` (${formatPercent((distance / entry) * 100)})`
      : '';
  const hasPath = Array.isArray(trade.intrabar_data);
  const list = factList([
    ['Max favourable', `${formatPrice(trade.max_favorable_excursion_signed)}${share(trade.max_favorable_excursion)}`, 'up'],
    ['Max adverse', `${formatPrice(trade.max_adverse_excursion_signed)}${share(trade.max_adverse_excursion)}`, 'down'],
  ]);
  list.id = 'trade-excursions';
  if (!hasPath) {
    const wrapper = element('div');
    wrapper.append(list, element('p', 'note', 'Excursions are measured on intrabar bars; without them they read 0.'));
    return wrapper;
  }
  return list;
}

// One column per bar, so that all six fields fit the narrow detail pane.
function barTable(trade) {
  const bars = [
    ['Entry bar', trade.entry_bar_ohlc],
    ['Exit bar', trade.exit_bar_ohlc],
  ].filter(([, bar]) => bar && typeof bar === 'object');
  if (bars.length === 0) return null;
  const table = element('table', 'bars');
  table.id = 'trade-bars';
  const head = table.createTHead().insertRow();
  for (const title of ['', ...bars.map(([name]) => name)]) head.append(element('th', 'num', title));
  const body = table.createTBody();
  const fields = [
    ['Time', (bar) => formatTime(bar.timestamp)],
    ['Open', (bar) => formatPrice(bar.open)],
    ['High', (bar) => formatPrice(bar.high)],
    ['Low', (bar) => formatPrice(bar.low)],
    ['Close', (bar) => formatPrice(bar.close)],
    ['Volume', (bar) => formatNumber(bar.volume, 2)],
  ];
  for (const [name, text] of fields) {
    const row = body.insertRow();
    row.append(element('th', '', name));
    for (const [, bar] of bars) row.append(element('td', 'num', text(bar)));
  }
  return table;
}
