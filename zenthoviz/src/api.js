// The dashboard server's JSON API: every route but /api/health answers inside an envelope
// {status, data, message, source, timestamp}; failures are bare status codes.
import { lastFlatObject, ShapeError, TailKeeper } from './stream.js';

export class ApiError extends Error {
  constructor(path, status, detail) {
    super(`${path}: ${detail}`);
    this.path = path;
    this.status = status;
  }
}

/** Fetches one API route; resolves to the response of a 2xx answer, or null for an allowed 404. */
async function request(path, { allowNotFound = false, signal } = {}) {
  let response;
  try {
    response = await fetch(path, { signal, headers: { Accept: 'application/json' } });
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    throw new ApiError(path, 0, `the server did not answer (${error.message})`);
  }
  if (response.status === 404 && allowNotFound) return null;
  if (!response.ok) {
    const text = (await response.text()).trim();
    throw new ApiError(path, response.status, `HTTP ${response.status}${text ? ` (${text.slice(0, 200)})` : ''}`);
  }
  return response;
}

/** Fetches one API route and returns the envelope's data; a 404 resolves to null when allowed. */
export async function getData(path, options) {
  const response = await request(path, options);
  if (response === null) return null;
  let body;
  try {
    body = await response.json();
  } catch {
    throw new ApiError(path, response.status, 'the answer is not JSON');
  }
  if (body === null || typeof body !== 'object' || body.status !== 'success' || !('data' in body)) {
    throw new ApiError(path, response.status, 'the answer is not a success envelope');
  }
  return body.data;
}

/**
 * The flat object under the data's last key, `key`, of a route whose answer may be far too large
 * to hold: the body is read as it arrives and only its end is kept.
 */
export async function getLastObject(path, key, options) {
  const response = await request(path, options);
  const reader = response.body.getReader();
  const tail = new TailKeeper(1 << 16);
  const opening = '{"status":"success","data":{';
  let head = '';
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (head.length < opening.length) head += new TextDecoder().decode(value.subarray(0, opening.length));
    tail.push(value);
  }
  try {
    if (!head.startsWith(opening)) throw new ShapeError('not a success envelope');
    return lastFlatObject(tail.text(), key);
  } catch (error) {
    throw new ApiError(path, response.status, `the answer is not read: ${error.message}`);
  }
}

/** Query text of /api/trades; absent fields are left out, so the server applies its defaults. */
export function tradesPath({ side, limit, offset, tradeId } = {}) {
  const query = new URLSearchParams();
  if (side) query.set('side', side);
  if (limit !== undefined) query.set('limit', String(limit));
  if (offset !== undefined) query.set('offset', String(offset));
  if (tradeId !== undefined) query.set('trade_id', String(tradeId));
  const text = query.toString();
  return text ? `/api/trades?${text}` : '/api/trades';
}

export function tradePath(tradeId) {
  return `/api/trades/${encodeURIComponent(String(tradeId))}`;
}
