import { describe, expect, it } from 'vitest';
import { detailPrice, fixed, listPrice, money, signedPct, tablePrice, tapePrice } from './format';

describe('formats', () => {
  it.each([[1234567.891, '$1,234,567.89'], [0, '$0.00'], [-12.5, '$-12.50'], [NaN, '$0.00']])('money %s', (v, s) => {
    expect(money(v)).toBe(s);
  });
  it.each([[0, '+0.00%'], [4.85, '+4.85%'], [-1.234, '-1.23%']])('signed percentage %s', (v, s) => {
    expect(signedPct(v)).toBe(s);
  });
  it.each([
    [0.123456789, '0.1235', '0.1235', '0.123457', '0.123457'],
    [50.5, '50.50', '50.50', '50.5000', '50.5000'],
    [65000.123, '65000.1', '65000.12', '65000.12', '65000.1230'],
  ])('price %s in tape, list, detail and table', (v, tape, list, detail, table) => {
    expect([tapePrice(v), listPrice(v), detailPrice(v), tablePrice(v)]).toEqual([tape, list, detail, table]);
  });
  it('sells a size of 2.5 as exactly 8 decimals', () => {
    expect(fixed(2.5, 8)).toBe('2.50000000');
  });
});
