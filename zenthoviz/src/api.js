// The dashboard server's JSON API: every route but /api/health answers inside an envelope
// {status, data, message, source, timestamp}; failures are bare status codes.

export class ApiError extends Error {
  constructor(path, status, detail) {
    super(`${path}: ${detail}`);
    this.path = path;
    this.status = status;
  }
}

/** Fetches one API route and returns the envelope's data; a 404 resolves to null when allowed. */
export async function getData(path, { allowNotFound = false, signal } = {}) {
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
