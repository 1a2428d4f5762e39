// Cuts the body of a curve route into pieces that parse on their own while it is still arriving.
// A curve answer is compact JSON, {"status":"success","data":[{...},{...},...],"message":...},
// whose list elements are flat objects of numbers and nulls: they hold no bracket, so the first
// "]" closes the list, and between two of them the bytes "},{" can stand nowhere else, so a piece
// ends at such a "}" before that bracket and "[" + piece + "]" is a JSON list.
// Any other shape raises ShapeError, and the caller parses the whole text the ordinary way.

export class ShapeError extends Error {}

const PREFIX = new TextEncoder().encode('{"status":"success","data":[');
const CLOSE = 0x7d; // }
const COMMA = 0x2c; // ,
const OPEN = 0x7b; // {
const BRACKET = 0x5d; // ]

/** The last i in bytes[from, to) with bytes[i..i+2] == "},{", or -1. */
function lastBoundary(bytes, from, to) {
  for (let i = to - 3; i >= from; i--) {
    if (bytes[i] === CLOSE && bytes[i + 1] === COMMA && bytes[i + 2] === OPEN) return i;
  }
  return -1;
}

export class PieceSplitter {
  /** `pieceBytes`: the size from which a piece is cut; a piece may be larger by one element. */
  constructor(pieceBytes) {
    this.pieceBytes = pieceBytes;
    this.buffer = new Uint8Array(Math.max(pieceBytes * 2, 1 << 16));
    this.length = 0;
    this.prefixDone = false;
    this.scanned = 0;
    // Index of the "]" that closes the list, once it has arrived; the search resumes at endScanned.
    this.listEnd = -1;
    this.endScanned = 0;
  }

  shift(count) {
    this.buffer.copyWithin(0, count, this.length);
    this.length -= count;
    if (this.listEnd >= 0) this.listEnd -= count;
    this.endScanned = Math.max(0, this.endScanned - count);
  }

  append(chunk) {
    if (this.length + chunk.length > this.buffer.length) {
      const grown = new Uint8Array(Math.max(this.buffer.length * 2, this.length + chunk.length));
      grown.set(this.buffer.subarray(0, this.length));
      this.buffer = grown;
    }
    this.buffer.set(chunk, this.length);
    this.length += chunk.length;
  }

  /** Takes the next bytes of the body; returns the pieces completed by them (copies). */
  push(chunk) {
    this.append(chunk);
    if (!this.prefixDone) {
      if (this.length < PREFIX.length) return [];
      for (let i = 0; i < PREFIX.length; i++) {
        if (this.buffer[i] !== PREFIX[i]) throw new ShapeError('the answer does not start as a success envelope');
      }
      this.shift(PREFIX.length);
      this.prefixDone = true;
    }
    if (this.listEnd < 0) {
      this.listEnd = this.buffer.subarray(0, this.length).indexOf(BRACKET, this.endScanned);
      this.endScanned = this.length;
    }
    const pieces = [];
    for (;;) {
      const limit = this.listEnd >= 0 ? this.listEnd : this.length;
      if (limit < this.pieceBytes) break;
      // Search back from the limit, only over the bytes not searched before.
      const cut = lastBoundary(this.buffer, this.scanned, limit);
      if (cut < 0) {
        this.scanned = Math.max(0, limit - 2);
        break;
      }
      pieces.push(this.buffer.slice(0, cut + 1));
      // The next piece starts at the "{" after the comma.
      this.shift(cut + 2);
      this.scanned = 0;
    }
    return pieces;
  }

  /**
   * Ends the body: returns the last piece (possibly empty) and checks that the envelope closes
   * properly after the list.
   */
  finish() {
    if (!this.prefixDone) throw new ShapeError('the answer is shorter than a success envelope');
    const bytes = this.buffer.subarray(0, this.length);
    const end = this.listEnd;
    if (end < 0 || (end > 0 && bytes[end - 1] !== CLOSE)) throw new ShapeError('the list of the answer is not closed');
    const tail = new TextDecoder().decode(bytes.subarray(end + 1));
    let rest;
    try {
      rest = JSON.parse(`{"data":0${tail}`);
    } catch {
      throw new ShapeError('the answer does not end as an envelope');
    }
    if (rest === null || typeof rest !== 'object') throw new ShapeError('the answer does not end as an envelope');
    return bytes.slice(0, end);
  }
}

/** Parses one piece: the flat objects it holds, as a list. */
export function parsePiece(bytes) {
  if (bytes.length === 0) return [];
  return JSON.parse(`[${new TextDecoder().decode(bytes)}]`);
}

/** Keeps the last `size` bytes, at least, of a body read in chunks. */
export class TailKeeper {
  constructor(size) {
    this.size = size;
    this.chunks = [];
    this.length = 0;
  }

  push(chunk) {
    this.chunks.push(chunk);
    this.length += chunk.length;
    while (this.length - this.chunks[0].length >= this.size) this.length -= this.chunks.shift().length;
  }

  text() {
    const bytes = new Uint8Array(this.length);
    let at = 0;
    for (const chunk of this.chunks) {
      bytes.set(chunk, at);
      at += chunk.length;
    }
    return new TextDecoder().decode(bytes);
  }
}

/**
 * The value of `key` in the tail of a compact success envelope whose data object ends with that
 * key and a flat object of numbers: {"status":"success","data":{...,"key":{...}},"message":...}.
 * Raises ShapeError when the tail does not end so.
 */
export function lastFlatObject(tail, key) {
  const marker = `"${key}":{`;
  for (let at = tail.lastIndexOf(marker); at >= 0; at = tail.lastIndexOf(marker, at - 1)) {
    const open = at + marker.length - 1;
    const close = tail.indexOf('}', open);
    try {
      const value = JSON.parse(tail.slice(open, close + 1));
      // What follows must close the data and then the envelope.
      const rest = JSON.parse(`{"data":{"${key}":0${tail.slice(close + 1)}`);
      if (Object.keys(rest.data).length === 1) return value;
    } catch {
      // The marker stood inside a text; an earlier one may be the key.
    }
  }
  throw new ShapeError(`the answer does not end with "${key}"`);
}
