import { describe, expect, it } from 'vitest';
import { LABEL_GAP, MAX_POINTS, PLOT_H, PLOT_W, VIEW, addPoints, frameFor, nearestIndex, timeAt, valueRange, xOf, yOf } from './chart';

const pts = (...vs: number[]) => vs.map((v, i) => ({ t: 1000 + i * 10, v }));

describe('profit chart scales', () => {
  it.each([
    ['all positive: 0 included, widened by 15 %', [pts(2, 4)], [-0.6, 4.6]],
    ['a flat zero line is widened by 0.5', [pts(0, 0)], [-0.5, 0.5]],
    ['both signs across series', [pts(-2), pts(8)], [-3.5, 9.5]],
    ['no points at all', [], [-0.5, 0.5]],
  ])('%s', (_n, series, [lo, hi]) => {
    const [a, b] = valueRange(series);
    expect(a).toBeCloseTo(lo, 9);
    expect(b).toBeCloseTo(hi, 9);
  });

  it('maps the range onto the plot inside the margins', () => {
    expect(yOf(10, [0, 10])).toBe(VIEW.top);
    expect(yOf(0, [0, 10])).toBe(VIEW.top + PLOT_H);
    expect(xOf(5, 0, 10)).toBe(VIEW.left + PLOT_W / 2);
    expect(xOf(7, 7, 7)).toBe(VIEW.left);
  });

  it('hover picks the nearest point and nothing outside the plot', () => {
    const s = pts(1, 2, 3);
    expect(nearestIndex(s, 1014)).toBe(1);
    expect(nearestIndex([], 5)).toBe(-1);
    expect(timeAt(VIEW.left - 1, s)).toBeUndefined();
    expect(timeAt(VIEW.left + PLOT_W + 1, s)).toBeUndefined();
    expect(timeAt(VIEW.left + PLOT_W, s)).toBe(1020);
  });

  it(`keeps at most ${MAX_POINTS} points per coin and the order coins first got points`, () => {
    let state = { series: {} as Record<string, { t: number; v: number }[]>, order: [] as string[] };
    for (let i = 0; i < 130; i++) state = addPoints(state.series, state.order, [['BTC', i], ...(i > 5 ? [['ETH', -i] as [string, number]] : [])], i);
    expect(state.series.BTC).toHaveLength(MAX_POINTS);
    expect(state.series.BTC[0].v).toBe(10);
    expect(state.order).toEqual(['BTC', 'ETH']);
  });

  it.each([
    ['short labels keep the usual margin', ['+1.50%', '-0.50%'], VIEW.left],
    ['a 9-character label widens it to start inside the drawing', ['+3048.44%', '-404.69%'], 9 * 7 + 2 * LABEL_GAP],
  ])('left margin: %s', (_n, labels, left) => {
    const f = frameFor(900, 300, labels, (s) => s.length * 7);
    expect(f).toEqual({ ...VIEW, width: 900, height: 300, left });
    expect(xOf(0, 0, 10, f) - LABEL_GAP - Math.max(...labels.map((l) => l.length * 7))).toBeGreaterThanOrEqual(LABEL_GAP);
  });

  it('a frame of the shown size maps onto its own pixels', () => {
    const f = frameFor(800, 250, ['+1.00%'], () => 30);
    expect(yOf(10, [0, 10], f)).toBe(f.top);
    expect(yOf(0, [0, 10], f)).toBe(250 - f.bottom);
    expect(xOf(10, 0, 10, f)).toBe(800 - f.right);
    expect(timeAt(800 - f.right, pts(1, 2, 3), f)).toBe(1020);
  });
});
