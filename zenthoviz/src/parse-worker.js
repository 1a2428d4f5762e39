// Parses pieces of a curve answer into columns; several of these run side by side per curve.
import { parsePiece } from './stream.js';
import { extractColumns } from './series.js';

self.onmessage = ({ data: { seq, bytes, keys } }) => {
  try {
    const columns = extractColumns(parsePiece(new Uint8Array(bytes)), keys);
    self.postMessage({ seq, ok: true, columns }, columns.values.map((column) => column.buffer));
  } catch (error) {
    self.postMessage({ seq, ok: false, error: String(error && error.message ? error.message : error) });
  }
};
