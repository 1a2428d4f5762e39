// Text forms of the API's numbers: null (a NaN or infinity on the server) always reads as a dash.

export const DASH = '—';

export const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

const grouped = new Map();

function numberFormat(digits) {
  let format = grouped.get(digits);
  if (!format) {
    format = new Intl.NumberFormat('en-US', {
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
      useGrouping: true,
    });
    grouped.set(digits, format);
  }
  return format;
}

function isNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

/** A fixed-decimals number with thousands separators; -0.00 reads 0.00. */
export function formatNumber(value, digits = 2) {
  if (!isNumber(value)) return DASH;
  const text = numberFormat(digits).format(value);
  return /^-0(\.0*)?$/.test(text) ? text.slice(1) : text;
}

/** A value that is already a percentage (12.5 means 12.5 %). */
export function formatPercent(value, digits = 2) {
  return isNumber(value) ? `${formatNumber(value, digits)} %` : DASH;
}

/** A fraction shown as a percentage (0.125 means 12.50 %). */
export function formatFraction(value, digits = 2) {
  return isNumber(value) ? formatPercent(value * 100, digits) : DASH;
}

export function formatInteger(value) {
  return isNumber(value) ? formatNumber(value, 0) : DASH;
}

/** A price: more decimals for small prices so that a move of one tick stays visible. */
export function formatPrice(value) {
  if (!isNumber(value)) return DASH;
  const magnitude = Math.abs(value);
  return formatNumber(value, magnitude >= 1000 ? 2 : magnitude >= 1 ? 4 : 6);
}

function pad(number) {
  return number < 10 ? `0${number}` : String(number);
}

/** Unix seconds as a UTC date and time, "2024-03-01 14:30" (seconds only when not zero). */
export function formatTime(seconds) {
  if (!isNumber(seconds)) return DASH;
  const date = new Date(seconds * 1000);
  if (Number.isNaN(date.getTime())) return String(seconds);
  const day = `${date.getUTCFullYear()}-${pad(date.getUTCMonth() + 1)}-${pad(date.getUTCDate())}`;
  const time = `${pad(date.getUTCHours())}:${pad(date.getUTCMinutes())}`;
  const secs = date.getUTCSeconds();
  return secs ? `${day} ${time}:${pad(secs)}` : `${day} ${time}`;
}

/** A holding time in seconds as "3d 4h", "2h 05m" or "45s". */
export function formatDuration(seconds) {
  if (!isNumber(seconds)) return DASH;
  const sign = seconds < 0 ? '-' : '';
  let rest = Math.round(Math.abs(seconds));
  const days = Math.floor(rest / 86400);
  rest -= days * 86400;
  const hours = Math.floor(rest / 3600);
  rest -= hours * 3600;
  const minutes = Math.floor(rest / 60);
  if (days) return `${sign}${days}d ${hours}h`;
  if (hours) return `${sign}${hours}h ${pad(minutes)}m`;
  if (minutes) return `${sign}${minutes}m ${pad(rest - minutes * 60)}s`;
  return `${sign}${rest}s`;
}

/** The sign class of a number for colouring: "up", "down" or "" for zero and null. */
export function signClass(value) {
  if (!isNumber(value) || value === 0) return '';
  return value > 0 ? 'up' : 'down';
}
