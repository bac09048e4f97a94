import { describe, expect, it } from 'vitest';
import { MAX_POINTS, PLOT_H, PLOT_W, VIEW, addPoints, nearestIndex, timeAt, valueRange, xOf, yOf } from './chart';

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
});
