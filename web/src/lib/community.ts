// The community's hosted database (a PostgREST-style REST root and the provider's auth
// service next to it), the trader profile in local storage with the installation's
// sign-in, and the sample data shown until the database answers.

export interface TradeSignal {
  symbol: string;
  side: string;
  pnlPct: number;
  entryPrice: number;
  markPrice: number;
}

export interface Comment {
  id: string;
  authorId: string;
  authorName: string;
  authorAvatar: string;
  text: string;
  timestamp: number | string;
}

export interface Post {
  id: string;
  authorId: string;
  authorName: string;
  authorAvatar: string;
  content: string;
  tradeSignal?: TradeSignal;
  likes: number;
  likedByMe: boolean;
  commentsCount: number;
  comments: Comment[];
  timestamp: number | string;
}

export interface Message {
  id: string;
  senderId: string;
  senderName: string;
  receiverId: string;
  text: string;
  timestamp: number | string;
  read: boolean;
}

export interface Profile {
  userId: string;
  username: string;
  avatar: string;
  allowDMs: boolean;
  bio: string;
  verifiedTrader: boolean;
  joinedAt: string;
  okxUid?: string;
}

/**
 * The profile as stored, with the sign-in at the hosted database, whose user id is then
 * `userId`. Tabs of one browser profile share it, and any of them may renew the sign-in,
 * so the page never keeps a copy of its own: it reads the sign-in afresh when it needs it.
 */
type StoredProfile = Profile & { session?: Session };

export const PROFILE_KEY = 'korvex_trader_profile';

/** A fresh id per installation, so posts and threads of different users stay apart. */
export function newUserId(random: (a: Uint8Array<ArrayBuffer>) => Uint8Array = (a) => crypto.getRandomValues(a)): string {
  const bytes = random(new Uint8Array(8));
  return 'user_' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function defaultProfile(userId: string): Profile {
  return {
    userId,
    username: 'KorvexTrader',
    avatar: '⚡',
    allowDMs: true,
    bio: 'Spot momentum trader running Korvex Pro.',
    verifiedTrader: true,
    joinedAt: 'July 2026',
  };
}

/** The shared id every installation once posted as; never handed out again. */
const SHARED_OLD_ID = 'user_me';

export interface KeyValue {
  getItem(k: string): string | null;
  setItem(k: string, v: string): void;
}

/** The stored object, or nothing when there is none or it does not read as one. */
function readStored(storage: KeyValue | undefined): Partial<StoredProfile> | undefined {
  try {
    const raw = storage?.getItem(PROFILE_KEY);
    const v: unknown = raw == null ? undefined : JSON.parse(raw);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Partial<StoredProfile>) : undefined;
  } catch {
    return undefined;
  }
}

function write(storage: KeyValue | undefined, p: StoredProfile): void {
  try {
    storage?.setItem(PROFILE_KEY, JSON.stringify(p));
  } catch {
    // A full or refused storage keeps the profile for this page only.
  }
}

/** The sign-in stored at this moment. */
export function storedSession(storage: KeyValue | undefined): Session | undefined {
  const s = readStored(storage)?.session;
  return isSession(s) ? s : undefined;
}

/**
 * Stores the profile's own fields. The sign-in stays as stored, and with it the user id:
 * another tab may have renewed it since this one read the profile.
 */
export function storeProfile(storage: KeyValue | undefined, p: Profile): void {
  const { session: _dropped, ...own } = p as StoredProfile;
  const session = storedSession(storage);
  write(storage, session ? { ...own, userId: session.userId, session } : own);
}

/** Stores a new sign-in with the stored profile, which takes its user id. */
export function storeSession(storage: KeyValue | undefined, s: Session): void {
  write(storage, { ...loadProfile(storage), userId: s.userId, session: s });
}

/**
 * The stored profile without its sign-in; a missing or unreadable one gives the default
 * with a new id (the id of sample mode: with the hosted database the sign-in's user id
 * replaces it).
 */
export function loadProfile(storage: KeyValue | undefined, makeId: () => string = newUserId): Profile {
  const { session, ...stored } = readStored(storage) ?? {};
  const profile: Profile = { ...defaultProfile(''), ...stored };
  if (isSession(session)) {
    profile.userId = session.userId;
  } else if (typeof profile.userId !== 'string' || profile.userId === '' || profile.userId === SHARED_OLD_ID) {
    profile.userId = makeId();
    storeProfile(storage, profile);
  }
  return profile;
}

export interface DbConfig {
  /** The REST root, e.g. https://<project>.supabase.co/rest/v1. */
  url: string;
  /** The provider's auth service next to it (…/auth/v1). */
  authUrl: string;
  /** The public client key: it names the project and grants nothing by itself. */
  key: string;
}

/** Both settings, and a REST root in the provider's layout (ending in /rest/v1). */
export function dbConfig(env: Record<string, string | undefined>): DbConfig | undefined {
  const url = (env.VITE_COMMUNITY_DB_URL ?? '').trim().replace(/\/+$/, '');
  const key = (env.VITE_COMMUNITY_DB_KEY ?? '').trim();
  if (!url || !key || !/\/rest\/v1$/.test(url)) return undefined;
  return { url, authUrl: url.replace(/\/rest\/v1$/, '/auth/v1'), key };
}

/** An installation's anonymous sign-in at the provider; the tokens are credentials. */
export interface Session {
  userId: string;
  accessToken: string;
  refreshToken: string;
  /** When the access token stops working, in milliseconds. */
  expiresAt: number;
}

type Fetch = typeof fetch;

/** A token this close to its end is renewed first, so it cannot lapse on the way. */
const RENEW_BEFORE_MS = 60_000;

function sessionOf(v: unknown, now: number): Session | undefined {
  if (!v || typeof v !== 'object') return undefined;
  const a = v as Record<string, unknown>;
  const user = a.user as Record<string, unknown> | undefined;
  const userId = typeof user?.id === 'string' ? user.id : '';
  if (typeof a.access_token !== 'string' || !a.access_token || typeof a.refresh_token !== 'string' || !userId) return undefined;
  const expiresAt = typeof a.expires_at === 'number' ? a.expires_at * 1000
    : now + (typeof a.expires_in === 'number' ? a.expires_in : 0) * 1000;
  return { userId, accessToken: a.access_token, refreshToken: a.refresh_token, expiresAt };
}

export function isSession(v: unknown): v is Session {
  if (!v || typeof v !== 'object') return false;
  const s = v as Record<string, unknown>;
  return typeof s.userId === 'string' && typeof s.accessToken === 'string' && typeof s.refreshToken === 'string' && typeof s.expiresAt === 'number';
}

/**
 * The auth answer: a session, "refused" when the provider turns the grant down (a busy or
 * unreachable provider is not a refusal: the kept sign-in waits for the next try), else
 * nothing.
 */
async function authCall(db: DbConfig, path: string, body: unknown, now: number, f: Fetch): Promise<Session | 'refused' | undefined> {
  try {
    const res = await f(db.authUrl + path, {
      method: 'POST', headers: { apikey: db.key, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    if ([400, 401, 403].includes(res.status)) return 'refused';
    return res.ok ? sessionOf(await res.json(), now) : undefined;
  } catch {
    return undefined;
  }
}

/** The browser's Web Locks, where it has them (not on a page from a plain-HTTP address). */
export interface Locks {
  request<T>(name: string, task: () => Promise<T>): Promise<T>;
}

const SIGN_IN_LOCK = 'korvex-community-sign-in';
let inPage: Promise<unknown> = Promise.resolve();

/** Runs `task` alone: among all tabs with Web Locks, else among this page's own calls. */
function alone<T>(locks: Locks | null, task: () => Promise<T>): Promise<T> {
  if (locks) return locks.request(SIGN_IN_LOCK, task);
  const run = inPage.then(task, task);
  inPage = run.catch(() => undefined);
  return run;
}

const lasting = (s: Session | undefined, now: number): boolean => !!s && s.expiresAt - RENEW_BEFORE_MS > now;

function browserLocks(): Locks | null {
  const locks = typeof navigator === 'undefined' ? undefined : (navigator as { locks?: Locks }).locks;
  return locks && typeof locks.request === 'function' ? locks : null;
}

/** What a sign-in reaches outside the page; tests give their own. */
export interface SignInDeps {
  fetch: Fetch;
  /** null: none (this page's calls then run one at a time among themselves). */
  locks: Locks | null;
  clock: () => number;
  pause: (ms: number) => Promise<void>;
}

/**
 * How long a refusal waits for another tab's renewal to show in this one's storage: a
 * browser hands a tab's writes to its other tabs' copies of local storage a moment later,
 * so a tab given the lock just after another renewed may still read the spent token.
 */
const SHOW_DELAY_MS = 1000;

/**
 * A session that works now, from the stored sign-in (tabs share it and each one may renew
 * it): that one while it lasts, else renewed with its refresh token, else a new anonymous
 * sign-up (first use, or a refused refresh token). The provider hands out a new refresh
 * token with each renewal and refuses a used one, so renewals run one at a time and read
 * the stored sign-in again once their turn comes: another tab may have renewed it while
 * this one waited. A refusal only signs up anew while the refused token is still the
 * stored one. Whatever the provider hands out is stored. Nothing when the provider cannot
 * be reached; the stored sign-in waits for the next try.
 */
export async function signIn(db: DbConfig, storage: KeyValue | undefined, deps: Partial<SignInDeps> = {}): Promise<Session | undefined> {
  const { fetch: f = fetch, locks = browserLocks(), clock = Date.now, pause = (ms) => new Promise((r) => setTimeout(r, ms)) } = deps;
  const seen = storedSession(storage);
  if (lasting(seen, clock())) return seen;
  return alone(locks, async () => {
    const kept = storedSession(storage);
    if (lasting(kept, clock())) return kept;
    if (kept) {
      const renewed = await authCall(db, '/token?grant_type=refresh_token', { refresh_token: kept.refreshToken }, clock(), f);
      if (renewed !== 'refused') {
        if (renewed) storeSession(storage, renewed);
        return renewed;
      }
      // Spent by another tab (one without Web Locks, or whose write this tab did not see yet)?
      let now = storedSession(storage);
      if (now?.refreshToken === kept.refreshToken) {
        await pause(SHOW_DELAY_MS);
        now = storedSession(storage);
      }
      if (now && now.refreshToken !== kept.refreshToken) return now.expiresAt > clock() ? now : undefined;
    }
    const created = await authCall(db, '/signup', {}, clock(), f);
    if (!created || created === 'refused') return undefined;
    storeSession(storage, created);
    return created;
  });
}

function headers(db: DbConfig, s: Session, json = false): Record<string, string> {
  const h: Record<string, string> = { apikey: db.key, Authorization: 'Bearer ' + s.accessToken };
  if (json) {
    h['Content-Type'] = 'application/json';
    h.Prefer = 'return=minimal';
  }
  return h;
}

async function readRows(db: DbConfig, s: Session, path: string, f: Fetch): Promise<Record<string, unknown>[] | undefined> {
  try {
    const res = await f(db.url + path, { headers: headers(db, s) });
    if (!res.ok) return undefined;
    const rows = await res.json();
    return Array.isArray(rows) ? rows.filter((r) => r && typeof r === 'object') : undefined;
  } catch {
    return undefined;
  }
}

async function insert(db: DbConfig, s: Session, table: string, row: unknown, f: Fetch): Promise<boolean> {
  try {
    const res = await f(db.url + '/' + table, { method: 'POST', headers: headers(db, s, true), body: JSON.stringify(row) });
    return res.ok;
  } catch {
    return false;
  }
}

/** The longest name the database takes, in characters. */
export const NAME_MAX = 64;
/**
 * The longest text the page keeps of a row's field: the database's longest (a post's
 * content), so that a row from before its bounds costs no more than one within them.
 */
const FIELD_MAX = 4000;

/** At most `n` characters of `s`, none of them cut in half. */
export function clipped(s: string, n: number): string {
  if (s.length <= n) return s;
  const chars = Array.from(s.slice(0, 2 * n));
  return chars.length <= n ? chars.join('') : chars.slice(0, n).join('');
}

const str = (v: unknown, d = ''): string => clipped(typeof v === 'string' ? v : typeof v === 'number' ? String(v) : d, FIELD_MAX);
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0);

function signalOf(v: unknown): TradeSignal | undefined {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return undefined;
  const s = v as Record<string, unknown>;
  return {
    symbol: str(s.symbol),
    side: str(s.side),
    pnlPct: count(s.pnlPct),
    entryPrice: count(s.entryPrice),
    markPrice: count(s.markPrice),
  };
}

export function postOfRow(r: Record<string, unknown>): Post {
  return {
    id: str(r.id),
    authorId: str(r.author_id),
    authorName: str(r.author_name),
    authorAvatar: str(r.author_avatar, '🤖') || '🤖',
    content: str(r.content),
    tradeSignal: signalOf(r.trade_signal),
    likes: count(r.likes_count),
    likedByMe: false,
    commentsCount: count(r.comments_count),
    comments: [],
    timestamp: str(r.created_at),
  };
}

export function messageOfRow(r: Record<string, unknown>): Message {
  return {
    id: str(r.id),
    senderId: str(r.sender_id),
    senderName: str(r.sender_name),
    receiverId: str(r.receiver_id),
    text: str(r.text),
    timestamp: str(r.created_at),
    read: r.read === true,
  };
}

/** The hosted database with the session to act in; none in sample mode or before sign-in. */
export interface Db {
  db: DbConfig;
  session: Session;
}

export async function readPosts(c: Db | undefined, f: Fetch = fetch): Promise<Post[] | undefined> {
  if (!c) return undefined;
  const rows = await readRows(c.db, c.session, '/community_posts?select=*&order=created_at.desc&limit=50', f);
  return rows?.map(postOfRow);
}

/** Rows go in under the signed-in user's id, the only one the database takes. */
export async function addPost(c: Db | undefined, p: Post, f: Fetch = fetch): Promise<boolean> {
  if (!c) return false;
  return insert(c.db, c.session, 'community_posts', {
    author_id: c.session.userId,
    author_name: clipped(p.authorName, NAME_MAX),
    author_avatar: p.authorAvatar,
    content: p.content,
    trade_signal: p.tradeSignal ?? null,
    likes_count: 0,
    comments_count: 0,
  }, f);
}

/** A value inside a filter, quoted so that commas, dots and parentheses stay data. */
export function filterValue(v: string): string {
  return encodeURIComponent('"' + v.replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"');
}

export function threadPath(me: string, partner: string): string {
  const a = filterValue(me);
  const b = filterValue(partner);
  return (
    '/community_messages?select=*' +
    `&or=(and(sender_id.eq.${a},receiver_id.eq.${b}),and(sender_id.eq.${b},receiver_id.eq.${a}))` +
    '&order=created_at.asc'
  );
}

/** The two users' thread; the signed-in user is the one end. */
export async function readThread(c: Db | undefined, partner: string, f: Fetch = fetch): Promise<Message[] | undefined> {
  if (!c) return undefined;
  const rows = await readRows(c.db, c.session, threadPath(c.session.userId, partner), f);
  return rows?.map(messageOfRow);
}

export async function addMessage(c: Db | undefined, m: Message, f: Fetch = fetch): Promise<boolean> {
  if (!c) return false;
  return insert(c.db, c.session, 'community_messages', {
    sender_id: c.session.userId,
    sender_name: clipped(m.senderName, NAME_MAX),
    receiver_id: m.receiverId,
    text: m.text,
    read: false,
  }, f);
}

export interface Trader {
  id: string;
  username: string;
  avatar: string;
  winRate: number;
  totalPnL: number;
  followersCount: number;
  monthlyTrades: number;
  copyTradingEnabled: boolean;
  strategyName: string;
  bio: string;
  isFollowing: boolean;
  isCopying: boolean;
  lastTrade?: { symbol: string; side: string; timestamp: number };
  allocation: string;
}

const HOUR = 3600_000;

export function samplePosts(now: number): Post[] {
  return [
    {
      id: 'sample_1', authorId: 'trader_nova', authorName: 'NovaScalper', authorAvatar: '🚀',
      content: 'SOL holding the breakout level on rising volume. Trailing at 1.3 %.',
      tradeSignal: { symbol: 'SOL-USDT', side: 'buy', pnlPct: 6.4, entryPrice: 182.1, markPrice: 193.75 },
      likes: 24, likedByMe: false, commentsCount: 2,
      comments: [
        { id: 'c_s1', authorId: 'trader_atlas', authorName: 'AtlasQuant', authorAvatar: '🎯', text: 'Same entry here, nice read.', timestamp: now - HOUR },
        { id: 'c_s2', authorId: 'trader_mira', authorName: 'MiraTrend', authorAvatar: '💎', text: 'Watching for a retest first.', timestamp: now - HOUR / 2 },
      ],
      timestamp: now - 2 * HOUR,
    },
    {
      id: 'sample_2', authorId: 'trader_atlas', authorName: 'AtlasQuant', authorAvatar: '🎯',
      content: 'Triple EMA aligned on ETH 15m. Small size, tight stop.',
      tradeSignal: { symbol: 'ETH-USDT', side: 'buy', pnlPct: 2.15, entryPrice: 3720, markPrice: 3800 },
      likes: 11, likedByMe: false, commentsCount: 1,
      comments: [{ id: 'c_s3', authorId: 'trader_nova', authorName: 'NovaScalper', authorAvatar: '🚀', text: 'Clean setup.', timestamp: now - 3 * HOUR }],
      timestamp: now - 4 * HOUR,
    },
    {
      id: 'sample_3', authorId: 'trader_mira', authorName: 'MiraTrend', authorAvatar: '💎',
      content: 'Reminder: keep API keys trade-only. Never enable withdrawals.',
      likes: 38, likedByMe: false, commentsCount: 0, comments: [], timestamp: now - 6 * HOUR,
    },
  ];
}

export function sampleThread(me: string, now: number): Record<string, Message[]> {
  return {
    trader_nova: [
      { id: 'msg_s1', senderId: 'trader_nova', senderName: 'NovaScalper', receiverId: me, text: 'Hey, saw your post. What trail % do you run?', timestamp: now - HOUR, read: true },
      { id: 'msg_s2', senderId: me, senderName: 'You', receiverId: 'trader_nova', text: '1.3 % on majors, a bit wider on alts.', timestamp: now - HOUR / 2, read: true },
    ],
  };
}

export function sampleTraders(now: number): Trader[] {
  return [
    {
      id: 'trader_nova', username: 'NovaScalper', avatar: '🚀', winRate: 71, totalPnL: 148.2, followersCount: 12840,
      monthlyTrades: 212, copyTradingEnabled: true, strategyName: 'Momentum Sniper', bio: 'Fast momentum entries on majors.',
      isFollowing: true, isCopying: true, lastTrade: { symbol: 'SOL-USDT', side: 'buy', timestamp: now - 15 * 60_000 }, allocation: '15%',
    },
    {
      id: 'trader_atlas', username: 'AtlasQuant', avatar: '🎯', winRate: 66, totalPnL: 92.7, followersCount: 8410,
      monthlyTrades: 96, copyTradingEnabled: true, strategyName: 'Triple EMA', bio: 'Trend following, low turnover.',
      isFollowing: true, isCopying: false, lastTrade: { symbol: 'ETH-USDT', side: 'buy', timestamp: now - 15 * 60_000 }, allocation: '10%',
    },
    {
      id: 'trader_mira', username: 'MiraTrend', avatar: '💎', winRate: 62, totalPnL: 57.4, followersCount: 3275,
      monthlyTrades: 48, copyTradingEnabled: true, strategyName: 'VWAP Reversion', bio: 'Mean reversion around daily VWAP.',
      isFollowing: false, isCopying: false, allocation: '10%',
    },
  ];
}
