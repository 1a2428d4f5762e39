// Curve columns and their thinning for display: pure functions over typed arrays, shared by the
// page and its fetch worker.

/**
 * Reads the named number fields of a list of API points into columns, in list order; a missing
 * number (null on the server) becomes NaN. Returns { values: Float64Array[], length }.
 */
export function extractColumns(points, keys) {
  const length = points.length;
  const values = keys.map(() => new Float64Array(length));
  // One reader per field: monomorphic property loads are several times faster than point[key].
  const readers = keys.map((key) => new Function('p', `return p === null ? null : p[${JSON.stringify(key)}];`));
  for (let k = 0; k < keys.length; k++) {
    const read = readers[k];
    const column = values[k];
    for (let i = 0; i < length; i++) {
      const v = read(points[i]);
      column[i] = typeof v === 'number' ? v : NaN;
    }
  }
  return { values, length };
}

/**
 * Makes the first column (time) strictly ascending, as the chart requires, while the dashboard
 * passes bar timestamps through unchanged (duplicates and out-of-order bars included): a point
 * whose time repeats the previous kept time replaces it (the last one of a run wins, as in the
 * dashboard's own bar look-up), and a point earlier than the previous kept one, or without a
 * time, is left out. Works in place; returns { time, values, length, dropped } over the columns
 * after the first.
 */
export function orderColumns({ values, length }) {
  const [time, ...rest] = values;
  let kept = 0;
  let last = -Infinity;
  for (let i = 0; i < length; i++) {
    const t = time[i];
    if (!Number.isFinite(t) || t < last) continue;
    const slot = t === last ? kept - 1 : kept++;
    time[slot] = t;
    last = t;
    for (let k = 0; k < rest.length; k++) rest[k][slot] = rest[k][i];
  }
  return { time, values: rest, length: kept, dropped: length - kept };
}

/** Points to ordered columns: orderColumns(extractColumns(points, [timeKey, ...valueKeys])). */
export function toColumns(points, timeKey, valueKeys) {
  return orderColumns(extractColumns(points, [timeKey, ...valueKeys]));
}

/** Joins column sets that share their key list, in the given order. */
export function concatColumns(parts, keyCount) {
  let length = 0;
  for (const part of parts) length += part.length;
  const values = [];
  for (let k = 0; k < keyCount; k++) {
    const column = new Float64Array(length);
    let at = 0;
    for (const part of parts) {
      column.set(part.values[k].subarray(0, part.length), at);
      at += part.length;
    }
    values.push(column);
  }
  return { values, length };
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
 * and each run keeps its lowest and its highest point, so every peak and trough of the curve (the
 * deepest drawdown among them) survives at any zoom. The first and the last point of the range are
 * always kept, so the line ends on the curve's own last value, and so are both sides of the first
 * and the last edge between numbers and NaN in a run, so a gap starts and ends where the curve's
 * does; a run of NaN alone keeps its first point, as a gap. Ranges no longer than 2 x buckets are
 * returned whole.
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
  const kept = new Int32Array(6 * buckets + 2);
  let length = 0;
  kept[length++] = from;
  let wasGap = Number.isNaN(value[from]);
  for (let b = 0; b < buckets; b++) {
    const start = from + Math.floor((b * count) / buckets);
    const end = from + Math.floor(((b + 1) * count) / buckets);
    let low = -1;
    let high = -1;
    let firstEdge = -1;
    let lastEdge = -1;
    for (let i = start; i < end; i++) {
      const v = value[i];
      const gap = Number.isNaN(v);
      if (gap !== wasGap) {
        if (firstEdge < 0) firstEdge = i;
        lastEdge = i;
        wasGap = gap;
      }
      if (gap) continue;
      if (low < 0 || v < value[low]) low = i;
      if (high < 0 || v > value[high]) high = i;
    }
    if (low >= 0) {
      kept[length++] = low;
      kept[length++] = high;
    }
    if (firstEdge >= 0) {
      kept[length++] = firstEdge - 1;
      kept[length++] = firstEdge;
      kept[length++] = lastEdge - 1;
      kept[length++] = lastEdge;
    } else if (low < 0) {
      kept[length++] = start;
    }
  }
  kept[length++] = to - 1;
  const sorted = kept.subarray(0, length).sort();
  let unique = 0;
  for (let k = 0; k < length; k++) if (unique === 0 || sorted[k] !== sorted[unique - 1]) sorted[unique++] = sorted[k];
  return sorted.subarray(0, unique);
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
