// Fetches one curve route off the page's thread. A million-point curve is some 100 MB of JSON:
// its pieces are parsed by a few helper workers while the rest of the body is still arriving, and
// only the needed columns travel back to the page, as typed arrays.
import { concatColumns, extractColumns, orderColumns } from './series.js';
import { PieceSplitter, ShapeError } from './stream.js';

const PIECE_BYTES = 4 << 20;

function transferSizes(url) {
  const entries = performance.getEntriesByName(url, 'resource');
  const entry = entries[entries.length - 1];
  return entry
    ? { encodedBodySize: entry.encodedBodySize, decodedBodySize: entry.decodedBodySize }
    : { encodedBodySize: null, decodedBodySize: null };
}

class ParserPool {
  constructor(size) {
    this.workers = [];
    this.waiting = new Map();
    this.next = 0;
    for (let i = 0; i < size; i++) {
      const worker = new Worker(new URL('./parse-worker.js', import.meta.url), { type: 'module' });
      worker.onmessage = ({ data }) => {
        const { resolve, reject } = this.waiting.get(data.seq);
        this.waiting.delete(data.seq);
        if (data.ok) resolve(data.columns);
        else reject(new ShapeError(data.error));
      };
      worker.onerror = (event) => {
        for (const { reject } of this.waiting.values()) reject(new Error(event.message || 'a parser failed'));
        this.waiting.clear();
      };
      this.workers.push(worker);
    }
  }

  parse(seq, bytes, keys) {
    return new Promise((resolve, reject) => {
      this.waiting.set(seq, { resolve, reject });
      const worker = this.workers[this.next++ % this.workers.length];
      worker.postMessage({ seq, bytes: bytes.buffer, keys }, [bytes.buffer]);
    });
  }

  close() {
    for (const worker of this.workers) worker.terminate();
  }
}

/** The body streamed through the splitter; pieces go to the pool as soon as they are cut. */
async function streamedColumns(response, keys, pool) {
  const splitter = new PieceSplitter(PIECE_BYTES);
  const parts = [];
  const reader = response.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    for (const piece of splitter.push(value)) parts.push(pool.parse(parts.length, piece, keys));
  }
  parts.push(pool.parse(parts.length, splitter.finish(), keys));
  return concatColumns(await Promise.all(parts), keys.length);
}

async function plainColumns(url, keys) {
  const response = await fetch(url, { headers: { Accept: 'application/json' } });
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const body = await response.json();
  if (body === null || body.status !== 'success' || !Array.isArray(body.data)) {
    throw new Error('the answer is not a success envelope holding a list');
  }
  return extractColumns(body.data, keys);
}

self.onmessage = async ({ data: { path, timeKey, valueKeys, parsers, pageOrigin } }) => {
  const url = new URL(path, self.location.origin).href;
  const keys = [timeKey, ...valueKeys];
  const pool = new ParserPool(parsers);
  const started = performance.now();
  let firstByte = started;
  let streamed = true;
  try {
    const response = await fetch(url, { headers: { Accept: 'application/json' } });
    firstByte = performance.now();
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    let raw;
    try {
      raw = await streamedColumns(response, keys, pool);
    } catch (error) {
      if (!(error instanceof ShapeError)) throw error;
      // Not the compact envelope this reader expects: read it again as any JSON.
      streamed = false;
      raw = await plainColumns(url, keys);
    }
    const received = performance.now();
    const columns = orderColumns(raw);
    // Instants on the page's clock (milliseconds since its navigation), for comparing with its marks.
    const shift = performance.timeOrigin - pageOrigin;
    const timing = {
      ...transferSizes(url),
      streamed,
      fetchAt: started + shift,
      firstByteAt: firstByte + shift,
      receivedAt: received + shift,
      loadMs: received - started,
      orderMs: performance.now() - received,
      points: raw.length,
      parsers,
    };
    const buffers = [columns.time.buffer, ...columns.values.map((column) => column.buffer)];
    self.postMessage({ ok: true, columns, timing }, buffers);
  } catch (error) {
    self.postMessage({ ok: false, error: `${path}: ${String(error && error.message ? error.message : error)}` });
  } finally {
    pool.close();
  }
};
