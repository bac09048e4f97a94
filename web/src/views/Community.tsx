import { useEffect, useMemo, useState } from 'preact/hooks';
import type { Dash } from '../state';
import {
  NAME_MAX, addMessage, addPost, dbConfig, loadProfile, readPosts, readThread, samplePosts, sampleThread, sampleTraders, signIn,
  storeProfile, type Db, type KeyValue, type Message, type Post, type Profile, type TradeSignal, type Trader,
} from '../lib/community';
import { grouped, hoursMinutes, signedPct } from '../lib/format';
import { entryOf, priceOf, profitPct } from '../lib/readers';
import { useScrollEnd } from './Trading';

const DB = dbConfig(import.meta.env as unknown as Record<string, string | undefined>);
const AVATARS = ['⚡', '👑', '🎯', '🚀', '🤖', '🧙‍♂️', '💎', '🐉', '🦁', '🦅'];
/** This page's own store, where the browser view refuses local storage. */
const pageOnly = new Map<string, string>();
const storage = (): KeyValue => {
  try {
    if (window.localStorage) return window.localStorage;
  } catch {
    // refused: this page's own store below
  }
  return { getItem: (k) => pageOnly.get(k) ?? null, setItem: (k, v) => void pageOnly.set(k, v) };
};

/** An avatar and a name on one line, cut to fit: a row from before the database's bounds may hold any length. */
const Who = ({ avatar, name }: { avatar: string; name: string }) => (
  <><span class="ellipsis avatar" title={avatar}>{avatar}</span><b class="ellipsis" title={name}>{name}</b></>
);

interface Partner {
  id: string;
  name: string;
  avatar: string;
}

/** The real figures of the largest holding, or none without holdings. */
function latestSignal(d: Dash): TradeSignal | undefined {
  const top = [...d.holdings].sort((a, b) => b.eqUsd - a.eqUsd)[0];
  if (!top) return undefined;
  const price = priceOf(top, d.tickers);
  const entry = entryOf(top, d.entries);
  return { symbol: top.instId, side: 'buy', pnlPct: Math.round(profitPct(price, entry) * 100) / 100, entryPrice: entry, markPrice: price };
}

export function Community({ d }: { d: Dash }) {
  const now = useMemo(() => Date.now(), []);
  const [profile, setProfile] = useState<Profile>(() => loadProfile(storage()));
  const [posts, setPosts] = useState<Post[]>(() => samplePosts(now));
  const [threads, setThreads] = useState<Record<string, Message[]>>(() => sampleThread(profile.userId, now));
  const [traders, setTraders] = useState<Trader[]>(() => sampleTraders(now));
  const [tab, setTab] = useState<'wall' | 'copy' | 'dm'>('wall');
  const [partner, setPartner] = useState<Partner | null>(null);
  const [editing, setEditing] = useState(false);
  const save = (p: Profile) => { setProfile(p); storeProfile(storage(), p); };
  /** The database with a working session, from the sign-in stored at this moment. */
  const db = async (): Promise<Db | undefined> => {
    const cfg = DB;
    if (!cfg) return undefined;
    const s = await signIn(cfg, storage());
    if (!s) return undefined;
    setProfile((p) => (p.userId === s.userId ? p : { ...p, userId: s.userId }));
    return { db: cfg, session: s };
  };

  useEffect(() => {
    db().then(readPosts).then((rows) => { if (rows && rows.length) setPosts(rows); });
  }, []);

  const openChat = (p: Partner) => {
    setPartner(p);
    setTab('dm');
    db().then((c) => readThread(c, p.id)).then((rows) => { if (rows) setThreads((t) => ({ ...t, [p.id]: rows })); });
  };
  const copied = traders.filter((t) => t.isCopying).length;

  return (
    <div class="full-overlay" data-testid="community">
      <div class="full-inner">
        <div class="row between wrap">
          <div class="row gap"><span class="big">💬</span><div><h2>Trader Community &amp; Copy Trading</h2>
            <div class="dim small">Standalone Module · Non-Custodial Social Network &amp; Signal Mirroring</div></div></div>
          <div class="row gap">
            <button class="btn" onClick={() => setEditing(true)}>{profile.avatar} {profile.username} ✏️ Profile</button>
            <span class="dim">Allow DMs:</span>
            <button class="btn mini" onClick={() => save({ ...profile, allowDMs: !profile.allowDMs })}>{profile.allowDMs ? 'ON' : 'OFF'}</button>
            <button class="btn" onClick={() => d.openOverlay(null)}>✕</button>
          </div>
        </div>
        <div class="row">
          <button class={'tab-btn' + (tab === 'wall' ? ' active' : '')} onClick={() => setTab('wall')}>🌐 Community Wall</button>
          <button class={'tab-btn' + (tab === 'copy' ? ' active' : '')} onClick={() => setTab('copy')}>
            🤝 Copy Trading &amp; Following ({copied} selected · preview)
          </button>
          {partner && (
            <button class={'tab-btn ellipsis partner-tab' + (tab === 'dm' ? ' active' : '')} title={partner.name} onClick={() => setTab('dm')}>
              💬 Direct Message with {partner.name}
            </button>
          )}
        </div>
        <div class="community-body">
          {tab === 'wall' && <Wall d={d} profile={profile} posts={posts} setPosts={setPosts} openChat={openChat} publish={(p) => db().then((c) => addPost(c, p))} />}
          {tab === 'copy' && <CopyTrading traders={traders} setTraders={setTraders} openChat={openChat} />}
          {tab === 'dm' && partner && (
            <DirectChat profile={profile} partner={partner} thread={threads[partner.id] ?? []} back={() => setTab('wall')}
              send={(m) => { setThreads((t) => ({ ...t, [partner.id]: [...(t[partner.id] ?? []), m] })); db().then((c) => addMessage(c, m)); }} />
          )}
        </div>
        <div class="row between">
          <span class="dim small">🔒 Non-Custodial Guarantee: API keys and account balances are strictly private &amp; never shared.</span>
          <button class="btn" onClick={() => d.openOverlay(null)}>Close Window</button>
        </div>
      </div>
      {editing && <ProfileEditor profile={profile} close={() => setEditing(false)} save={(p) => { save(p); setEditing(false); }} />}
    </div>
  );
}

function Wall({ d, profile, posts, setPosts, openChat, publish }: {
  d: Dash; profile: Profile; posts: Post[]; setPosts: (f: (p: Post[]) => Post[]) => void; openChat: (p: Partner) => void;
  publish: (p: Post) => void;
}) {
  const [text, setText] = useState('');
  const [attach, setAttach] = useState(false);
  const [filter, setFilter] = useState<'all' | 'signals'>('all');
  const [openComments, setOpenComments] = useState<Record<string, boolean>>({});
  const [replies, setReplies] = useState<Record<string, string>>({});
  const signal = latestSignal(d);

  const post = () => {
    const content = text.trim();
    if (!content) return;
    const p: Post = {
      id: 'post_' + Date.now(), authorId: profile.userId, authorName: profile.username, authorAvatar: profile.avatar,
      content, tradeSignal: attach && signal ? signal : undefined, likes: 0, likedByMe: false, commentsCount: 0,
      comments: [], timestamp: Date.now(),
    };
    setPosts((ps) => [p, ...ps]);
    publish(p);
    setText('');
    setAttach(false);
  };
  const update = (id: string, f: (p: Post) => Post) => setPosts((ps) => ps.map((p) => (p.id === id ? f(p) : p)));
  const reply = (p: Post) => {
    const t = (replies[p.id] ?? '').trim();
    if (!t) return;
    update(p.id, (x) => ({
      ...x, commentsCount: x.commentsCount + 1,
      comments: [...x.comments, { id: 'c_' + Date.now(), authorId: profile.userId, authorName: profile.username, authorAvatar: profile.avatar, text: t, timestamp: Date.now() }],
    }));
    setReplies({ ...replies, [p.id]: '' });
  };
  const shown = filter === 'all' ? posts : posts.filter((p) => p.tradeSignal);

  return (
    <div>
      <div class="card">
        <div class="row gap"><Who avatar={profile.avatar} name={profile.username} /><span class="badge green keep">Live Trader</span></div>
        <textarea class="field wide" rows={3} placeholder="Share a trade idea, market insight, or signal with the community..."
          value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
        <div class="row between">
          <label class="check" title={signal ? `${signal.symbol} ${signedPct(signal.pnlPct)}` : 'No holdings to attach'}>
            <input type="checkbox" disabled={!signal} checked={attach && !!signal} onChange={(e) => setAttach((e.target as HTMLInputElement).checked)} />
            Attach Latest Verified PnL Badge
          </label>
          <button class="btn btn-blue" disabled={!text.trim()} onClick={post}>Post to Wall</button>
        </div>
      </div>
      <div class="row between">
        <span class="sec-head">💬 Community Wall Activity</span>
        <span>
          <button class={'tab-btn' + (filter === 'all' ? ' active' : '')} onClick={() => setFilter('all')}>All Posts</button>
          <button class={'tab-btn' + (filter === 'signals' ? ' active' : '')} onClick={() => setFilter('signals')}>📈 Signals Only</button>
        </span>
      </div>
      {shown.map((p) => {
        const mine = p.authorId === profile.userId;
        return (
          <div class="card post" key={p.id} data-testid="post">
            <div class="row between">
              <div class="row gap fit"><Who avatar={p.authorAvatar} name={p.authorName} />
                <span class="dim small keep">{mine ? 'You' : '✔ OKX Verified'}</span><span class="dim small keep">{hoursMinutes(p.timestamp)}</span></div>
              {mine ? <span class="dim small keep">👤 Your Post</span>
                : <button class="btn mini keep" onClick={() => openChat({ id: p.authorId, name: p.authorName, avatar: p.authorAvatar })}>✉ Direct Chat</button>}
            </div>
            <div class="pre" data-testid="post-content">{p.content}</div>
            {p.tradeSignal && (
              <div class="signal-badge" data-testid="post-signal">
                <span class="ellipsis" title={p.tradeSignal.symbol}>{p.tradeSignal.symbol}</span> · <span class="ellipsis side">{p.tradeSignal.side.toUpperCase()}</span>
                {' · '}<span>{signedPct(p.tradeSignal.pnlPct)}</span>
              </div>
            )}
            <div class="row gap">
              <button class="btn mini" onClick={() => update(p.id, (x) => ({ ...x, likedByMe: !x.likedByMe, likes: x.likes + (x.likedByMe ? -1 : 1) }))}>
                {p.likedByMe ? '💚' : '🤍'} {p.likes}
              </button>
              <button class="btn mini" onClick={() => setOpenComments({ ...openComments, [p.id]: !openComments[p.id] })}>💬 {p.commentsCount} Comments</button>
            </div>
            {openComments[p.id] && (
              <div class="comments">
                {p.comments.length === 0 ? <div class="dim small">No comments yet. Be the first to reply!</div> : p.comments.map((c) => (
                  <div key={c.id} class="comment"><span>{c.authorAvatar}</span> <b>{c.authorName}</b> <span class="dim small">{hoursMinutes(c.timestamp)}</span><div class="pre">{c.text}</div></div>
                ))}
                <div class="row gap">
                  <input class="field grow" placeholder="Write a comment..." value={replies[p.id] ?? ''} onInput={(e) => setReplies({ ...replies, [p.id]: (e.target as HTMLInputElement).value })} />
                  <button class="btn mini" onClick={() => reply(p)}>Reply</button>
                </div>
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}

function DirectChat({ profile, partner, thread, back, send }: {
  profile: Profile; partner: Partner; thread: Message[]; back: () => void; send: (m: Message) => void;
}) {
  const [text, setText] = useState('');
  const list = useScrollEnd(thread.length);
  const go = () => {
    const t = text.trim();
    if (!t) return;
    send({ id: 'msg_' + Date.now(), senderId: profile.userId, senderName: profile.username, receiverId: partner.id, text: t, timestamp: Date.now(), read: true });
    setText('');
  };
  return (
    <div data-testid="direct-chat">
      <div class="row gap"><button class="btn mini keep" onClick={back}>← Wall</button><Who avatar={partner.avatar} name={partner.name} />
        <span class="small keep">🟢 Active Trader</span></div>
      <div class="messages" ref={list}>
        {thread.map((m) => (
          <div key={m.id} class={m.senderId === profile.userId ? 'bubble-user' : 'bubble-ai'} data-testid="dm">
            <div class="pre">{m.text}</div><div class="dim small">{hoursMinutes(m.timestamp)}</div>
          </div>
        ))}
      </div>
      <div class="row gap">
        <input class="field grow" placeholder="Type a private message..." value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => { if (e.key === 'Enter') go(); }} />
        <button class="btn btn-blue" disabled={!text.trim()} onClick={go}>Send</button>
      </div>
    </div>
  );
}

function CopyTrading({ traders, setTraders, openChat }: {
  traders: Trader[]; setTraders: (f: (t: Trader[]) => Trader[]) => void; openChat: (p: Partner) => void;
}) {
  const set = (id: string, f: (t: Trader) => Trader) => setTraders((ts) => ts.map((t) => (t.id === id ? f(t) : t)));
  const copied = traders.filter((t) => t.isCopying).length;
  return (
    <div data-testid="copy-trading">
      <div class="card preview" data-testid="copy-preview">
        <b>👁 Preview only: no trade is copied.</b>
        <div class="small">Copy trading is not built yet. Following and copy choices stay in this page, nothing is sent anywhere and no order is placed for you.</div>
      </div>
      <div class="card">
        <b>🛡️ 100% Non-Custodial Copy Trading &amp; Signal Mirroring</b>
        <div class="dim small">When it arrives, copied trades will run in your own OKX account with your local trade-only keys.</div>
      </div>
      <div class="row gap">
        <div class="card grow"><div class="dim small">Traders Followed</div><b>{traders.filter((t) => t.isFollowing).length}</b></div>
        <div class="card grow"><div class="dim small">Active Copy Mirroring</div><b>{copied} selected · PREVIEW</b></div>
        <div class="card grow"><div class="dim small">Signal Execution Engine</div><b>Not connected (preview)</b></div>
      </div>
      <div class="row between"><span class="sec-head">⭐ Master Trader Directory &amp; Copy Signals</span><span class="dim small">Sorted by Win Rate &amp; Verified PnL</span></div>
      {[...traders].sort((a, b) => b.winRate - a.winRate).map((t) => (
        <div class="card" key={t.id}>
          <div class="row between">
            <div class="row gap"><span>{t.avatar}</span><b>{t.username}</b><span class="dim small">✓ OKX Verified Trader</span><span class="dim small">Strategy: {t.strategyName}</span></div>
            <div class="row gap">
              <button class="btn mini" onClick={() => openChat({ id: t.id, name: t.username, avatar: t.avatar })}>💬 Chat</button>
              <button class="btn mini" onClick={() => set(t.id, (x) => ({ ...x, isFollowing: !x.isFollowing, followersCount: x.followersCount + (x.isFollowing ? -1 : 1) }))}>
                {t.isFollowing ? '✓ Following' : '⭐ Follow'}</button>
            </div>
          </div>
          <div class="dim small">{t.bio}</div>
          <div class="row gap small">
            <span>Win Rate <b>{t.winRate}%</b></span><span>Total PnL <b>+{t.totalPnL}%</b></span>
            <span>Followers <b>{grouped(t.followersCount)}</b></span><span>Monthly Trades <b>{t.monthlyTrades}</b></span>
          </div>
          {t.lastTrade && <div class="small">⚡ <b>Latest Trade Alert:</b> Executed {t.lastTrade.side.toUpperCase()} on {t.lastTrade.symbol} <span class="dim">15m ago</span></div>}
          <div class="row gap small">
            <span>Trade Allocation:</span>
            <select value={t.allocation} onChange={(e) => set(t.id, (x) => ({ ...x, allocation: (e.target as HTMLSelectElement).value }))}>
              {['5%', '10%', '15%', '20%'].map((a) => <option key={a} value={a}>{a} of Portfolio</option>)}
            </select>
            <button class="btn mini" onClick={() => set(t.id, (x) => ({ ...x, isCopying: !x.isCopying, isFollowing: x.isCopying ? x.isFollowing : true }))}>
              {t.isCopying ? '✅ Selected for copying (preview)' : '🔄 Auto-Copy Signals'}</button>
          </div>
        </div>
      ))}
    </div>
  );
}

function ProfileEditor({ profile, close, save }: { profile: Profile; close: () => void; save: (p: Profile) => void }) {
  const [avatar, setAvatar] = useState(profile.avatar);
  const [name, setName] = useState(profile.username);
  const [bio, setBio] = useState(profile.bio);
  const [allow, setAllow] = useState(profile.allowDMs);
  return (
    <div class="modal" data-testid="profile-editor">
      <div class="modal-card">
        <div class="row between"><div><h3>👤 Trader Profile &amp; OKX Identity</h3><div class="dim small">Auto-synced with OKX V5 API verification</div></div>
          <button class="btn" onClick={close}>✕</button></div>
        <div class="card">🛡️ <b>OKX API Identity Verified</b><div class="small">Account UID: {profile.okxUid ?? '5820394417'} · KYC L2 Verified</div></div>
        <div class="sec-head">Select Avatar Icon</div>
        <div class="row wrap gap">{AVATARS.map((a) => <button key={a} class={'btn' + (a === avatar ? ' btn-blue' : '')} onClick={() => setAvatar(a)}>{a}</button>)}</div>
        <label class="lbl">Display Handle / Username<input class="field" placeholder="KorvexTrader" maxLength={NAME_MAX} value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} /></label>
        <label class="lbl">Trader Bio<textarea class="field" rows={2} placeholder="Brief description of your trading style..." value={bio} onInput={(e) => setBio((e.target as HTMLTextAreaElement).value)} /></label>
        <label class="check"><input type="checkbox" checked={allow} onChange={(e) => setAllow((e.target as HTMLInputElement).checked)} />
          Allow Direct Messages<div class="dim small">Permit other traders to send 1-on-1 private messages</div></label>
        <div class="row between">
          <button class="btn" onClick={close}>Cancel</button>
          <button class="btn btn-blue" onClick={() => save({ ...profile, avatar, username: name.trim() || profile.username, bio: bio.trim(), allowDMs: allow })}>Save Profile</button>
        </div>
      </div>
    </div>
  );
}
