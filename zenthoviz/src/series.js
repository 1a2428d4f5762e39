// Curve columns and their thinning for display: pure functions over typed arrays, shared by the
// page and its fetch worker.

/**
 * Turns a list of API points into columns. The chart needs strictly ascending times, while the
 * dashboard passes bar timestamps through unchanged (duplicates and out-of-order bars included):
 * a point whose time repeats the previous kept time replaces it (the last one of a run wins, as in
 * the dashboard's own bar look-up), and a point earlier than the previous kept one is left out.
 * Missing numbers (null on the server) become NaN.
 *
 * Returns { time: Float64Array, values: Float64Array[], length, dropped }.
 */
export function toColumns(points, timeKey, valueKeys) {
  const capacity = points.length;
  const time = new Float64Array(capacity);
  const values = valueKeys.map(() => new Float64Array(capacity));
  let length = 0;
  let dropped = 0;
  let last = -Infinity;
  for (let i = 0; i < capacity; i++) {
    const point = points[i];
    const t = point === null || typeof point !== 'object' ? NaN : point[timeKey];
    if (typeof t !== 'number' || !Number.isFinite(t) || t < last) {
      dropped++;
      continue;
    }
    let slot = length;
    if (t === last) {
      slot = length - 1;
      dropped++;
    } else {
      time[length++] = t;
      last = t;
    }
    for (let k = 0; k < valueKeys.length; k++) {
      const v = point[valueKeys[k]];
      values[k][slot] = typeof v === 'number' ? v : NaN;
    }
  }
  return { time, values, length, dropped };
}

/** First index in time[from, to) whose time is at least t. */
export function lowerBound(time, t, from = 0, to = time.length) {
  let lo = from;
  let hi = to;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (time[mid] < t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** First index in time[from, to) whose time is greater than t. */
export function upperBound(time, t, from = 0, to = time.length) {
  let lo = from;
  let hi = to;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (time[mid] <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Index in time[0, length) of the point nearest to t (ties go to the earlier point). */
export function nearestIndex(time, length, t) {
  if (length === 0) return -1;
  const i = lowerBound(time, t, 0, length);
  if (i === 0) return 0;
  if (i === length) return length - 1;
  return t - time[i - 1] <= time[i] - t ? i - 1 : i;
}

/**
 * Min-max thinning of value[from, to): the range is cut into `buckets` runs of equal point count
 * and each run keeps its lowest and its highest point, in time order, so every peak and trough of
 * the curve (the deepest drawdown among them) survives at any zoom. A run whose values are all NaN
 * keeps its first point as a gap. Ranges no longer than 2 x buckets are returned whole.
 *
 * Returns the indices of the kept points, ascending, as an Int32Array.
 */
export function minMaxIndices(value, from, to, buckets) {
  const count = Math.max(0, to - from);
  if (count <= 2 * buckets) {
    const all = new Int32Array(count);
    for (let i = 0; i < count; i++) all[i] = from + i;
    return all;
  }
  const kept = new Int32Array(2 * buckets);
  let length = 0;
  for (let b = 0; b < buckets; b++) {
    const start = from + Math.floor((b * count) / buckets);
    const end = from + Math.floor(((b + 1) * count) / buckets);
    let low = -1;
    let high = -1;
    for (let i = start; i < end; i++) {
      const v = value[i];
      if (Number.isNaN(v)) continue;
      if (low < 0 || v < value[low]) low = i;
      if (high < 0 || v > value[high]) high = i;
    }
    if (low < 0) {
      kept[length++] = start;
    } else if (low === high) {
      kept[length++] = low;
    } else {
      kept[length++] = Math.min(low, high);
      kept[length++] = Math.max(low, high);
    }
  }
  return kept.subarray(0, length);
}

/** Chart points for the given indices: {time, value}, or {time} alone (a gap) where value is NaN. */
export function chartPoints(time, value, indices) {
  const points = new Array(indices.length);
  for (let k = 0; k < indices.length; k++) {
    const i = indices[k];
    const v = value[i];
    points[k] = !Number.isNaN(v) ? { time: time[i], value: v } : { time: time[i] };
  }
  return points;
}
