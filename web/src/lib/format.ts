// Number formats shared by every view.

function fixed(v: number, digits: number): string {
  return (Number.isFinite(v) ? v : 0).toFixed(digits);
}

/** "$" then the value with thousands separators and exactly 2 decimals. */
export function money(v: number): string {
  const n = Number.isFinite(v) ? v : 0;
  return '$' + n.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

/** Thousands separators, no decimals. */
export function grouped(v: number, digits = 0): string {
  const n = Number.isFinite(v) ? v : 0;
  return n.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
}

/** "+" for 0 and above, the value with 2 decimals, "%". */
export function signedPct(v: number): string {
  const n = Number.isFinite(v) ? v : 0;
  return (n >= 0 ? '+' : '') + n.toFixed(2) + '%';
}

/** "+" for 0 and above, then the value with `digits` decimals. */
export function signed(v: number, digits: number): string {
  const n = Number.isFinite(v) ? v : 0;
  return (n >= 0 ? '+' : '') + n.toFixed(digits);
}

export const GREEN = '#00c076';
export const RED = '#e84040';
export const AMBER = '#f7a600';
export const GREY = '#848e9c';

export function signColour(v: number): string {
  return v >= 0 ? GREEN : RED;
}

/** Price with a precision that follows its size: thresholds ascending, digits per band. */
export function price(v: number, bands: Array<[number, number]>, otherwise: number): string {
  for (const [below, digits] of bands) if (v < below) return fixed(v, digits);
  return fixed(v, otherwise);
}

/** Ticker tape: 4 decimals below 1, 2 below 100, else 1. */
export const tapePrice = (v: number) => price(v, [[1, 4], [100, 2]], 1);
/** Markets column and signal cards: 4 decimals below 1, else 2. */
export const listPrice = (v: number) => price(v, [[1, 4]], 2);
/** Single-coin header: 6 below 1, 4 below 100, else 2. */
export const detailPrice = (v: number) => price(v, [[1, 6], [100, 4]], 2);
/** Holdings table: 6 below 1, else 4. */
export const tablePrice = (v: number) => price(v, [[1, 6]], 4);

export { fixed };

/** Hours and minutes of a time stamp in local time. */
export function hoursMinutes(ts: number | string): string {
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

export function localTime(ts: number): string {
  return new Date(ts).toLocaleTimeString();
}
