// The community's hosted database (a PostgREST-style REST root), the trader profile in
// local storage, and the sample data shown until the database answers.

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

export function storeProfile(storage: KeyValue | undefined, p: Profile): void {
  try {
    storage?.setItem(PROFILE_KEY, JSON.stringify(p));
  } catch {
    // A full or refused storage keeps the profile for this page only.
  }
}

/** The stored profile; a missing or unreadable one gives the default with a new id. */
export function loadProfile(storage: KeyValue | undefined, makeId: () => string = newUserId): Profile {
  let stored: unknown;
  try {
    const raw = storage?.getItem(PROFILE_KEY);
    stored = raw == null ? undefined : JSON.parse(raw);
  } catch {
    stored = undefined;
  }
  let profile: Profile;
  if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
    profile = { ...defaultProfile(''), ...(stored as Partial<Profile>) };
  } else {
    profile = defaultProfile('');
  }
  if (typeof profile.userId !== 'string' || profile.userId === '' || profile.userId === SHARED_OLD_ID) {
    profile.userId = makeId();
    storeProfile(storage, profile);
  }
  return profile;
}

export interface DbConfig {
  url: string;
  key: string;
}

export function dbConfig(env: Record<string, string | undefined>): DbConfig | undefined {
  const url = (env.VITE_COMMUNITY_DB_URL ?? '').trim().replace(/\/+$/, '');
  const key = (env.VITE_COMMUNITY_DB_KEY ?? '').trim();
  return url && key ? { url, key } : undefined;
}

type Fetch = typeof fetch;

function headers(db: DbConfig, json = false): Record<string, string> {
  const h: Record<string, string> = { apikey: db.key, Authorization: 'Bearer ' + db.key };
  if (json) {
    h['Content-Type'] = 'application/json';
    h.Prefer = 'return=minimal';
  }
  return h;
}

async function readRows(db: DbConfig, path: string, f: Fetch): Promise<Record<string, unknown>[] | undefined> {
  try {
    const res = await f(db.url + path, { headers: headers(db) });
    if (!res.ok) return undefined;
    const rows = await res.json();
    return Array.isArray(rows) ? rows.filter((r) => r && typeof r === 'object') : undefined;
  } catch {
    return undefined;
  }
}

async function insert(db: DbConfig, table: string, row: unknown, f: Fetch): Promise<boolean> {
  try {
    const res = await f(db.url + '/' + table, { method: 'POST', headers: headers(db, true), body: JSON.stringify(row) });
    return res.ok;
  } catch {
    return false;
  }
}

const str = (v: unknown, d = ''): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : d);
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

export async function readPosts(db: DbConfig | undefined, f: Fetch = fetch): Promise<Post[] | undefined> {
  if (!db) return undefined;
  const rows = await readRows(db, '/community_posts?select=*&order=created_at.desc&limit=50', f);
  return rows?.map(postOfRow);
}

export async function addPost(db: DbConfig | undefined, p: Post, f: Fetch = fetch): Promise<boolean> {
  if (!db) return false;
  return insert(db, 'community_posts', {
    author_id: p.authorId,
    author_name: p.authorName,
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

export async function readThread(db: DbConfig | undefined, me: string, partner: string, f: Fetch = fetch): Promise<Message[] | undefined> {
  if (!db) return undefined;
  const rows = await readRows(db, threadPath(me, partner), f);
  return rows?.map(messageOfRow);
}

export async function addMessage(db: DbConfig | undefined, m: Message, f: Fetch = fetch): Promise<boolean> {
  if (!db) return false;
  return insert(db, 'community_messages', {
    sender_id: m.senderId,
    sender_name: m.senderName,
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
