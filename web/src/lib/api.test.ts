import { describe, expect, it, vi } from 'vitest';
import { asList, invoke, readJson } from './api';

function fakeFetch(status: number, body: string) {
  return vi.fn(async (_url: string, _init?: RequestInit) => new Response(body, { status }));
}

describe('command wrapper over HTTP', () => {
  it.each([
    ['"true" becomes a boolean', 200, 'true', true],
    ['a JSON array becomes a list', 200, '["a","b"]', ['a', 'b']],
    ['plain text stays text', 200, 'Bot stopped', 'Bot stopped'],
    ['an object is parsed', 200, '{"total_usd":12.5}', { total_usd: 12.5 }],
  ])('%s', async (_name, status, body, expected) => {
    const f = fakeFetch(status, body);
    await expect(invoke('x', undefined, { fetch: f as unknown as typeof fetch })).resolves.toEqual(expected);
  });

  it.each([
    ['a failure carries the body', 500, 'Unknown command: get_asset_locks', 'Unknown command: get_asset_locks'],
    ['an empty failure body names the status', 500, '', 'HTTP 500'],
    ['a refused login names its status', 401, '', 'HTTP 401'],
  ])('%s', async (_name, status, body, text) => {
    const f = fakeFetch(status, body);
    await expect(invoke('x', {}, { fetch: f as unknown as typeof fetch })).rejects.toThrow(new RegExp('^' + text + '$'));
  });

  it('posts JSON to /api/<name>, "{}" without arguments', async () => {
    const f = fakeFetch(200, 'ok');
    await invoke('get_portfolio', undefined, { fetch: f as unknown as typeof fetch });
    await invoke('place_order', { side: 'buy', instId: 'BTC-USDT', sz: '5' }, { fetch: f as unknown as typeof fetch });
    const [url0, init0] = f.mock.calls[0];
    expect(url0).toBe('/api/get_portfolio');
    expect(init0).toMatchObject({ method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } });
    expect(f.mock.calls[1][1]?.body).toBe('{"side":"buy","instId":"BTC-USDT","sz":"5"}');
  });

  it('a network failure is a failure, not an exception of another kind', async () => {
    const f = vi.fn(async () => { throw new TypeError('Failed to fetch'); });
    await expect(invoke('x', {}, { fetch: f as unknown as typeof fetch })).rejects.toThrow('Failed to fetch');
  });
});

describe('command wrapper over the window bridge', () => {
  it('hands name and arguments to the bridge and never fetches', async () => {
    const bridge = { invoke: vi.fn(async () => ['BTC']) };
    const f = vi.fn();
    await expect(invoke('get_bot_purchased', undefined, { bridge, fetch: f as unknown as typeof fetch })).resolves.toEqual(['BTC']);
    expect(bridge.invoke).toHaveBeenCalledWith('get_bot_purchased', {});
    expect(f).not.toHaveBeenCalled();
  });

  it.each([
    ['a text rejection', 'No API keys found'],
    ['an Error rejection', new Error('No API keys found')],
  ])('%s becomes the failure text', async (_n, reason) => {
    const bridge = { invoke: vi.fn(async () => { throw reason; }) };
    await expect(invoke('get_portfolio', {}, { bridge, fetch: fetch })).rejects.toThrow(/^No API keys found$/);
  });
});

describe('reading replies', () => {
  it('both delivery paths give the same shapes', () => {
    expect(readJson('{"a":1}')).toEqual(readJson({ a: 1 }));
    expect(asList('["x"]')).toEqual(asList(['x']));
  });
  it.each([[null], [42], ['not json'], ['{"a":1}']])('%j as a list is empty', (v) => {
    expect(asList(v)).toEqual([]);
  });
});
