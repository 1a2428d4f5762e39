// Unit tests of the curve columns, their ordering and their thinning (node --test).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chartPoints, concatColumns, minMaxIndices, nearestIndex, toColumns } from '../src/series.js';

test('columns keep ascending times, let the last of a repeated time win, and drop earlier times', () => {
  const points = [
    { timestamp: 10, equity: 1 },
    { timestamp: 20, equity: 2 },
    { timestamp: 20, equity: 3 },
    { timestamp: 15, equity: 9 },
    { timestamp: null, equity: 9 },
    { timestamp: 30, equity: null },
    { timestamp: 40, equity: 5 },
  ];
  const columns = toColumns(points, 'timestamp', ['equity']);
  assert.equal(columns.length, 4);
  assert.equal(columns.dropped, 3);
  assert.deepEqual([...columns.time.subarray(0, 4)], [10, 20, 30, 40]);
  assert.deepEqual([...columns.values[0].subarray(0, 4)], [1, 3, NaN, 5]);
});

test('an empty curve gives empty columns', () => {
  const columns = toColumns([], 'timestamp', ['equity']);
  assert.equal(columns.length, 0);
  assert.equal(columns.dropped, 0);
  assert.deepEqual([...minMaxIndices(columns.values[0], 0, 0, 10)], []);
});

test('min-max thinning keeps every bucket extreme in time order and short ranges whole', () => {
  const value = Float64Array.from({ length: 10_000 }, (_, i) => Math.sin(i / 37) * (i % 101));
  value[4321] = -500; // the deepest point must survive
  value[777] = NaN;
  const kept = minMaxIndices(value, 0, value.length, 100);
  assert.ok(kept.length <= 200 + 2 + 4); // the two ends, and the edges of the one NaN
  assert.ok(kept.includes(4321));
  for (let k = 1; k < kept.length; k++) assert.ok(kept[k] > kept[k - 1]);
  for (let b = 0; b < 100; b++) {
    const from = b * 100;
    let low = Infinity;
    let high = -Infinity;
    for (let i = from; i < from + 100; i++) {
      if (!Number.isNaN(value[i])) {
        low = Math.min(low, value[i]);
        high = Math.max(high, value[i]);
      }
    }
    const shown = [...kept].filter((i) => i >= from && i < from + 100).map((i) => value[i]);
    assert.ok(shown.includes(low) && shown.includes(high), `bucket ${b}`);
  }
  assert.deepEqual([...minMaxIndices(value, 5, 25, 100)], Array.from({ length: 20 }, (_, i) => 5 + i));
});

test('a bucket of NaN becomes a gap, not a number', () => {
  const value = new Float64Array(400).fill(NaN);
  value[399] = 1;
  const kept = minMaxIndices(value, 0, 400, 4);
  const points = chartPoints(Float64Array.from({ length: 400 }, (_, i) => i), value, kept);
  assert.deepEqual(points, [{ time: 0 }, { time: 100 }, { time: 200 }, { time: 398 }, { time: 399, value: 1 }]);
});

test('thinning keeps the first and the last point of the range and both sides of a gap', () => {
  // Neither end is its bucket's extreme, and NaN runs from 4,010 to 6,019.
  const value = Float64Array.from({ length: 10_000 }, (_, i) => Math.sin(i / 50 + 1));
  value[9_999] = 0.123;
  value.fill(NaN, 4_010, 6_020);
  const kept = [...minMaxIndices(value, 0, value.length, 100)];
  for (const i of [0, 4_009, 4_010, 6_019, 6_020, 9_999]) assert.ok(kept.includes(i), `index ${i}`);
  assert.ok(kept.length <= 210);
  const part = [...minMaxIndices(value, 1_234, 8_765, 50)];
  assert.deepEqual([part[0], part.at(-1)], [1_234, 8_764]);
  for (let k = 1; k < part.length; k++) assert.ok(part[k] > part[k - 1]);
});

test('nearest index and column joins', () => {
  const time = Float64Array.from([10, 20, 40]);
  assert.deepEqual([0, 14, 16, 30, 31, 99].map((t) => nearestIndex(time, 3, t)), [0, 0, 1, 1, 2, 2]);
  assert.equal(nearestIndex(time, 0, 5), -1);
  const a = { values: [Float64Array.from([1, 2, 0]), Float64Array.from([3, 4, 0])], length: 2 };
  const b = { values: [Float64Array.from([5]), Float64Array.from([6])], length: 1 };
  const joined = concatColumns([a, b], 2);
  assert.equal(joined.length, 3);
  assert.deepEqual(joined.values.map((column) => [...column]), [[1, 2, 5], [3, 4, 6]]);
});
