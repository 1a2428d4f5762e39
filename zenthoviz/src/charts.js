// Time-series charts over curve columns. A chart keeps every point of its curve in typed arrays
// but hands the chart library at most a few thousand: the whole range thinned by min-max, and the
// visible window thinned again at screen resolution whenever the view settles after a zoom or a
// scroll, so a million-point curve draws at once and still shows every bar when zoomed in.
import {
  AreaSeries,
  BaselineSeries,
  ColorType,
  CrosshairMode,
  LineSeries,
  LineStyle,
  TickMarkType,
  createChart,
} from 'lightweight-charts';

import { MONTHS, formatNumber, formatPrice, formatTime } from './format.js';
import { chartPoints, lowerBound, minMaxIndices, nearestIndex, upperBound } from './series.js';

// Per-chart bucket count: each bucket keeps up to two points, about one pair per screen pixel.
const BUCKETS = 1500;
// A settled view is re-thinned after this pause, so a drag or a wheel gesture costs one rebuild.
const SETTLE_MS = 120;

export const palette = {
  text: '#334155',
  grid: '#eef2f7',
  equity: '#2563eb',
  up: '#16a34a',
  down: '#dc2626',
  neutral: '#64748b',
  pnl: '#9333ea',
};

function nextPaint() {
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
}

// Time-axis labels: a year, a date or a time of day (UTC), never a bare month name among times.
function tickLabel(time, type) {
  const date = new Date(time * 1000);
  if (type === TickMarkType.Year) return String(date.getUTCFullYear());
  if (type === TickMarkType.Month || type === TickMarkType.DayOfMonth) {
    return `${MONTHS[date.getUTCMonth()]} ${date.getUTCDate()}`;
  }
  const clock = [date.getUTCHours(), date.getUTCMinutes(), date.getUTCSeconds()].map((n) => String(n).padStart(2, '0'));
  return clock.slice(0, type === TickMarkType.TimeWithSeconds ? 3 : 2).join(':');
}

export function chartOptions({ timeScale, ...overrides } = {}) {
  return {
    autoSize: true,
    layout: {
      background: { type: ColorType.Solid, color: '#ffffff' },
      textColor: palette.text,
      fontFamily: 'system-ui, -apple-system, "Segoe UI", Roboto, sans-serif',
    },
    grid: { vertLines: { color: palette.grid }, horzLines: { color: palette.grid } },
    rightPriceScale: { borderVisible: false },
    // The thinned curves hold about two points per pixel; the whole curve must fit the width. Fixed
    // edges keep the view on the data and the first and last axis labels inside the chart.
    timeScale: {
      timeVisible: true,
      secondsVisible: false,
      borderVisible: false,
      minBarSpacing: 0.01,
      fixLeftEdge: true,
      fixRightEdge: true,
      tickMarkFormatter: tickLabel,
      ...timeScale,
    },
    localization: { timeFormatter: formatTime },
    crosshair: { mode: CrosshairMode.Normal },
    ...overrides,
  };
}

function addCurveSeries(chart, kind) {
  if (kind === 'drawdown') {
    return chart.addSeries(BaselineSeries, {
      baseValue: { type: 'price', price: 0 },
      topLineColor: palette.neutral,
      topFillColor1: 'rgba(100, 116, 139, 0.05)',
      topFillColor2: 'rgba(100, 116, 139, 0.05)',
      bottomLineColor: palette.down,
      bottomFillColor1: 'rgba(220, 38, 38, 0.08)',
      bottomFillColor2: 'rgba(220, 38, 38, 0.35)',
      lineWidth: 1,
      priceLineVisible: false,
      priceFormat: { type: 'custom', formatter: (v) => `${v.toFixed(2)} %`, minMove: 0.01 },
    });
  }
  return chart.addSeries(AreaSeries, {
    lineColor: palette.equity,
    topColor: 'rgba(37, 99, 235, 0.30)',
    bottomColor: 'rgba(37, 99, 235, 0.02)',
    lineWidth: 2,
    priceLineVisible: false,
    priceFormat: { type: 'custom', formatter: moneyAxis, minMove: 0.01 },
  });
}

// Axis labels of amounts: grouped digits, cents only while they still fit.
function moneyAxis(value) {
  return formatNumber(value, Math.abs(value) >= 1e6 ? 0 : 2);
}

/**
 * One curve chart. `describe(index)` returns the legend text for a point of the full columns;
 * `onSettled(from, to)` is told when the user's view settles (used to keep two charts in step).
 */
export class CurveChart {
  constructor(container, { kind, legend, describe, onSettled }) {
    this.container = container;
    this.legend = legend;
    this.describe = describe;
    this.onSettled = onSettled;
    this.chart = createChart(container, chartOptions());
    this.series = addCurveSeries(this.chart, kind);
    this.time = new Float64Array(0);
    this.value = new Float64Array(0);
    this.length = 0;
    this.drawn = 0;
    this.overview = new Int32Array(0);
    this.window = null;
    this.applying = 0;
    this.settleTimer = 0;
    this.chart.subscribeCrosshairMove((param) => this.showLegend(param.time));
    this.chart.timeScale().subscribeVisibleTimeRangeChange((range) => this.rangeChanged(range));
  }

  /** Takes the full columns (ascending times); resolves once the chart has painted them. */
  async setColumns(time, value, length) {
    this.time = time;
    this.value = value;
    this.length = length;
    // A curve that ends undefined (NaN) is drawn up to its last number: the chart would not draw
    // the rest either, but it would leave it room, a blank with no time on its axis.
    this.drawn = length;
    while (this.drawn > 0 && Number.isNaN(value[this.drawn - 1])) this.drawn--;
    this.overview = minMaxIndices(value, 0, this.drawn, BUCKETS);
    this.window = { from: 0, to: this.drawn };
    this.apply(this.overview, null);
    this.chart.timeScale().fitContent();
    this.showLegend(undefined);
    this.container.dataset.points = String(length);
    this.container.dataset.shown = String(this.overview.length);
    await nextPaint();
    this.container.dataset.state = 'drawn';
  }

  get thinned() {
    return this.drawn > 2 * BUCKETS;
  }

  apply(indices, visible) {
    this.applying++;
    this.series.setData(chartPoints(this.time, this.value, indices));
    if (visible) this.chart.timeScale().setVisibleRange(visible);
    // The library reports range changes on its next frame; ours are not the user's.
    nextPaint().then(() => this.applying--);
  }

  rangeChanged(range) {
    if (this.applying || !range || this.length === 0) return;
    clearTimeout(this.settleTimer);
    this.settleTimer = setTimeout(() => {
      this.refine(range);
      if (this.onSettled) this.onSettled(range.from, range.to);
    }, SETTLE_MS);
  }

  /** Shows the given time range, re-thinned for it (called for the other chart of a pair). */
  showRange(from, to) {
    if (this.length === 0) return;
    clearTimeout(this.settleTimer);
    if (!this.refine({ from, to })) {
      this.applying++;
      this.chart.timeScale().setVisibleRange({ from, to });
      nextPaint().then(() => this.applying--);
    }
  }

  /** Rebuilds the shown points for a visible time range; returns whether it did. */
  refine({ from, to }) {
    if (!this.thinned) return false;
    // One point beyond each edge keeps the line running out of the view.
    const start = Math.max(0, lowerBound(this.time, from, 0, this.drawn) - 1);
    const end = Math.min(this.drawn, upperBound(this.time, to, 0, this.drawn) + 1);
    const current = this.window;
    const span = current.to - current.from;
    if (Math.abs(start - current.from) + Math.abs(end - current.to) <= span * 0.1) return false;
    const detail = minMaxIndices(this.value, start, end, BUCKETS);
    const before = lowerBound(this.overview, start);
    const after = lowerBound(this.overview, end);
    const indices = new Int32Array(before + detail.length + (this.overview.length - after));
    indices.set(this.overview.subarray(0, before), 0);
    indices.set(detail, before);
    indices.set(this.overview.subarray(after), before + detail.length);
    this.window = { from: start, to: end };
    this.apply(indices, { from, to });
    this.container.dataset.shown = String(indices.length);
    return true;
  }

  showLegend(time) {
    if (!this.legend) return;
    if (this.length === 0) {
      this.legend.textContent = '';
      return;
    }
    const index = time === undefined ? this.length - 1 : nearestIndex(this.time, this.length, time);
    this.legend.textContent = this.describe(index);
  }
}

/**
 * The intrabar path of one trade: price and open profit on two scales, with the entry, take-profit
 * and stop-loss levels as lines. The lines carry no labels of their own, which would cover the
 * axis ticks, each other and the logo: `intrabarKeys` names them beside the chart. Returns the
 * chart so the caller can remove it.
 */
export function intrabarChart(container, trade, points) {
  const chart = createChart(
    container,
    chartOptions({
      // The lower margin keeps the lines above the library's logo in the corner.
      leftPriceScale: { visible: true, borderVisible: false, scaleMargins: { top: 0.08, bottom: 0.2 } },
      rightPriceScale: { borderVisible: false, scaleMargins: { top: 0.08, bottom: 0.2 } },
      timeScale: { secondsVisible: true },
    }),
  );
  const levels = tradeLevels(trade)
    .map(([, value]) => value)
    .filter(Number.isFinite);
  const price = chart.addSeries(LineSeries, {
    color: palette.equity,
    lineWidth: 2,
    priceLineVisible: false,
    lastValueVisible: false,
    // The scale takes in the entry and the trade's levels, so the path reads against them.
    autoscaleInfoProvider: (original) => {
      const info = original();
      if (!info || !info.priceRange || levels.length === 0) return info;
      const { minValue, maxValue } = info.priceRange;
      return {
        ...info,
        priceRange: { minValue: Math.min(minValue, ...levels), maxValue: Math.max(maxValue, ...levels) },
      };
    },
  });
  const pnl = chart.addSeries(LineSeries, {
    color: palette.pnl,
    lineWidth: 1,
    lineStyle: LineStyle.Dotted,
    priceScaleId: 'left',
    priceLineVisible: false,
    lastValueVisible: false,
  });
  price.setData(chartPoints(points.time, points.values[0], points.indices));
  pnl.setData(chartPoints(points.time, points.values[1], points.indices));
  for (const [, value, color] of tradeLevels(trade)) {
    if (Number.isFinite(value)) {
      const style = { lineWidth: 1, lineStyle: LineStyle.Dashed, axisLabelVisible: false };
      price.createPriceLine({ price: value, color, ...style });
    }
  }
  chart.timeScale().fitContent();
  return chart;
}

function tradeLevels(trade) {
  return [
    ['entry', trade.entry_price, palette.neutral],
    ['take-profit', trade.take_profit, palette.up],
    ['stop-loss', trade.stop_loss, palette.down],
  ];
}

/** The key of the intrabar chart's lines, as [text, colour, dash style] entries. */
export function intrabarKeys(trade) {
  return [
    ['price, right scale', palette.equity, 'solid'],
    ['open P&L, left scale', palette.pnl, 'dotted'],
    ...tradeLevels(trade)
      .filter(([, value]) => Number.isFinite(value))
      .map(([name, value, color]) => [`${name} ${formatPrice(value)}`, color, 'dashed']),
  ];
}
