import { describe, expect, it } from 'vitest';
import {
  activityTone, chipCoins, confidence, entryOf, logTone, priceOf, profitPct, readAssetLocks, readHoldings,
  readMarkets, readTickers, winRate, type Holding,
} from './readers';

const holding = (over: Partial<Holding> = {}): Holding => ({
  instId: 'SOL-USDT', ccy: 'SOL', sz: 2, avgPx: 100, markPx: 110, upl: 20, uplPct: 10, eqUsd: 220, side: 'long', ...over,
});

describe('holdings reader', () => {
  it.each([
    ['a size of 1e-9 is dust', { instId: 'A-USDT', sz: '0.000000001', eqUsd: '50' }, 0],
    ['no size counts 0', { instId: 'A-USDT', eqUsd: '50' }, 0],
    ['worth 0.5 with no mark price', { instId: 'A-USDT', sz: '3', eqUsd: '0.5' }, 0],
    ['worth only by size times mark', { instId: 'A-USDT', sz: '2', eqUsd: '0', markPx: '0.6' }, 1],
    ['a negative size is still held', { instId: 'A-USDT', sz: '-2', eqUsd: '40' }, 1],
  ])('%s', (_n, row, count) => {
    expect(readHoldings({ data: [row] })).toHaveLength(count);
  });

  it('takes the fallback members and fills missing ones', () => {
    const [h] = readHoldings(JSON.stringify([{ instId: 'ETH-USDT', sz: '1', cashBal: '9', unrealizedPnl: '-3', mgnRatio: '3000', avgPx: 'x' }]));
    expect(h).toEqual({ instId: 'ETH-USDT', ccy: 'ETH', sz: 1, avgPx: 0, markPx: 0, upl: -3, uplPct: 0, eqUsd: 3000, side: 'long' });
  });

  it('ignores a reply that is not a list', () => {
    expect(readHoldings({ code: '0' })).toEqual([]);
    expect(readHoldings('null')).toEqual([]);
  });
});

describe('markets and tickers', () => {
  it('keeps USDT pairs only, in reply order, at most 50', () => {
    const rows = [{ instId: 'BTC-USD', last: '1' }, ...Array.from({ length: 60 }, (_, i) => ({ instId: `C${i}-USDT`, last: '1' }))];
    const m = readMarkets({ data: rows });
    expect(m).toHaveLength(50);
    expect(m[0].symbol).toBe('C0');
  });

  it.each([
    ['no open: no change', { last: '10', vol24h: '1000000' }, 0, 0.75],
    ['up 10 %', { last: '110', open24h: '100', vol24h: '0' }, 10, 2],
    ['open of 0: no change', { last: '5', open24h: '0' }, 0, 0],
    ['down 5 %', { last: '95', open24h: '100', vol24h: '100' }, -5, 1.25],
  ])('%s', (_n, row, change, score) => {
    const [m] = readMarkets({ data: [{ instId: 'X-USDT', ...row }] });
    expect(m.change24h).toBeCloseTo(change, 9);
    expect(m.score).toBe(score);
  });

  it('tickers take at most 80 rows and the coin-volume first', () => {
    const rows = Array.from({ length: 90 }, (_, i) => ({ instId: `C${i}-USDT`, last: '2', volCcy24h: i === 0 ? '7' : undefined, vol24h: '3' }));
    const t = readTickers({ data: rows });
    expect(t).toHaveLength(80);
    expect([t[0].vol, t[1].vol]).toEqual([7, 3]);
    expect(t[0].change24h).toBe(0);
  });
});

describe('derived figures', () => {
  it('an entry of 50 with a ticker at 55 is +10 % whatever the average cost', () => {
    const h = holding({ avgPx: 20, markPx: 1 });
    const entry = entryOf(h, { SOL: 50 });
    const price = priceOf(h, [{ symbol: 'SOL', last: 55, change24h: 0, vol: 0, high: 0, low: 0 }]);
    expect(profitPct(price, entry)).toBeCloseTo(10, 9);
  });

  it('falls back to the mark price and the average cost, else no entry', () => {
    expect(priceOf(holding(), [])).toBe(110);
    expect(entryOf(holding(), {})).toBe(100);
    expect(entryOf(holding({ avgPx: 0 }), {})).toBe(0);
    expect(profitPct(110, 0)).toBe(0);
  });

  it.each([[0.5, 92], [2.0, 99], [0, 92], [undefined, 92], [-1, 82], [0.94, 98]])('score %s gives confidence %s', (s, c) => {
    expect(confidence(s)).toBe(c);
  });

  it.each([[0, 0, 0], [3, 1, 75], [1, 2, 33], [2, 1, 67]])('%s wins %s losses is %s %%', (w, l, r) => {
    expect(winRate(w, l)).toBe(r);
  });

  it('chip coins: holdings first, no repeats, at most 30', () => {
    const markets = Array.from({ length: 35 }, (_, i) => ({ symbol: i === 0 ? 'SOL' : `M${i}`, last: 1, change24h: 0, vol24h: 0, score: 0 }));
    const coins = chipCoins([holding()], markets);
    expect(coins[0]).toBe('SOL');
    expect(new Set(coins).size).toBe(coins.length);
    expect(coins).toHaveLength(25);
    expect(chipCoins(Array.from({ length: 35 }, (_, i) => holding({ ccy: `H${i}` })), [])).toHaveLength(30);
  });

  it('asset locks: trail wins over full for the same coin', () => {
    expect(readAssetLocks({ full: ['BTC', 'ETH'], trail: ['ETH'] })).toEqual({ BTC: 'full', ETH: 'trail' });
    expect(readAssetLocks('null')).toEqual({});
  });
});

describe('log line colours', () => {
  it.each([
    ['[12:00:00] ✅ bought SOL', 'green', 'green'],
    ['[12:00:00] SIGNAL BTC', 'green', 'green'],
    ['[12:00:00] ❌ order refused', 'red', 'red'],
    ['[12:00:00] SL hit on ETH', 'red', 'red'],
    ['[12:00:00] TP reached', 'amber', 'amber'],
    ['[12:00:00] Bot stopped', 'grey', 'red'],
    ['[12:00:00] Bot started', 'grey', 'green'],
    ['[12:00:00] ⚠️ low balance', 'grey', 'amber'],
    ['[12:00:00] sold SOL', 'grey', 'red'],
  ])('%s', (line, tab, feed) => {
    expect(logTone(line)).toBe(tab);
    expect(activityTone(line)).toBe(feed);
  });
});
