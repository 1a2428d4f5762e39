// Fetches one curve route off the page's thread: a million-point curve is some 100 MB of JSON, whose
// parse would otherwise freeze the page; only the needed columns travel back, as typed arrays.
import { toColumns } from './series.js';

function transferTiming(url) {
  const entries = performance.getEntriesByName(url, 'resource');
  const entry = entries[entries.length - 1];
  return entry
    ? { encodedBodySize: entry.encodedBodySize, decodedBodySize: entry.decodedBodySize }
    : { encodedBodySize: null, decodedBodySize: null };
}

self.onmessage = async ({ data: request }) => {
  const { path, timeKey, valueKeys } = request;
  const url = new URL(path, self.location.origin).href;
  try {
    const started = performance.now();
    const response = await fetch(url, { headers: { Accept: 'application/json' } });
    if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
    const body = await response.json();
    const fetched = performance.now();
    if (body === null || body.status !== 'success' || !Array.isArray(body.data)) {
      throw new Error(`${path}: the answer is not a success envelope holding a list`);
    }
    const columns = toColumns(body.data, timeKey, valueKeys);
    const timing = {
      ...transferTiming(url),
      fetchMs: fetched - started,
      columnsMs: performance.now() - fetched,
      points: body.data.length,
    };
    const buffers = [columns.time.buffer, ...columns.values.map((column) => column.buffer)];
    self.postMessage({ ok: true, columns, timing }, buffers);
  } catch (error) {
    self.postMessage({ ok: false, error: String(error && error.message ? error.message : error) });
  }
};
