// The 28 performance metrics: headline cards and the grouped full table. Units follow the
// dashboard's metric definitions: some fields are already percentages, some are fractions.
import { formatDuration, formatFraction, formatInteger, formatNumber, formatPercent, signClass } from './format.js';

const percent = (v) => formatPercent(v);
const fraction = (v) => formatFraction(v);
const ratio = (v) => formatNumber(v, 2);
const money = (v) => formatNumber(v, 2);
const days = (v) => (typeof v === 'number' && Number.isFinite(v) ? `${formatNumber(v, 1)} d` : formatNumber(v));

// key, label, formatter, and whether a larger value is better (for colouring; null: no colour).
export const METRIC_GROUPS = [
  ['Returns', [
    ['total_return', 'Total return', percent, true],
    ['total_return_percent', 'Total return, percent', percent, true],
    ['annual_return', 'Annual return', percent, true],
    ['jensen_alpha', "Jensen's alpha", fraction, true],
    ['treynor_ratio', 'Treynor ratio', fraction, true],
  ]],
  ['Risk', [
    ['max_drawdown', 'Max drawdown', percent, null],
    ['max_drawdown_duration_days', 'Longest drawdown', days, null],
    ['volatility', 'Volatility (annual)', fraction, null],
    ['downside_volatility', 'Downside volatility', fraction, null],
    ['var_95', 'VaR 95 % (per bar)', fraction, null],
    ['cvar_95', 'CVaR 95 % (per bar)', fraction, null],
    ['ulcer_index', 'Ulcer index', ratio, null],
    ['tracking_error', 'Tracking error', fraction, null],
  ]],
  ['Risk-adjusted', [
    ['sharpe_ratio', 'Sharpe ratio', ratio, true],
    ['sortino_ratio', 'Sortino ratio', ratio, true],
    ['calmar_ratio', 'Calmar ratio', ratio, true],
    ['information_ratio', 'Information ratio', ratio, true],
    ['modified_sharpe_ratio', 'Modified Sharpe ratio', ratio, true],
    ['sterling_ratio', 'Sterling ratio', ratio, true],
    ['burke_ratio', 'Burke ratio', ratio, true],
    ['omega_ratio', 'Omega ratio', ratio, null],
    ['kestner_ratio', 'Kestner ratio', ratio, true],
    ['profit_factor', 'Profit factor', ratio, null],
    ['recovery_factor', 'Recovery factor', ratio, true],
  ]],
  ['Costs', [
    ['total_commission', 'Total commission', money, null],
    ['commission_pct_of_capital', 'Commission, % of capital', percent, null],
    ['avg_commission_per_trade', 'Commission per trade', money, null],
    ['commission_impact_on_returns', 'Commission impact on return', percent, null],
  ]],
];

// The result's trade statistics, laid out as the metrics are.
export const STATISTIC_GROUPS = [
  ['Trades', [
    ['total_trades', 'Trades', formatInteger],
    ['winning_trades', 'Winning trades', formatInteger],
    ['losing_trades', 'Losing trades', formatInteger],
    ['win_rate', 'Win rate', percent],
  ]],
  ['Profit per trade', [
    ['avg_trade', 'Average trade', money],
    ['avg_win', 'Average win', money],
    ['avg_loss', 'Average loss', money],
    ['largest_win', 'Largest win', money],
    ['largest_loss', 'Largest loss', money],
    ['expectancy', 'Expectancy', money],
  ]],
  ['Runs and sizing', [
    ['max_consecutive_wins', 'Longest winning run', formatInteger],
    ['max_consecutive_losses', 'Longest losing run', formatInteger],
    ['kelly_criterion', 'Kelly fraction', fraction],
  ]],
  ['Holding time', [
    ['avg_trade_duration', 'Average duration', formatDuration],
    ['avg_bars_in_trade', 'Average bars in trade', (v) => formatNumber(v, 1)],
  ]],
];

const byKey = new Map(METRIC_GROUPS.flatMap(([, rows]) => rows.map((row) => [row[0], row])));

// The cards at the top of the page, in this order.
export const HEADLINE = [
  'total_return_percent',
  'annual_return',
  'sharpe_ratio',
  'sortino_ratio',
  'max_drawdown',
  'calmar_ratio',
  'profit_factor',
  'total_commission',
];

const CARD_LABELS = { total_return_percent: 'Total return' };

export function formatMetric(key, metrics) {
  const [, , format] = byKey.get(key);
  return format(metrics[key]);
}

function card(label, text, tone, key) {
  const element = document.createElement('div');
  element.className = 'card';
  if (key) element.dataset.metric = key;
  const name = document.createElement('div');
  name.className = 'card-label';
  name.textContent = label;
  const value = document.createElement('div');
  value.className = `card-value ${tone}`;
  value.textContent = text;
  element.append(name, value);
  return element;
}

export function renderHeadline(container, metrics, counts) {
  const cards = HEADLINE.map((key) => {
    const [, label, format, higherIsBetter] = byKey.get(key);
    const value = metrics[key];
    const tone = higherIsBetter ? signClass(value) : key === 'max_drawdown' && value > 0 ? 'down' : '';
    return card(CARD_LABELS[key] || label, format(value), tone, key);
  });
  const trades = card('Trades', formatInteger(counts.total), '', 'total_trades');
  const detail = document.createElement('div');
  detail.className = 'card-detail';
  detail.textContent = `${formatInteger(counts.long)} long · ${formatInteger(counts.short)} short`;
  trades.append(detail);
  cards.splice(1, 0, trades);
  container.replaceChildren(...cards);
}

export function renderMetricTable(container, metrics, groups = METRIC_GROUPS) {
  const sections = groups.map(([title, rows]) => {
    const section = document.createElement('div');
    section.className = 'metric-group';
    const heading = document.createElement('h3');
    heading.textContent = title;
    const table = document.createElement('table');
    for (const [key, label, format] of rows) {
      const row = table.insertRow();
      row.dataset.metric = key;
      const name = row.insertCell();
      name.textContent = label;
      name.title = key;
      const value = row.insertCell();
      value.className = 'num';
      value.textContent = format(metrics[key]);
    }
    section.append(heading, table);
    return section;
  });
  container.replaceChildren(...sections);
}
