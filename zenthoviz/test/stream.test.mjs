// Unit tests of the streamed piece reader against JSON.parse of the same answers (node --test).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { PieceSplitter, ShapeError, TailKeeper, lastFlatObject, parsePiece } from '../src/stream.js';

const encoder = new TextEncoder();

function envelope(data, source = 'zentho') {
  return `{"status":"success","data":${JSON.stringify(data)},"message":null,"source":${JSON.stringify(source)},"timestamp":1700000000}`;
}

/** Feeds the text in chunks of the given sizes (cycled) and returns the parsed elements. */
function readInChunks(text, sizes, pieceBytes) {
  const bytes = encoder.encode(text);
  const splitter = new PieceSplitter(pieceBytes);
  const pieces = [];
  for (let at = 0, k = 0; at < bytes.length; k++) {
    const size = sizes[k % sizes.length];
    pieces.push(...splitter.push(bytes.subarray(at, at + size)));
    at += size;
  }
  pieces.push(splitter.finish());
  return { elements: pieces.flatMap((piece) => parsePiece(piece)), pieces: pieces.length };
}

const curve = Array.from({ length: 2_000 }, (_, i) => ({
  cumulative_returns: i % 97 === 0 ? null : i * 0.012345678901234567,
  equity: 100000 + Math.sin(i) * 1234.5678901234567,
  returns: -1.5e-7 * i,
  timestamp: 1_700_000_000 + 60 * i,
}));

// What JSON.parse makes of the same list (-0 reads back as 0).
const expected = JSON.parse(JSON.stringify(curve));

test('pieces read back exactly the elements of the answer, whatever the chunk sizes', () => {
  const text = envelope(curve, 'a source with },{ and }] inside');
  for (const sizes of [[1], [7, 3, 1], [4096], [text.length]]) {
    for (const pieceBytes of [1, 100, 10_000, 1 << 22]) {
      const { elements, pieces } = readInChunks(text, sizes, pieceBytes);
      assert.deepEqual(elements, expected, `chunks ${sizes} pieces of ${pieceBytes}`);
      if (pieceBytes === 10_000 && sizes[0] === 4096) assert.ok(pieces > 5);
    }
  }
});

test('an empty list and a one-element list', () => {
  assert.deepEqual(readInChunks(envelope([]), [5], 16).elements, []);
  assert.deepEqual(readInChunks(envelope([{ a: 1 }]), [3], 1).elements, [{ a: 1 }]);
});

test('anything but a compact success envelope is refused as a shape error', () => {
  const cases = [
    '{"status":"error","data":[]}',
    '{ "status": "success", "data": [] }',
    '{"status":"success","data":[{"a":1}',
    `${envelope([{ a: 1 }])} trailing`,
    '{"status":"succ',
  ];
  for (const text of cases) {
    assert.throws(() => readInChunks(text, [3], 8), ShapeError, text);
  }
});

test('the last flat object of a whole result is read from the tail of its body alone', () => {
  const statistics = { total_trades: 3, win_rate: 66.66666666666667, avg_loss: -12.5, kelly_criterion: null };
  const data = { equity_curve: curve, monthly_returns: [], trade_statistics: statistics };
  const text = envelope(data, 'ends "trade_statistics":{"total_trades":9}');
  for (const size of [1, 7, 4096]) {
    const tail = new TailKeeper(256);
    const bytes = encoder.encode(text);
    for (let at = 0; at < bytes.length; at += size) tail.push(bytes.subarray(at, at + size));
    assert.ok(tail.length < 256 + size);
    assert.deepEqual(lastFlatObject(tail.text(), 'trade_statistics'), statistics, `chunks of ${size}`);
  }
  for (const wrong of [envelope({ trade_statistics: statistics, more: 1 }), text.slice(0, -1), '{"a":1}']) {
    assert.throws(() => lastFlatObject(wrong, 'trade_statistics'), ShapeError, wrong.slice(-60));
  }
});
