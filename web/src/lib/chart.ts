// Geometry of the portfolio profit chart, kept apart from drawing so it can be checked.

export interface Point {
  t: number;
  v: number;
}

export const VIEW = { width: 1200, height: 400, top: 16, right: 16, bottom: 30, left: 56 };
export const PLOT_W = VIEW.width - VIEW.left - VIEW.right;
export const PLOT_H = VIEW.height - VIEW.top - VIEW.bottom;
export const MAX_POINTS = 120;

export const PALETTE = [
  '#00c076', '#007aff', '#fcd535', '#f7931a', '#a855f7',
  '#06b6d4', '#f43f5e', '#84cc16', '#fb923c', '#e879f9',
];

/** Smallest and largest value with 0 included, widened by max(0.5, span * 0.15). */
export function valueRange(series: Point[][]): [number, number] {
  let lo = 0;
  let hi = 0;
  for (const s of series) for (const p of s) {
    if (p.v < lo) lo = p.v;
    if (p.v > hi) hi = p.v;
  }
  const pad = Math.max(0.5, (hi - lo) * 0.15);
  return [lo - pad, hi + pad];
}

export function yOf(v: number, [lo, hi]: [number, number]): number {
  return VIEW.top + ((hi - v) / (hi - lo)) * PLOT_H;
}

/** A time on a series' own span; a span of one instant sits at the left edge. */
export function xOf(t: number, t0: number, t1: number): number {
  if (t1 <= t0) return VIEW.left;
  return VIEW.left + ((t - t0) / (t1 - t0)) * PLOT_W;
}

/** The six grid values, top to bottom. */
export function gridValues([lo, hi]: [number, number]): number[] {
  return Array.from({ length: 6 }, (_, i) => hi - ((hi - lo) * i) / 5);
}

/** Index of the point whose time is nearest `t`; -1 for an empty series. */
export function nearestIndex(points: Point[], t: number): number {
  let best = -1;
  let gap = Infinity;
  points.forEach((p, i) => {
    const d = Math.abs(p.t - t);
    if (d < gap) {
      gap = d;
      best = i;
    }
  });
  return best;
}

/** The time under a surface x on the first series' span, or undefined outside the plot. */
export function timeAt(x: number, first: Point[]): number | undefined {
  if (first.length === 0 || x < VIEW.left || x > VIEW.left + PLOT_W) return undefined;
  const t0 = first[0].t;
  const t1 = first[first.length - 1].t;
  return t0 + ((x - VIEW.left) / PLOT_W) * (t1 - t0);
}

/** A point of `points` at exactly time t, else its last point. */
export function pointAt(points: Point[], t: number): Point | undefined {
  return points.find((p) => p.t === t) ?? points[points.length - 1];
}

/**
 * Adds one point per coin to the series (a new coin is appended to `order`), dropping the
 * oldest point past MAX_POINTS. Returns new containers; the old ones are untouched.
 */
export function addPoints(
  series: Record<string, Point[]>,
  order: string[],
  values: Array<[string, number]>,
  now: number,
): { series: Record<string, Point[]>; order: string[] } {
  const next = { ...series };
  const nextOrder = [...order];
  for (const [coin, v] of values) {
    const s = [...(next[coin] ?? []), { t: now, v }];
    if (s.length > MAX_POINTS) s.splice(0, s.length - MAX_POINTS);
    next[coin] = s;
    if (!nextOrder.includes(coin)) nextOrder.push(coin);
  }
  return { series: next, order: nextOrder };
}

export function linePath(points: Point[], range: [number, number]): string {
  if (points.length === 0) return '';
  const t0 = points[0].t;
  const t1 = points[points.length - 1].t;
  return points
    .map((p, i) => `${i ? 'L' : 'M'}${xOf(p.t, t0, t1).toFixed(1)},${yOf(p.v, range).toFixed(1)}`)
    .join(' ');
}

/** The line closed down to the zero line, for the filled area. */
export function areaPath(points: Point[], range: [number, number]): string {
  if (points.length === 0) return '';
  const t0 = points[0].t;
  const t1 = points[points.length - 1].t;
  const zero = yOf(0, range).toFixed(1);
  return `${linePath(points, range)} L${xOf(t1, t0, t1).toFixed(1)},${zero} L${xOf(t0, t0, t1).toFixed(1)},${zero} Z`;
}
