import { describe, expect, it } from 'vitest';
import {
  engineOf, engineSettings, fieldsFromStored, initialFields, mergeSettings, numberOr, presetSettings, presetTitle,
  saveAllSettings, wholeOr,
} from './strategy';

describe('number readings', () => {
  it.each([
    ['abc', 8, 0.3], ['0', 8, 0.3], ['12.7', 12, 12.7], ['', 8, 0.3], ['1e3', 8, 0.3], [' 5 ', 5, 5], ['-2.5', -2, -2.5], ['0.2', 8, 0.2],
  ])('%j reads as whole %s and number %s', (t, whole, n) => {
    expect(wholeOr(t, 8)).toBe(whole);
    expect(numberOr(t, 0.3)).toBe(n);
  });
});

describe('fields from stored settings', () => {
  it('skips 0, false and empty values, takes booleans for the box', () => {
    const f = fieldsFromStored({ maxOpen: 0, takeProfitPct: 4.5, stopLossPct: '', autoConvert: false, botEngine: 'ai' }, initialFields());
    expect(f.maxOpen).toBe('8');
    expect(f.takeProfitPct).toBe('4.5');
    expect(f.stopLossPct).toBe('1.5');
    expect(f.autoConvert).toBe(false);
  });
  it('an unreadable reply leaves the fields', () => {
    expect(fieldsFromStored('x', initialFields())).toEqual(initialFields());
  });
});

describe('what the page writes', () => {
  it('Save All sends the ten keys with their defaults', () => {
    const s = saveAllSettings({ ...initialFields(), maxOpen: 'abc', minSignalScore: '0' });
    expect(Object.keys(s).sort()).toEqual(['autoConvert', 'maxInvestPct', 'maxOpen', 'minSignalScore', 'minTradeSizeUsd',
      'profitReinvestPct', 'stopLossPct', 'takeProfitPct', 'trailDropPct', 'trailingStopPct']);
    expect([s.maxOpen, s.minSignalScore]).toEqual([8, 0.3]);
  });
  it('Breakout sends six keys, trailingStopPct 1.5 among them', () => {
    expect(presetSettings('breakout_20bar', initialFields())).toEqual({
      minSignalScore: 0.5, takeProfitPct: 4, stopLossPct: 2, trailingStopPct: 1.5, maxOpen: 8, trailDropPct: 1,
    });
  });
  it.each([['AI', 'ai'], ['MATH', 'math']] as const)('engine %s sends botEngine %s', (e, v) => {
    expect(engineSettings(e, initialFields()).botEngine).toBe(v);
  });
  it('a write keeps the stored keys it does not change', () => {
    const stored = { botEngine: 'ai', maxInvestPct: 25, takeProfitPct: 3 };
    const afterSave = mergeSettings(stored, saveAllSettings(initialFields()));
    expect(afterSave.botEngine).toBe('ai');
    const afterPreset = mergeSettings(afterSave, presetSettings('triple_ema', initialFields()));
    expect(afterPreset).toMatchObject({ botEngine: 'ai', maxInvestPct: 10, takeProfitPct: 5 });
    expect(mergeSettings(null, { a: 1 })).toEqual({ a: 1 });
  });
  it('the engine buttons follow the stored engine', () => {
    expect([engineOf({ botEngine: 'ai' }), engineOf({ botEngine: 'math' }), engineOf({}), engineOf(null)]).toEqual(['AI', 'MATH', 'MATH', 'MATH']);
  });
  it.each([['breakout_20bar', 'BREAKOUT 20BAR'], ['momentum_sniper', 'MOMENTUM SNIPER'], ['vol_rank', 'VOL RANK']])('%s titles as %s', (id, t) => {
    expect(presetTitle(id)).toBe(t);
  });
});
