import { describe, expect, it, vi } from 'vitest';
import { PROFILE_KEY, dbConfig, loadProfile, postOfRow, readPosts, threadPath, type KeyValue } from './community';

function memory(initial?: string): KeyValue & { data: Map<string, string> } {
  const data = new Map<string, string>();
  if (initial !== undefined) data.set(PROFILE_KEY, initial);
  return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
}

describe('trader profile', () => {
  it.each([
    ['no stored profile', undefined],
    ['an unreadable one', '{not json'],
    ['the old shared id', JSON.stringify({ userId: 'user_me', username: 'Old' })],
  ])('%s gets an id of its own, stored at once', (_n, stored) => {
    const s = memory(stored);
    const p = loadProfile(s, () => 'user_0123abcd');
    expect(p.userId).toBe('user_0123abcd');
    expect(JSON.parse(s.data.get(PROFILE_KEY)!).userId).toBe('user_0123abcd');
  });

  it('keeps a stored id and the rest of the profile', () => {
    const s = memory(JSON.stringify({ userId: 'user_feed', username: 'Kim', avatar: '🐉' }));
    const p = loadProfile(s, () => 'other');
    expect(p).toMatchObject({ userId: 'user_feed', username: 'Kim', avatar: '🐉', allowDMs: true });
  });

  it('two installations do not share an id', () => {
    expect(loadProfile(memory()).userId).not.toBe(loadProfile(memory()).userId);
  });
});

describe('hosted database', () => {
  it('without address and key nothing is sent', async () => {
    const f = vi.fn();
    expect(dbConfig({ VITE_COMMUNITY_DB_URL: 'http://db', VITE_COMMUNITY_DB_KEY: '' })).toBeUndefined();
    await expect(readPosts(undefined, f as unknown as typeof fetch)).resolves.toBeUndefined();
    expect(f).not.toHaveBeenCalled();
  });

  it('reads posts newest first with the key as header', async () => {
    const f = vi.fn(async () => new Response('[{"id":1,"author_id":"a","content":"hi","trade_signal":null}]'));
    const posts = await readPosts({ url: 'http://db', key: 'pk' }, f as unknown as typeof fetch);
    const [url, init] = f.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://db/community_posts?select=*&order=created_at.desc&limit=50');
    expect((init.headers as Record<string, string>).apikey).toBe('pk');
    expect(posts![0]).toMatchObject({ id: '1', authorAvatar: '🤖', tradeSignal: undefined, likes: 0, commentsCount: 0 });
  });

  it('a partner id cannot widen the thread filter', () => {
    const path = threadPath('user_me1', 'x),sender_id.neq.(y&limit=1');
    const or = decodeURIComponent(path.split('&or=')[1].split('&order=')[0]);
    expect(or).toBe('(and(sender_id.eq."user_me1",receiver_id.eq."x),sender_id.neq.(y&limit=1"),and(sender_id.eq."x),sender_id.neq.(y&limit=1",receiver_id.eq."user_me1"))');
    expect(path.split('&')).toHaveLength(3);
  });

  it('maps rows with missing parts', () => {
    expect(postOfRow({ author_avatar: null, likes_count: '3', trade_signal: { symbol: 'BTC-USDT', side: 'buy', pnlPct: 1 } })).toMatchObject({
      authorAvatar: '🤖', likes: 3, tradeSignal: { symbol: 'BTC-USDT', pnlPct: 1, entryPrice: 0 },
    });
  });
});
