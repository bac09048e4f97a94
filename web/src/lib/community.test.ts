import { describe, expect, it, vi } from 'vitest';
import {
  PROFILE_KEY, addMessage, addPost, clipped, dbConfig, loadProfile, postOfRow, readPosts, signIn, storeProfile, storeSession, storedSession, threadPath,
  type DbConfig, type KeyValue, type Locks, type Session,
} from './community';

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

  it('keeps a stored sign-in and drops a malformed one', () => {
    const session: Session = { userId: 'u1', accessToken: 'at', refreshToken: 'rt', expiresAt: 5 };
    expect(storedSession(memory(JSON.stringify({ userId: 'u1', session })))).toEqual(session);
    expect(storedSession(memory(JSON.stringify({ userId: 'u1', session: { accessToken: 'at' } })))).toBeUndefined();
  });

  it('a profile saved from an older copy keeps the sign-in another tab stored since', () => {
    const s = memory();
    storeSession(s, { userId: 'u1', accessToken: 'at1', refreshToken: 'rt1', expiresAt: 5 });
    const copy = loadProfile(s);
    const renewed: Session = { userId: 'u1', accessToken: 'at2', refreshToken: 'rt2', expiresAt: 9 };
    storeSession(s, renewed);
    storeProfile(s, { ...copy, username: 'Renamed', userId: 'stale' });
    expect(storedSession(s)).toEqual(renewed);
    expect(loadProfile(s)).toMatchObject({ userId: 'u1', username: 'Renamed' });
    expect(loadProfile(s)).not.toHaveProperty('session');
  });

  it('two installations do not share an id', () => {
    expect(loadProfile(memory()).userId).not.toBe(loadProfile(memory()).userId);
  });
});

const DB: DbConfig = { url: 'https://p.example/rest/v1', authUrl: 'https://p.example/auth/v1', key: 'pk' };
const NOW = 1_800_000_000_000;
const answer = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });
const grant = (id: string, token: string) => ({
  access_token: token, token_type: 'bearer', expires_in: 3600, expires_at: NOW / 1000 + 3600, refresh_token: 'rt-' + token, user: { id },
});
type Call = [string, RequestInit];
const calls = (f: ReturnType<typeof vi.fn>) => (f.mock.calls as unknown as Call[]).map(([url, init]) => [url, init.body]);

describe('hosted database settings', () => {
  it.each([
    ['the provider\'s REST root', 'https://p.example/rest/v1/', 'pk', { url: 'https://p.example/rest/v1', authUrl: 'https://p.example/auth/v1', key: 'pk' }],
    ['no key', 'https://p.example/rest/v1', ' ', undefined],
    ['no address', '', 'pk', undefined],
    ['a root outside the provider\'s layout', 'https://p.example/api', 'pk', undefined],
  ])('%s', (_n, url, key, config) => {
    expect(dbConfig({ VITE_COMMUNITY_DB_URL: url, VITE_COMMUNITY_DB_KEY: key })).toEqual(config);
  });

  it('without them nothing is sent', async () => {
    const f = vi.fn();
    await expect(readPosts(undefined, f as unknown as typeof fetch)).resolves.toBeUndefined();
    await expect(addMessage(undefined, { id: 'm', senderId: 'a', senderName: 'A', receiverId: 'b', text: 'x', timestamp: 0, read: true },
      f as unknown as typeof fetch)).resolves.toBe(false);
    expect(f).not.toHaveBeenCalled();
  });
});

describe('sign-in', () => {
  const kept = (expiresAt: number): Session => ({ userId: 'u-old', accessToken: 'at-old', refreshToken: 'rt-old', expiresAt });
  const SIGNUP = ['https://p.example/auth/v1/signup', '{}'];
  const REFRESH = ['https://p.example/auth/v1/token?grant_type=refresh_token', '{"refresh_token":"rt-old"}'];
  const stored = (s?: Session) => memory(s && JSON.stringify({ userId: s.userId, username: 'Kim', session: s }));
  const clock = () => NOW;
  const pause = async () => {};
  // A sign-in another tab stored meanwhile: its refresh token is not the one this tab read.
  const otherTab = grant('u-old', 'at-tab');
  const fromOtherTab = { userId: 'u-old', accessToken: 'at-tab', refreshToken: 'rt-at-tab', expiresAt: NOW + 3600_000 };

  it.each([
    ['a first use signs up', undefined, [answer(200, grant('u-new', 'at-new'))], [SIGNUP], { userId: 'u-new', accessToken: 'at-new' }],
    ['a lasting session is used as it is', kept(NOW + 3600_000), [], [], { userId: 'u-old', accessToken: 'at-old' }],
    ['one about to expire is refreshed, same user', kept(NOW + 30_000), [answer(200, grant('u-old', 'at-2'))], [REFRESH],
      { userId: 'u-old', accessToken: 'at-2', refreshToken: 'rt-at-2', expiresAt: NOW + 3600_000 }],
    ['a refused refresh token still stored signs up anew', kept(NOW - 1),
      [answer(400, { error: 'invalid_grant' }), answer(200, grant('u-new', 'at-new'))], [REFRESH, SIGNUP], { userId: 'u-new' }],
    ['a failing provider gives nothing, without a new sign-up', kept(NOW - 1), [answer(503, {})], [REFRESH], undefined],
    ['so does a rate limit', kept(NOW - 1), [answer(429, { msg: 'Request rate limit reached' })], [REFRESH], undefined],
    ['an answer without a user gives nothing', undefined, [answer(200, { access_token: 'a', refresh_token: 'r' })], [SIGNUP], undefined],
    ['an offline first use gives nothing', undefined, [], [SIGNUP], undefined],
    ['a refused sign-up gives nothing', undefined, [answer(422, { msg: 'Anonymous sign-ins are disabled' })], [SIGNUP], undefined],
  ])('%s', async (_n, before, answers, sent, expected) => {
    const queue = [...answers];
    const f = vi.fn(async () => queue.shift() ?? Promise.reject(new Error('offline')));
    const storage = stored(before);
    const s = await signIn(DB, storage, { fetch: f as unknown as typeof fetch, locks: null, clock, pause });
    expect(calls(f)).toEqual(sent);
    for (const [, init] of f.mock.calls as unknown as Call[]) {
      expect(init.headers).toEqual({ apikey: 'pk', 'Content-Type': 'application/json' });
    }
    if (expected === undefined) expect(s).toBeUndefined();
    else expect(s).toMatchObject(expected);
    expect(storedSession(storage), 'what is stored').toEqual(s ?? before);
    expect(loadProfile(storage).username).toBe(before ? 'Kim' : 'KorvexTrader');
  });

  it('takes expires_in when the answer has no expires_at', async () => {
    const { expires_at: _, ...body } = grant('u', 'at');
    const s = await signIn(DB, memory(), { fetch: (async () => answer(200, { ...body, expires_in: 60 })) as unknown as typeof fetch, locks: null, clock });
    expect(s?.expiresAt).toBe(NOW + 60_000);
  });

  it('uses the tokens another tab renewed while this one waited for its turn', async () => {
    const storage = stored(kept(NOW - 1));
    const locks: Locks = { request: async (_name, task) => { storeSession(storage, fromOtherTab); return task(); } };
    const f = vi.fn();
    await expect(signIn(DB, storage, { fetch: f as unknown as typeof fetch, locks, clock })).resolves.toEqual(fromOtherTab);
    expect(f).not.toHaveBeenCalled();
  });

  it('a refresh refused because another tab used the token first takes that tab\'s tokens, without a sign-up', async () => {
    const storage = stored(kept(NOW - 1));
    const f = vi.fn(async () => {
      storeSession(storage, fromOtherTab);
      return answer(400, { error: 'invalid_grant' });
    });
    await expect(signIn(DB, storage, { fetch: f as unknown as typeof fetch, locks: null, clock })).resolves.toEqual(fromOtherTab);
    expect(calls(f)).toEqual([REFRESH]);
  });

  it('a refusal waits a moment for another tab\'s renewal to show before it signs up', async () => {
    const storage = stored(kept(NOW - 1));
    const f = vi.fn(async () => answer(400, { error: 'invalid_grant' }));
    const shows = vi.fn(async () => storeSession(storage, fromOtherTab));
    await expect(signIn(DB, storage, { fetch: f as unknown as typeof fetch, locks: null, clock, pause: shows })).resolves.toEqual(fromOtherTab);
    expect(calls(f)).toEqual([REFRESH]);
    expect(shows).toHaveBeenCalledOnce();
  });

  it('without Web Locks the page\'s own renewals still run one at a time', async () => {
    const storage = stored(kept(NOW - 1));
    const f = vi.fn(async () => answer(200, otherTab));
    const both = await Promise.all([1, 2].map(() => signIn(DB, storage, { fetch: f as unknown as typeof fetch, locks: null, clock })));
    expect(both).toEqual([fromOtherTab, fromOtherTab]);
    expect(calls(f)).toEqual([REFRESH]);
  });
});

describe('hosted database', () => {
  const session: Session = { userId: 'u-me', accessToken: 'at-me', refreshToken: 'rt', expiresAt: NOW };

  it('reads posts newest first with the key and the user\'s token', async () => {
    const f = vi.fn(async () => new Response('[{"id":1,"author_id":"a","content":"hi","trade_signal":null}]'));
    const posts = await readPosts({ db: DB, session }, f as unknown as typeof fetch);
    const [url, init] = f.mock.calls[0] as unknown as Call;
    expect(url).toBe('https://p.example/rest/v1/community_posts?select=*&order=created_at.desc&limit=50');
    expect(init.headers).toEqual({ apikey: 'pk', Authorization: 'Bearer at-me' });
    expect(posts![0]).toMatchObject({ id: '1', authorAvatar: '🤖', tradeSignal: undefined, likes: 0, commentsCount: 0 });
  });

  it('sends a message as the signed-in user', async () => {
    const f = vi.fn(async () => new Response(null, { status: 201 }));
    const m = { id: 'msg_1', senderId: 'user_local', senderName: 'Me', receiverId: 'u-other', text: 'hi', timestamp: 0, read: true };
    await expect(addMessage({ db: DB, session }, m, f as unknown as typeof fetch)).resolves.toBe(true);
    const [url, init] = f.mock.calls[0] as unknown as Call;
    expect(url).toBe('https://p.example/rest/v1/community_messages');
    expect(JSON.parse(init.body as string)).toEqual({ sender_id: 'u-me', sender_name: 'Me', receiver_id: 'u-other', text: 'hi', read: false });
  });

  it('a partner id cannot widen the thread filter', () => {
    const path = threadPath('user_me1', 'x),sender_id.neq.(y&limit=1');
    const or = decodeURIComponent(path.split('&or=')[1].split('&order=')[0]);
    expect(or).toBe('(and(sender_id.eq."user_me1",receiver_id.eq."x),sender_id.neq.(y&limit=1"),and(sender_id.eq."x),sender_id.neq.(y&limit=1",receiver_id.eq."user_me1"))');
    expect(path.split('&')).toHaveLength(3);
  });

  it('sends names the database takes: at most 64 characters, none cut in half', async () => {
    const f = vi.fn(async () => new Response(null, { status: 201 }));
    const name = 'é'.repeat(63) + '🐉🐉';
    const post = { id: 'p', authorId: 'x', authorName: name, authorAvatar: '⚡', content: 'hi', likes: 0, likedByMe: false, commentsCount: 0, comments: [], timestamp: 0 };
    await addPost({ db: DB, session }, post, f as unknown as typeof fetch);
    await addMessage({ db: DB, session }, { id: 'm', senderId: 'x', senderName: name, receiverId: 'y', text: 'hi', timestamp: 0, read: true }, f as unknown as typeof fetch);
    const sent = (f.mock.calls as unknown as Call[]).map(([, init]) => JSON.parse(init.body as string));
    expect([sent[0].author_name, sent[1].sender_name]).toEqual(['é'.repeat(63) + '🐉', 'é'.repeat(63) + '🐉']);
  });

  it.each([
    ['a short text', 'abc', 5, 'abc'],
    ['letters', 'abcdef', 4, 'abcd'],
    ['pairs of UTF-16 units', '🐉🐉🐉', 2, '🐉🐉'],
    ['a pair at the cut', 'a🐉🐉', 2, 'a🐉'],
  ])('clips %s by characters', (_n, text, n, expected) => {
    expect(clipped(text, n)).toBe(expected);
  });

  it('keeps no field of an older oversized row longer than the longest the database now takes', () => {
    const p = postOfRow({ author_name: 'W'.repeat(9000), content: 'c'.repeat(9000), trade_signal: { symbol: 'S'.repeat(9000), side: 'buy' } });
    expect([p.authorName.length, p.content.length, p.tradeSignal!.symbol.length]).toEqual([4000, 4000, 4000]);
  });

  it('maps rows with missing parts', () => {
    expect(postOfRow({ author_avatar: null, likes_count: '3', trade_signal: { symbol: 'BTC-USDT', side: 'buy', pnlPct: 1 } })).toMatchObject({
      authorAvatar: '🤖', likes: 3, tradeSignal: { symbol: 'BTC-USDT', pnlPct: 1, entryPrice: 0 },
    });
  });
});
