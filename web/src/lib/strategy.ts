// Strategy fields, presets and the objects the page writes with update_strategy_settings.

export type FieldKey =
  | 'minSignalScore' | 'maxOpen' | 'takeProfitPct' | 'trailDropPct' | 'stopLossPct'
  | 'maxInvestPct' | 'profitReinvestPct' | 'minTradeSizeUsd';

export interface FieldDef {
  key: FieldKey;
  label: string;
  initial: string;
  hint: string;
}

export const FIELDS: FieldDef[] = [
  { key: 'minSignalScore', label: 'Min Signal Score', initial: '0.30', hint: '0.30 = more trades · 0.9 = fewer/safer' },
  { key: 'maxOpen', label: 'Max Open Positions', initial: '8', hint: 'Max concurrent spot holdings' },
  { key: 'takeProfitPct', label: 'Take Profit %', initial: '3.0', hint: 'Activates trailing stop mode' },
  { key: 'trailDropPct', label: 'Trail Drop %', initial: '1.0', hint: 'Sell when price drops this % from peak' },
  { key: 'stopLossPct', label: 'Stop Loss %', initial: '1.5', hint: 'Hard stop floor to prevent deep losses' },
  { key: 'maxInvestPct', label: 'Max Invest % per Trade', initial: '10.0', hint: '% of total portfolio invested per buy order (e.g. 10%, 25%, 50%)' },
  { key: 'profitReinvestPct', label: 'Profit Reinvest % Bonus', initial: '10.0', hint: '% of realized profit reinvested on top of base amount' },
  { key: 'minTradeSizeUsd', label: 'Min Trade Size ($)', initial: '10.0', hint: 'Minimum USD floor per buy (default $10 to hit exchange min)' },
];

/** Texts of the fields, plus the held trailingStopPct and the auto-convert box. */
export interface StrategyFields {
  minSignalScore: string;
  maxOpen: string;
  takeProfitPct: string;
  trailDropPct: string;
  stopLossPct: string;
  maxInvestPct: string;
  profitReinvestPct: string;
  minTradeSizeUsd: string;
  trailingStopPct: string;
  autoConvert: boolean;
}

export function initialFields(): StrategyFields {
  const f = Object.fromEntries(FIELDS.map((d) => [d.key, d.initial])) as Record<FieldKey, string>;
  return { ...f, trailingStopPct: '1.3', autoConvert: true };
}

export interface Preset {
  id: string;
  name: string;
  description: string;
}

export const PRESETS: Preset[] = [
  { id: 'momentum_sniper', name: 'Momentum Sniper', description: 'Score = |chg|/5 + log(vol)/8. Fire when score > threshold and chg > 0.5%.' },
  { id: 'breakout_20bar', name: '20-Bar Breakout', description: 'Buy when price breaks above 20-bar high with volume surge. TP 4%, SL 2%.' },
  { id: 'triple_ema', name: 'Triple EMA', description: 'Enter when EMA5 > EMA10 > EMA20 aligned bullish. Trail 1.3%.' },
  { id: 'vwap_reversion', name: 'VWAP Reversion', description: 'Buy dips to VWAP in uptrend, sell at 2% above VWAP. Daily reset.' },
  { id: 'vol_rank', name: 'Volume Rank', description: 'Top-5 volume-ranked coins at breakout. Hold until volume fades.' },
];

export const QUICK = [
  { id: 'momentum_sniper', label: 'Momentum' },
  { id: 'breakout_20bar', label: 'Breakout' },
  { id: 'triple_ema', label: 'Triple EMA' },
];

export interface PresetValues {
  minSignalScore: string;
  takeProfitPct: string;
  stopLossPct: string;
  trailingStopPct: string;
}

export function presetValues(id: string): PresetValues {
  if (id === 'breakout_20bar') return { minSignalScore: '0.50', takeProfitPct: '4.0', stopLossPct: '2.0', trailingStopPct: '1.5' };
  if (id === 'triple_ema') return { minSignalScore: '0.40', takeProfitPct: '5.0', stopLossPct: '1.3', trailingStopPct: '1.3' };
  return { minSignalScore: '0.30', takeProfitPct: '3.0', stopLossPct: '1.5', trailingStopPct: '1.3' };
}

export interface WizardStrategy {
  id: string;
  name: string;
  risk: string;
  colour: string;
  description: string;
  preset: string;
}

export const WIZARD_STRATEGIES: WizardStrategy[] = [
  { id: 'momentum', name: 'Momentum Sniper', risk: 'High', colour: '#f6465d', description: 'Fast entries on breakout momentum.', preset: 'momentum_sniper' },
  { id: 'breakout', name: '20-Bar Breakout', risk: 'Medium', colour: '#f7a600', description: 'Classic Donchian breakout system.', preset: 'breakout_20bar' },
  { id: 'triple_ema', name: 'Triple EMA', risk: 'Low', colour: '#00c076', description: 'Trend following with multiple EMAs.', preset: 'triple_ema' },
  { id: 'vwap', name: 'VWAP Reversion', risk: 'Medium', colour: '#007aff', description: 'Mean reversion around daily VWAP.', preset: 'vwap_reversion' },
  { id: 'volume', name: 'Volume Rank', risk: 'High', colour: '#8a2be2', description: 'Volume anomaly detection.', preset: 'vol_rank' },
];

const DECIMAL = /^\s*[+-]?(\d+\.?\d*|\.\d+)\s*$/;

/** The text read as a decimal number; d when it does not read as one or reads as 0. */
export function numberOr(textValue: string, d: number): number {
  if (!DECIMAL.test(textValue)) return d;
  const n = Number(textValue);
  return n === 0 || !Number.isFinite(n) ? d : n;
}

/** As numberOr, with the digits after a decimal point dropped. */
export function wholeOr(textValue: string, d: number): number {
  if (!DECIMAL.test(textValue)) return d;
  const n = Math.trunc(Number(textValue));
  return n === 0 || !Number.isFinite(n) ? d : n;
}

const FILLED: Array<FieldKey | 'trailingStopPct'> = [
  'minSignalScore', 'maxOpen', 'takeProfitPct', 'stopLossPct', 'trailingStopPct',
  'trailDropPct', 'maxInvestPct', 'profitReinvestPct', 'minTradeSizeUsd',
];

/** Fields after reading the stored settings: present values other than 0, false and "" win. */
export function fieldsFromStored(stored: unknown, fields: StrategyFields): StrategyFields {
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return fields;
  const s = stored as Record<string, unknown>;
  const next = { ...fields };
  for (const k of FILLED) {
    const v = s[k];
    if (v === undefined || v === null || v === 0 || v === false || v === '') continue;
    next[k] = typeof v === 'string' ? v : String(v);
  }
  if (typeof s.autoConvert === 'boolean') next.autoConvert = s.autoConvert;
  return next;
}

export type Settings = Record<string, unknown>;

export function saveAllSettings(f: StrategyFields): Settings {
  return {
    minSignalScore: numberOr(f.minSignalScore, 0.3),
    maxOpen: wholeOr(f.maxOpen, 8),
    takeProfitPct: numberOr(f.takeProfitPct, 3),
    stopLossPct: numberOr(f.stopLossPct, 1.5),
    trailingStopPct: numberOr(f.trailingStopPct, 1.3),
    trailDropPct: numberOr(f.trailDropPct, 1),
    maxInvestPct: numberOr(f.maxInvestPct, 10),
    profitReinvestPct: numberOr(f.profitReinvestPct, 10),
    minTradeSizeUsd: numberOr(f.minTradeSizeUsd, 10),
    autoConvert: f.autoConvert,
  };
}

export function presetSettings(id: string, f: StrategyFields): Settings {
  const p = presetValues(id);
  return {
    minSignalScore: Number(p.minSignalScore),
    takeProfitPct: Number(p.takeProfitPct),
    stopLossPct: Number(p.stopLossPct),
    trailingStopPct: Number(p.trailingStopPct),
    maxOpen: wholeOr(f.maxOpen, 8),
    trailDropPct: numberOr(f.trailDropPct, 1),
  };
}

export function engineSettings(engine: 'MATH' | 'AI', f: StrategyFields): Settings {
  return {
    botEngine: engine.toLowerCase(),
    minSignalScore: numberOr(f.minSignalScore, 0.3),
    maxOpen: wholeOr(f.maxOpen, 8),
    takeProfitPct: numberOr(f.takeProfitPct, 3),
    stopLossPct: numberOr(f.stopLossPct, 1.5),
    trailingStopPct: numberOr(f.trailingStopPct, 1.3),
    trailDropPct: numberOr(f.trailDropPct, 1),
  };
}

/**
 * The stored object replaces nothing it is not told to: a write carries the stored keys
 * it does not change, so one write never drops another's keys.
 */
export function mergeSettings(stored: unknown, own: Settings): Settings {
  const base = stored && typeof stored === 'object' && !Array.isArray(stored) ? (stored as Settings) : {};
  const merged: Settings = { ...base, ...own };
  return Object.fromEntries(Object.keys(merged).sort().map((k) => [k, merged[k]]));
}

export function engineOf(stored: unknown): 'MATH' | 'AI' {
  const s = stored as Settings | null;
  return s && typeof s === 'object' && s.botEngine === 'ai' ? 'AI' : 'MATH';
}

/** "BREAKOUT 20BAR" from breakout_20bar: upper case, first "_" a blank. */
export function presetTitle(id: string): string {
  return id.toUpperCase().replace('_', ' ');
}
