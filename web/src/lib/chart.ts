// Geometry of the portfolio profit chart, kept apart from drawing so it can be checked.

export interface Point {
  t: number;
  v: number;
}

/** A drawing's size and margins, in the pixels it is shown at (so text keeps its shape). */
export interface Frame {
  width: number;
  height: number;
  top: number;
  right: number;
  bottom: number;
  left: number;
}

export const VIEW: Frame = { width: 1200, height: 400, top: 16, right: 16, bottom: 30, left: 56 };
export const plotWidth = (f: Frame) => f.width - f.left - f.right;
export const plotHeight = (f: Frame) => f.height - f.top - f.bottom;
export const PLOT_W = plotWidth(VIEW);
export const PLOT_H = plotHeight(VIEW);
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

export function yOf(v: number, [lo, hi]: [number, number], f: Frame = VIEW): number {
  return f.top + ((hi - v) / (hi - lo)) * plotHeight(f);
}

/** A time on a series' own span; a span of one instant sits at the left edge. */
export function xOf(t: number, t0: number, t1: number, f: Frame = VIEW): number {
  if (t1 <= t0) return f.left;
  return f.left + ((t - t0) / (t1 - t0)) * plotWidth(f);
}

/** Room between a value label's end and the plot, and before its start. */
export const LABEL_GAP = 6;

/**
 * A frame of the given size whose left margin holds the widest value label: the usual
 * margin, or more when a label (a long signed percentage) would start left of the drawing.
 */
export function frameFor(width: number, height: number, labels: string[], textWidth: (s: string) => number): Frame {
  const widest = Math.max(0, ...labels.map(textWidth));
  return { ...VIEW, width, height, left: Math.max(VIEW.left, Math.ceil(widest) + 2 * LABEL_GAP) };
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
export function timeAt(x: number, first: Point[], f: Frame = VIEW): number | undefined {
  if (first.length === 0 || x < f.left || x > f.left + plotWidth(f)) return undefined;
  const t0 = first[0].t;
  const t1 = first[first.length - 1].t;
  return t0 + ((x - f.left) / plotWidth(f)) * (t1 - t0);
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

export function linePath(points: Point[], range: [number, number], f: Frame = VIEW): string {
  if (points.length === 0) return '';
  const t0 = points[0].t;
  const t1 = points[points.length - 1].t;
  return points
    .map((p, i) => `${i ? 'L' : 'M'}${xOf(p.t, t0, t1, f).toFixed(1)},${yOf(p.v, range, f).toFixed(1)}`)
    .join(' ');
}

/** The line closed down to the zero line, for the filled area. */
export function areaPath(points: Point[], range: [number, number], f: Frame = VIEW): string {
  if (points.length === 0) return '';
  const t0 = points[0].t;
  const t1 = points[points.length - 1].t;
  const zero = yOf(0, range, f).toFixed(1);
  return `${linePath(points, range, f)} L${xOf(t1, t0, t1, f).toFixed(1)},${zero} L${xOf(t0, t0, t1, f).toFixed(1)},${zero} Z`;
}
