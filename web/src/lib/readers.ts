// Turn command replies into the page's records. Each reader takes the reply value as the
// wrapper gives it (text or already-parsed JSON) and never throws on odd rows.
import { readJson } from './api';

export interface Holding {
  instId: string;
  ccy: string;
  sz: number;
  avgPx: number;
  markPx: number;
  upl: number;
  uplPct: number;
  eqUsd: number;
  side: string;
}

export interface MarketRow {
  symbol: string;
  last: number;
  change24h: number;
  vol24h: number;
  score: number;
}

export interface Ticker {
  symbol: string;
  last: number;
  change24h: number;
  vol: number;
  high: number;
  low: number;
}

export type Row = Record<string, unknown>;

/** A number, or a text that reads as one; anything else is undefined. */
export function numberOf(v: unknown): number | undefined {
  if (typeof v === 'number') return Number.isFinite(v) ? v : undefined;
  if (typeof v !== 'string' || v.trim() === '') return undefined;
  const n = Number(v);
  return Number.isFinite(n) ? n : undefined;
}

export const num = (v: unknown, fallback = 0): number => numberOf(v) ?? fallback;

function firstNumber(row: Row, ...keys: string[]): number {
  for (const k of keys) {
    const n = numberOf(row[k]);
    if (n !== undefined) return n;
  }
  return 0;
}

function text(v: unknown): string | undefined {
  return typeof v === 'string' ? v : undefined;
}

function rowsOf(value: unknown): Row[] {
  const data = Array.isArray(value) ? value : (value as { data?: unknown } | null)?.data;
  return Array.isArray(data) ? data.filter((r): r is Row => typeof r === 'object' && r !== null) : [];
}

export const coinOf = (instId: string) => instId.replace(/-USDT$/, '');

export function readHoldings(reply: unknown): Holding[] {
  const out: Holding[] = [];
  for (const row of rowsOf(readJson(reply))) {
    const szText = row.sz === undefined ? '0' : row.sz;
    if (Math.abs(num(szText)) <= 1e-8) continue;
    const instId = text(row.instId) ?? '';
    const h: Holding = {
      instId,
      ccy: text(row.ccy) ?? coinOf(instId),
      sz: firstNumber(row, 'sz', 'cashBal'),
      avgPx: num(row.avgPx),
      markPx: num(row.markPx),
      upl: firstNumber(row, 'upl', 'unrealizedPnl'),
      uplPct: num(row.uplPct),
      eqUsd: firstNumber(row, 'eqUsd', 'mgnRatio'),
      side: text(row.side) ?? 'long',
    };
    const value = h.eqUsd > 0 ? h.eqUsd : h.sz * h.markPx;
    if (value < 1) continue;
    out.push(h);
  }
  return out;
}

function change(row: Row, last: number): number {
  const open = numberOf(row.open24h) ?? last;
  return open > 0 ? ((last - open) / open) * 100 : 0;
}

export function scoreOf(change24h: number, vol24h: number): number {
  const s = Math.abs(change24h) / 5 + (vol24h > 0 ? Math.log10(vol24h) / 8 : 0);
  return Math.round(s * 1000) / 1000;
}

export function readMarkets(reply: unknown): MarketRow[] {
  return rowsOf(readJson(reply))
    .filter((r) => typeof r.instId === 'string' && r.instId.endsWith('-USDT'))
    .slice(0, 50)
    .map((r) => {
      const last = num(r.last);
      const change24h = change(r, last);
      const vol24h = num(r.vol24h);
      return { symbol: coinOf(r.instId as string), last, change24h, vol24h, score: scoreOf(change24h, vol24h) };
    });
}

export function readTickers(reply: unknown): Ticker[] {
  return rowsOf(readJson(reply))
    .slice(0, 80)
    .map((r) => {
      const last = num(r.last);
      return {
        symbol: coinOf(text(r.instId) ?? ''),
        last,
        change24h: change(r, last),
        vol: firstNumber(r, 'volCcy24h', 'vol24h'),
        high: num(r.high24h),
        low: num(r.low24h),
      };
    });
}

export function readOpenOrders(reply: unknown): Row[] | undefined {
  const v = readJson(reply) as { data?: unknown } | null;
  if (v && typeof v === 'object' && 'data' in v) return Array.isArray(v.data) ? (v.data as Row[]) : [];
  return undefined;
}

export type LockMark = 'full' | 'trail';

export function readAssetLocks(reply: unknown): Record<string, LockMark> {
  const v = readJson(reply) as { full?: unknown; trail?: unknown } | null;
  const marks: Record<string, LockMark> = {};
  if (!v || typeof v !== 'object') return marks;
  for (const c of Array.isArray(v.full) ? v.full : []) if (typeof c === 'string') marks[c] = 'full';
  for (const c of Array.isArray(v.trail) ? v.trail : []) if (typeof c === 'string') marks[c] = 'trail';
  return marks;
}

/** An object whose members are all numbers (or numeric texts) gives the entry prices. */
export function readEntryPrices(reply: unknown): Record<string, number> | undefined {
  const v = readJson(reply);
  if (!v || typeof v !== 'object' || Array.isArray(v)) return undefined;
  const out: Record<string, number> = {};
  for (const [k, x] of Object.entries(v)) {
    const n = numberOf(x);
    if (n !== undefined) out[k] = n;
  }
  return out;
}

export interface PortfolioSummary {
  total_usd?: number;
  cash_usd?: number;
  open_count?: number;
  wins?: number;
  losses?: number;
  [k: string]: unknown;
}

export function readPortfolio(reply: unknown): PortfolioSummary {
  const v = readJson(reply);
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as PortfolioSummary) : {};
}

/** Price of a held coin: its ticker's last, else the holding's mark. */
export function priceOf(h: Holding, tickers: Ticker[]): number {
  const t = tickers.find((x) => x.symbol === h.ccy);
  return t ? t.last : h.markPx;
}

/** The user's own entry price when set, else the exchange's average cost when above 0. */
export function entryOf(h: Holding, entries: Record<string, number>): number {
  const own = entries[h.ccy];
  if (own !== undefined) return own;
  return h.avgPx > 0 ? h.avgPx : 0;
}

export function profitPct(price: number, entry: number): number {
  return entry > 0 ? ((price - entry) / entry) * 100 : 0;
}

export function winRate(wins: number, losses: number): number {
  return wins + losses === 0 ? 0 : Math.round((wins / (wins + losses)) * 100);
}

/** 85 + score*14, held in 82..99; a score of 0 or none counts 0.5. */
export function confidence(score: number | undefined): number {
  const s = score ? score : 0.5;
  return Math.min(99, Math.max(82, Math.round(85 + s * 14)));
}

/** Holdings' coins, then the first 25 market symbols, without repeats, at most 30. */
export function chipCoins(holdings: Holding[], markets: MarketRow[]): string[] {
  const out: string[] = [];
  for (const c of [...holdings.map((h) => h.ccy), ...markets.slice(0, 25).map((m) => m.symbol)]) {
    if (!out.includes(c)) out.push(c);
  }
  return out.slice(0, 30);
}

export type Tone = 'green' | 'red' | 'amber' | 'grey';

function toneBy(line: string, green: string[], red: string[], amber: string[]): Tone {
  if (green.some((w) => line.includes(w))) return 'green';
  if (red.some((w) => line.includes(w))) return 'red';
  if (amber.some((w) => line.includes(w))) return 'amber';
  return 'grey';
}

export const logTone = (line: string) => toneBy(line, ['✅', 'SIGNAL'], ['❌', 'SL'], ['TP', '📈']);
export const activityTone = (line: string) =>
  toneBy(line, ['✅', 'SIGNAL', 'bought', 'started'], ['❌', 'SL', 'sold', 'stopped'], ['TP', '📈', '⚠️']);

/** Any list element shown as a text line. */
export function lineText(v: unknown): string {
  return typeof v === 'string' ? v : JSON.stringify(v);
}
