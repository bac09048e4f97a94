import type { RefObject } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Dash } from '../state';
import { INTERVALS } from '../state';
import {
  AMBER, GREEN, GREY, RED, detailPrice, fixed, grouped, listPrice, money, signColour, signed, signedPct,
  tablePrice, tapePrice,
} from '../lib/format';
import {
  activityTone, chipCoins, confidence, entryOf, lineText, logTone, priceOf, profitPct, winRate,
  type Holding, type Tone,
} from '../lib/readers';
import {
  LABEL_GAP, PALETTE, VIEW, areaPath, frameFor, gridValues, linePath, nearestIndex, plotHeight, plotWidth,
  pointAt, timeAt, valueRange, xOf, yOf, type Point,
} from '../lib/chart';
import { QUICK } from '../lib/strategy';

const TONE: Record<Tone, string> = { green: GREEN, red: RED, amber: AMBER, grey: GREY };

export function NoticeBar({ d }: { d: Dash }) {
  if (d.notices.length === 0) return null;
  const last = d.notices[d.notices.length - 1];
  return (
    <div class="notice" data-testid="notice" style={{ background: last.startsWith('✅') ? '#0b3d2a' : '#4a1111' }}>
      <span>{last}</span>
      <button class="btn" onClick={d.clearNotices}>✕</button>
    </div>
  );
}

export function Header({ d }: { d: Dash }) {
  const aiCount = d.chat.filter((m) => m.role === 'ai').length;
  return (
    <header class="header">
      <div class="row gap">
        <span class="logo">⚡</span>
        <div>
          <div class="title">Korvex Pro · Live Trading</div>
          <div class="dim small">OKX US · Spot · Auto TP/SL · AI-Driven</div>
        </div>
        {!d.keysPresent && <span class="badge amber">⚠ NO KEYS</span>}
        <span class="badge green">● LIVE</span>
        <span class={'badge ' + (d.botRunning ? 'green' : 'red')} data-testid="bot-badge">
          <span class="pdot" style={{ background: d.botRunning ? GREEN : RED }} />
          {d.botRunning ? 'BOT ACTIVE' : 'BOT STOPPED'}
        </span>
        {d.botRunning && <span class="dim small" data-testid="cycle">cycle {d.cycle} · {d.status}</span>}
      </div>
      <div class="row gap">
        <button class="btn" title="Interactive Setup Wizard" onClick={d.openWizard}>🎓 Setup Wizard</button>
        <button class="btn" title="Trader Community Wall & Direct Chat" onClick={() => d.openOverlay('community')}>🌐 Community</button>
        <button class="btn" title="Documentation & Help Center" onClick={() => d.openOverlay('help')}>📖 Help</button>
        <button class="btn" title="Settings & API Keys" onClick={() => d.openOverlay('settings')}>⚙</button>
        <button class="btn chat-btn" title="AI Trader Chat" onClick={() => d.openOverlay('chat')}>
          💬{aiCount > 1 && <span class="chat-dot" />}
        </button>
        <button class="btn btn-green" disabled={d.botRunning} onClick={d.actions.start}>▶ Start</button>
        <button class="btn btn-red" disabled={!d.botRunning} onClick={d.actions.stop}>■ Stop</button>
      </div>
    </header>
  );
}

export function ControlBar({ d }: { d: Dash }) {
  const a = d.actions;
  return (
    <div class="controls">
      <button class="btn" onClick={a.runOnce}>Run once</button>
      <button class="btn" onClick={a.rotate}>Rotate strongest</button>
      <button class="btn btn-red" onClick={a.panic}>🚨 Sell all</button>
      <button class="btn" onClick={a.exitLosers}>📉 Exit Losers</button>
      <button class="btn" onClick={a.refresh}>↻ Refresh</button>
      <span class="sep" />
      <span class="dim">Strategy:</span>
      {QUICK.map((q) => (
        <label class="radio" key={q.id}>
          <input type="radio" name="quick-strategy" checked={d.preset === q.id} onChange={() => d.settingsActions.quickPreset(q.id)} />
          {q.label}
        </label>
      ))}
      <span class="sep" />
      <span class="dim">Update:</span>
      <select value={String(d.intervalMs)} aria-label="Update interval" onChange={(e) => d.setIntervalMs(Number((e.target as HTMLSelectElement).value))}>
        {INTERVALS.map(([v, label]) => <option key={v} value={String(v)}>{label}</option>)}
      </select>
      <span class="sep" />
      <select value={d.orderSide} aria-label="Order side" onChange={(e) => d.setOrderSide((e.target as HTMLSelectElement).value)}>
        <option value="buy">BUY</option>
        <option value="sell">SELL</option>
      </select>
      <input class="field short" placeholder="BTC-USDT" aria-label="Instrument" value={d.orderInst}
        onInput={(e) => d.setOrderInst((e.target as HTMLInputElement).value.toUpperCase())} />
      <input class="field tiny" placeholder="sz" aria-label="Size" value={d.orderSize}
        onInput={(e) => d.setOrderSize((e.target as HTMLInputElement).value)} />
      <button class={'btn ' + (d.orderSide === 'buy' ? 'btn-green' : 'btn-red')} disabled={d.ordering} onClick={a.placeOrder}>
        {d.ordering ? '…' : d.orderSide === 'buy' ? 'Place Buy' : 'Place Sell'}
      </button>
    </div>
  );
}

export function TickerTape({ d }: { d: Dash }) {
  const items = [...d.tickers, ...d.tickers];
  return (
    <div class="tape">
      <div class="tape-track">
        {items.map((t, i) => (
          <span class="tape-item" key={i} onClick={() => d.actions.selectCoin(t.symbol, false)}>
            <b>{t.symbol}/USDT</b> ${tapePrice(t.last)}{' '}
            <span style={{ color: signColour(t.change24h) }}>{t.change24h >= 0 ? '▲' : '▼'}{Math.abs(t.change24h).toFixed(2)}%</span>
          </span>
        ))}
      </div>
    </div>
  );
}

/** A dimmed line cut to one line, its whole text in the tooltip. */
const Dim = ({ text }: { text: string }) => <div class="dim small ellipsis" title={text}>{text}</div>;

function useHoldingFigures(d: Dash) {
  return (h: Holding) => {
    const p = priceOf(h, d.tickers);
    const entry = entryOf(h, d.entries);
    return { price: p, entry, pct: profitPct(p, entry) };
  };
}

export function MarketsColumn({ d }: { d: Dash }) {
  const fig = useHoldingFigures(d);
  return (
    <aside class="markets">
      <div class="sec-head">Markets · {d.markets.length} coins</div>
      {d.holdings.length > 0 && (
        <>
          <div class="sec-head">★ My Holdings ({d.holdings.length})</div>
          {d.holdings.map((h) => {
            const f = fig(h);
            return (
              <div class="trow mrow" key={h.instId} onClick={() => d.actions.selectCoin(h.ccy)}>
                <div class="mname"><b class="ellipsis" title={h.ccy}>{h.ccy}</b><Dim text={`${fixed(h.sz, 4)} · avg ${h.avgPx > 0 ? '$' + fixed(h.avgPx, 4) : '—'}`} /></div>
                <div class="right"><div style={{ color: signColour(f.pct) }}>{signedPct(f.pct)}</div><div class="dim small">${money(h.eqUsd).slice(1)}</div></div>
              </div>
            );
          })}
        </>
      )}
      <div class="sec-head">Top Movers</div>
      {d.markets.map((m) => (
        <div class="trow mrow" key={m.symbol} data-testid="market-row" onClick={() => d.actions.selectCoin(m.symbol)}>
          <div class="mname"><b class="ellipsis" title={m.symbol + '/USDT'}>{m.symbol}/USDT</b><div class="dim small">score {m.score.toFixed(2)}</div></div>
          <div class="right"><div>{listPrice(m.last)}</div><div style={{ color: signColour(m.change24h) }}>{signedPct(m.change24h)}</div></div>
        </div>
      ))}
    </aside>
  );
}

function ChartTabs({ d }: { d: Dash }) {
  const chips = chipCoins(d.holdings, d.markets).slice(0, 14);
  const held = new Set(d.holdings.map((h) => h.ccy));
  return (
    <div class="chart-tabs">
      <button class={'tab-btn' + (d.chartView === 'portfolio' ? ' active' : '')} onClick={() => d.setChartView('portfolio')}>
        📊 Portfolio Overview{d.holdings.length > 0 && <span class="count">{d.holdings.length}</span>}
      </button>
      {chips.map((c) => {
        const t = d.tickers.find((x) => x.symbol === c);
        return (
          <button key={c} data-testid="chip" class={'tab-btn chip' + (d.chartView === 'single' && d.selected === c ? ' active' : '')}
            onClick={() => d.actions.selectCoin(c)}>
            {held.has(c) && '★'}<span class="ellipsis chip-name" title={c + '/USDT'}>{c}/USDT</span>
            {t && <span style={{ color: signColour(t.change24h) }}> {signedPct(t.change24h)}</span>}
          </button>
        );
      })}
    </div>
  );
}

interface Hover {
  t: number;
  x: number;
}

const HOVER_W = 160;
/** A coin name cut to `n` characters for the drawing, where no ellipsis style applies. */
const clip = (s: string, n: number) => (s.length > n ? s.slice(0, n - 1) + '…' : s);

/** Width of a text in the drawing's label font; a fair guess where there is no canvas. */
function useTextWidth(font: string) {
  return useMemo(() => {
    const c = typeof document !== 'undefined' ? document.createElement('canvas').getContext('2d') : null;
    if (c) c.font = font;
    return (s: string) => (c ? c.measureText(s).width : s.length * 7);
  }, [font]);
}

/** The element's size in pixels, followed as it changes. */
function useSize<T extends Element>(): [RefObject<T | null>, { width: number; height: number } | null] {
  const ref = useRef<T>(null);
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const take = () => {
      const r = el.getBoundingClientRect();
      setSize((s) => (s && s.width === r.width && s.height === r.height ? s : { width: r.width, height: r.height }));
    };
    take();
    const o = new ResizeObserver(take);
    o.observe(el);
    return () => o.disconnect();
  }, []);
  return [ref, size];
}

const LABEL_FONT = 11;
const HOVER_FONT = 12;

function PortfolioChart({ d }: { d: Dash }) {
  const [hover, setHover] = useState<Hover | null>(null);
  const [boxRef, size] = useSize<HTMLDivElement>();
  const family = typeof document !== 'undefined' ? getComputedStyle(document.body).fontFamily : 'sans-serif';
  const textWidth = useTextWidth(`${LABEL_FONT}px ${family}`);
  const hoverWidth = useTextWidth(`${HOVER_FONT}px ${family}`);
  const fig = useHoldingFigures(d);
  const heldCoins = d.series.order.filter((c) => d.holdings.some((h) => h.ccy === c) && (d.series.series[c]?.length ?? 0) > 0);
  const shown: Array<[string, Point[]]> = heldCoins.map((c) => [c, d.series.series[c]]);
  const range = valueRange(shown.map(([, s]) => s));
  const labels = gridValues(range).map((v) => signed(v, 2) + '%');
  // The drawing takes the area's own pixel size: stretching a fixed surface would stretch its text too.
  const f = frameFor(size?.width || VIEW.width, size?.height || VIEW.height, labels, textWidth);
  const pw = plotWidth(f);
  const ph = plotHeight(f);
  const firstRecorded = d.series.order.length ? d.series.series[d.series.order[0]] : [];
  const colourOf = (coin: string): string | undefined => {
    const i = heldCoins.indexOf(coin);
    return i < 0 ? undefined : PALETTE[i % PALETTE.length];
  };

  const onMove = (e: MouseEvent) => {
    const svg = e.currentTarget as SVGSVGElement;
    if (!firstRecorded?.length) return;
    const x = e.clientX - svg.getBoundingClientRect().left;
    const t = timeAt(x, firstRecorded, f);
    if (t === undefined) return setHover(null);
    const i = nearestIndex(firstRecorded, t);
    const pt = firstRecorded[i];
    setHover({ t: pt.t, x: xOf(pt.t, firstRecorded[0].t, firstRecorded[firstRecorded.length - 1].t, f) });
  };

  const totalUpl = d.holdings.reduce((s, h) => s + h.upl, 0);
  const footer = [
    `Positions: ${d.holdings.length}`, `Total PnL: ${totalUpl >= 0 ? '+' : '-'}$${Math.abs(totalUpl).toFixed(2)}`,
    ...d.holdings.map((h) => `${h.ccy} ${signedPct(fig(h).pct)}`), 'Click any coin in legend or sidebar → Live Chart tab',
  ].join(' · ');
  return (
    <div class="pchart">
      <div class="surface" ref={boxRef}>
        <svg viewBox={`0 0 ${f.width} ${f.height}`} width={f.width} height={f.height} font-size={LABEL_FONT}
          data-testid="portfolio-chart" onMouseMove={onMove} onMouseLeave={() => setHover(null)}>
          <rect x="0" y="0" width={f.width} height={f.height} fill="#080c14" />
          {shown.length === 0 ? (
            <text x={f.width / 2} y={f.height / 2} fill={GREY} text-anchor="middle" font-size="16">
              No holdings yet — start the bot or place a manual order
            </text>
          ) : (
            <>
              <defs>
                {shown.map(([c]) => (
                  <linearGradient id={'fade-' + c.replace(/[^A-Za-z0-9]/g, '_')} key={c} x1="0" y1="0" x2="0" y2="1">
                    <stop offset="0%" stop-color={colourOf(c)} stop-opacity="0.35" />
                    <stop offset="100%" stop-color={colourOf(c)} stop-opacity="0" />
                  </linearGradient>
                ))}
              </defs>
              {labels.map((label, i) => {
                const y = f.top + (ph * i) / 5;
                return (
                  <g key={'r' + i}>
                    <line x1={f.left} x2={f.left + pw} y1={y} y2={y} stroke="#1e2530" stroke-dasharray="4 4" />
                    <text x={f.left - LABEL_GAP} y={y + 4} fill={GREY} text-anchor="end">{label}</text>
                  </g>
                );
              })}
              {Array.from({ length: 9 }, (_, i) => {
                const x = f.left + (pw * i) / 8;
                return <line key={'c' + i} x1={x} x2={x} y1={f.top} y2={f.top + ph} stroke="#1e2530" stroke-dasharray="4 4" />;
              })}
              <line x1={f.left} x2={f.left + pw} y1={yOf(0, range, f)} y2={yOf(0, range, f)} stroke="#3a4250" />
              {shown[0][1].length >= 2 && (
                <>
                  <text x={f.left} y={f.height - 10} fill={GREY}>{new Date(shown[0][1][0].t).toLocaleTimeString()}</text>
                  <text x={f.left + pw} y={f.height - 10} fill={GREY} text-anchor="end">
                    {new Date(shown[0][1][shown[0][1].length - 1].t).toLocaleTimeString()}
                  </text>
                </>
              )}
              {shown.map(([c, s]) => {
                const last = s[s.length - 1];
                return (
                  <g key={c} data-coin={c}>
                    <path d={areaPath(s, range, f)} fill={`url(#fade-${c.replace(/[^A-Za-z0-9]/g, '_')})`} />
                    <path d={linePath(s, range, f)} fill="none" stroke={colourOf(c)} stroke-width="2.5" />
                    <circle cx={xOf(last.t, s[0].t, last.t, f)} cy={yOf(last.v, range, f)} r="4" fill={colourOf(c)} />
                  </g>
                );
              })}
              {hover && (
                <g data-testid="hover">
                  <line x1={hover.x} x2={hover.x} y1={f.top} y2={f.top + ph} stroke="#888" stroke-dasharray="3 3" />
                  {shown.map(([c, s]) => {
                    const p = pointAt(s, hover.t)!;
                    return <circle key={c} cx={xOf(p.t, s[0].t, s[s.length - 1].t, f)} cy={yOf(p.v, range, f)} r="5" fill={colourOf(c)} stroke="#fff" />;
                  })}
                  {(() => {
                    const time = '🕒 ' + new Date(hover.t).toLocaleTimeString();
                    const rows = shown.map(([c, s]) => ({ c, name: clip(c, 8), v: pointAt(s, hover.t)!.v }));
                    // The usual width, or what its longest line needs.
                    const w = Math.max(HOVER_W, 16 + Math.ceil(Math.max(hoverWidth(time), ...rows.map((r) => hoverWidth(`● ${r.name} ${signedPct(r.v)}`)))));
                    const right = hover.x <= f.left + pw * 0.6;
                    const bx = Math.max(0, Math.min(f.width - w, right ? hover.x + 10 : hover.x - w - 10));
                    const h = 24 + shown.length * 18;
                    return (
                      <g>
                        <rect x={bx} y={f.top + 6} width={w} height={h} fill="#111722" stroke="#2a3240" rx="4" data-testid="hover-box" />
                        <text x={bx + 8} y={f.top + 22} fill="#eaecef" font-size={HOVER_FONT}>{time}</text>
                        {rows.map((r, i) => (
                          <text key={r.c} x={bx + 8} y={f.top + 40 + i * 18} font-size={HOVER_FONT} fill={colourOf(r.c)}>
                            ● <tspan fill="#eaecef">{r.name}</tspan> <tspan fill={signColour(r.v)}>{signedPct(r.v)}</tspan>
                          </text>
                        ))}
                      </g>
                    );
                  })()}
                </g>
              )}
            </>
          )}
        </svg>
      </div>
      <div class="legend">
        {d.holdings.length === 0 ? (
          <div class="empty"><div>📊</div><div>No holdings to display</div><div class="dim small">Start the bot or place a manual order to see your portfolio performance here</div></div>
        ) : d.holdings.map((h) => {
          const f = fig(h);
          const mark = d.locks[h.ccy];
          return (
            <div class="trow legend-row" key={h.instId} data-testid="legend-row" data-coin={h.ccy} onClick={() => d.actions.selectCoin(h.ccy)}>
              {/* A coin without a line yet (no entry price) gets an empty mark, not another coin's colour. */}
              <span class={'swatch' + (colourOf(h.ccy) ? '' : ' none')} style={colourOf(h.ccy) ? { background: colourOf(h.ccy) } : undefined} />
              <b class="ellipsis name" title={h.ccy}>{h.ccy}</b>
              <span style={{ color: signColour(f.pct) }}>{signedPct(f.pct)}</span>
              <span class="dim">${h.eqUsd.toFixed(0)}</span>
              {Math.abs(f.pct) > 5 && <span>⚡</span>}
              {mark === 'full' && <span class="badge amber">HELD</span>}
              {mark === 'trail' && <span class="badge blue">TRAIL</span>}
              <button class="btn mini" title={mark === 'full' ? 'Unlock (currently FULL HOLD)' : 'Full Hold Lock — bot will never auto-sell'}
                onClick={(e) => { e.stopPropagation(); d.actions.toggleLock(h.ccy, 'full'); }}>{mark === 'full' ? '🔒' : '🔓'}</button>
              <button class="btn mini" title={mark === 'trail' ? 'Remove trail lock' : 'Trail Stop — hold while rising, sell on reversal'}
                onClick={(e) => { e.stopPropagation(); d.actions.toggleLock(h.ccy, 'trail'); }}>📈</button>
              <button class="btn mini btn-red" disabled={mark === 'full'} title={mark === 'full' ? 'Unlock first to sell' : 'Sell position'}
                onClick={(e) => { e.stopPropagation(); d.actions.sell(h); }}>SELL</button>
            </div>
          );
        })}
      </div>
      <div class="dim small footer-line" title={footer}>{footer}</div>
    </div>
  );
}

const HEX = 'abcdef0123456789';
function containerId(): string {
  let s = 'tradingview_';
  for (let i = 0; i < 5; i++) s += HEX[Math.floor(Math.random() * HEX.length)];
  return s;
}

/**
 * TradingView's advanced chart, framed from TradingView's own origin: its code runs
 * there and never in this page, which can call every command.
 */
function TradingViewChart({ coin }: { coin: string }) {
  const id = useMemo(containerId, [coin]);
  const [unreachable, setUnreachable] = useState(false);
  const params = new URLSearchParams({
    frameElementId: id, symbol: 'OKX:' + coin + 'USDT', interval: '1', timezone: 'Etc/UTC', theme: 'dark',
    style: '1', locale: 'en', toolbarbg: '000000', hidesidetoolbar: '0', symboledit: '0', hidetoptoolbar: '0',
    hidelegend: '0', withdateranges: '1', saveimage: '1', enablepublishing: '0', details: '0', hotlist: '0', calendar: '0',
  });
  const src = 'https://s.tradingview.com/widgetembed/?' + params.toString();
  // A frame whose page cannot be reached stays an empty box (the frame tells the page
  // nothing), so the same address is asked for once more to learn whether it answers.
  useEffect(() => {
    let live = true;
    setUnreachable(false);
    fetch(src, { mode: 'no-cors', cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer' })
      .catch(() => { if (live) setUnreachable(true); });
    return () => { live = false; };
  }, [src]);
  return (
    <div class="tv">
      <div id={id} class="tv-frame">
        {unreachable ? (
          <div class="empty" data-testid="chart-unavailable">⚠️ The live chart could not be loaded: TradingView cannot be reached (no internet connection, or it is blocked).</div>
        ) : (
          <iframe title="TradingView chart" src={src}
            referrerpolicy="no-referrer" sandbox="allow-scripts allow-same-origin allow-popups allow-forms" />
        )}
      </div>
      <div class="dim small">
        <a href={'https://www.tradingview.com/symbols/OKX-' + coin + 'USDT/'} target="_blank" rel="noopener noreferrer">Track all markets on TradingView</a>
      </div>
    </div>
  );
}

function SingleCoin({ d }: { d: Dash }) {
  const coin = d.selected;
  const t = d.tickers.find((x) => x.symbol === coin);
  const h = d.holdings.find((x) => x.ccy === coin);
  const fig = useHoldingFigures(d);
  return (
    <div class="single">
      <div class="row gap wrap" data-testid="single-head">
        <b class="ellipsis coin-name" title={coin + '/USDT'}>{coin}/USDT</b>
        {t && (
          <>
            <span>${detailPrice(t.last)}</span>
            <span>24h <span style={{ color: signColour(t.change24h) }}>{signedPct(t.change24h)}</span></span>
            <span class="dim">H ${fixed(t.high, 4)}</span>
            <span class="dim">L ${fixed(t.low, 4)}</span>
            <span class="dim">Vol {(t.vol / 1_000_000).toFixed(1)}M</span>
          </>
        )}
        {h && (
          <>
            <span>HELD · <span style={{ color: signColour(fig(h).pct) }}>{signedPct(fig(h).pct)}</span> · ${h.eqUsd.toFixed(2)}</span>
            <button class="btn mini btn-red" onClick={() => d.actions.sell(h)}>SELL</button>
          </>
        )}
      </div>
      <TradingViewChart coin={coin} />
    </div>
  );
}

export function ChartArea({ d }: { d: Dash }) {
  return (
    <div class="chart-area">
      <ChartTabs d={d} />
      {d.chartView === 'portfolio' ? <PortfolioChart d={d} /> : <SingleCoin d={d} />}
    </div>
  );
}

function EntryCell({ d, h }: { d: Dash; h: Holding }) {
  const entry = entryOf(h, d.entries);
  const bot = d.botPurchased.includes(h.ccy);
  const own = d.entries[h.ccy] !== undefined;
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const done = useRef(false);

  const open = () => {
    if (bot) {
      d.notify('Locked', '⚠️ Assets purchased by the bot cannot have their entry price manually edited.');
      return;
    }
    done.current = false;
    setText(entry > 0 ? entry.toFixed(6) : '');
    setEditing(true);
  };
  const close = () => { done.current = true; setEditing(false); };
  const save = () => {
    if (done.current) return;
    close();
    const trimmed = text.trim();
    const n = /^[+-]?(\d+\.?\d*|\.\d+)$/.test(trimmed) ? Number(trimmed) : NaN;
    if (!(n > 0)) return;
    d.actions.saveEntry(h.ccy, n);
  };

  if (editing) {
    return (
      <td>
        <input class="field tiny" autoFocus value={text} placeholder={entry > 0 ? entry.toFixed(4) : '0.00'} aria-label="Entry price"
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => { if (e.key === 'Enter') save(); if (e.key === 'Escape') close(); }}
          onBlur={save} />
        <button class="btn mini" onMouseDown={(e) => e.preventDefault()} onClick={save}>✓</button>
        <button class="btn mini" onMouseDown={(e) => e.preventDefault()} onClick={close}>✕</button>
      </td>
    );
  }
  return (
    <td title={bot ? 'Auto-populated by bot (Locked)' : 'Click to set your actual cost price'} class="entry-cell">
      <span onClick={open} data-testid="entry">
        {entry > 0 ? '$' + tablePrice(entry) : '— set cost ✎'}
        {bot && <span title="Bot Auto-Saved"> 🤖</span>}
        {!bot && entry > 0 && <span> ✎</span>}
      </span>
      {!bot && own && <button class="btn mini" title="Clear override" onClick={() => d.actions.clearEntry(h.ccy)}>×</button>}
    </td>
  );
}

const upper = (v: unknown) => (typeof v === 'string' ? v.toUpperCase() : v == null ? '' : String(v).toUpperCase());
const show = (v: unknown, empty = '—') => (v === undefined || v === null || v === '' ? empty : typeof v === 'string' ? v : JSON.stringify(v));

export function BottomTabs({ d }: { d: Dash }) {
  const fig = useHoldingFigures(d);
  const tabs: Array<[string, string]> = [
    ['holdings', `Holdings (${d.holdings.length})`], ['orders', `Orders (${d.openOrders.length})`],
    ['trades', `Trades (${d.audit.length})`], ['log', 'Bot Log'], ['rejected', 'Rejected'],
  ];
  const log = [...d.botLog].reverse().slice(0, 100).map(lineText);
  return (
    <div class="bottom">
      <div class="row">
        {tabs.map(([id, label]) => (
          <button key={id} class={'tab-btn' + (d.bottomTab === id ? ' active' : '')} onClick={() => d.setBottomTab(id)}>{label}</button>
        ))}
      </div>
      <div class="bottom-body">
        {d.bottomTab === 'holdings' && (d.holdings.length === 0 ? <div class="empty">No open holdings · Start the bot or place a manual order above</div> : (
          <table data-testid="holdings-table">
            <thead><tr>{['ASSET', 'SIZE', 'ENTRY PRICE ✎', 'LIVE PRICE', 'PNL $', 'PNL %', 'USD VAL', 'HOLD LOCK', 'ACTION'].map((c) => <th key={c}>{c}</th>)}</tr></thead>
            <tbody>
              {d.holdings.map((h) => {
                const f = fig(h);
                const usd = f.entry > 0 ? (f.price - f.entry) * h.sz : h.upl;
                const pct = f.entry > 0 ? f.pct : h.uplPct;
                const mark = d.locks[h.ccy];
                return (
                  <tr class="trow" key={h.instId} data-coin={h.ccy}>
                    <td><div class="link ellipsis asset" title={h.ccy + 'USDT'} onClick={() => d.actions.selectCoin(h.ccy)}>{h.ccy}USDT</div></td>
                    <td>{fixed(h.sz, 6)}</td>
                    <EntryCell d={d} h={h} />
                    <td>${tablePrice(f.price)}</td>
                    <td style={{ color: signColour(usd) }}>{signed(usd, 4)}</td>
                    <td style={{ color: signColour(pct) }} data-testid="pnl-pct">{signedPct(pct)}</td>
                    <td>${h.eqUsd.toFixed(2)}</td>
                    <td>
                      <div class="pair">
                        <button class={'btn mini' + (mark === 'full' ? ' btn-amber' : '')} title="Full Lock: Bot will NEVER automatically sell this asset under any condition"
                          onClick={() => d.actions.toggleLock(h.ccy, 'full')}>🔒 HOLD</button>
                        <button class={'btn mini' + (mark === 'trail' ? ' btn-blue' : '')} title="Trail Lock: Hold asset until peak profit drops by trailing stop %"
                          onClick={() => d.actions.toggleLock(h.ccy, 'trail')}>⚡ TRAIL</button>
                      </div>
                    </td>
                    <td>
                      <div class="pair">
                        <button class="btn mini btn-red" onClick={() => d.actions.sell(h)}>SELL</button>
                        <button class="btn mini btn-green" onClick={() => { d.actions.selectCoin(h.ccy, false); d.actions.fillOrder(h.instId, 'buy'); }}>BUY↑</button>
                      </div>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        ))}
        {d.bottomTab === 'orders' && (d.openOrders.length === 0 ? <div class="empty">No open orders</div> : (
          <table>
            <thead><tr>{['PAIR', 'TYPE', 'SIDE', 'PRICE', 'SIZE', 'ACTION'].map((c) => <th key={c}>{c}</th>)}</tr></thead>
            <tbody>
              {d.openOrders.map((o, i) => (
                <tr class="trow" key={i}>
                  <td>{show(o.instId, '')}</td>
                  <td>{o.ordType ? upper(o.ordType) : 'LIMIT'}</td>
                  <td>{upper(o.side)}</td>
                  <td>{o.px ? show(o.px) : 'MKT'}</td>
                  <td>{show(o.sz, '')}</td>
                  <td><button class="btn mini" onClick={() => d.actions.cancelOrder(o)}>Cancel</button></td>
                </tr>
              ))}
            </tbody>
          </table>
        ))}
        {d.bottomTab === 'trades' && (d.audit.length === 0 ? <div class="empty">No audit history yet</div> : (
          <table>
            <thead><tr>{['TIME', 'SYMBOL', 'SIDE', 'SCORE', 'STATUS', 'REASON'].map((c) => <th key={c}>{c}</th>)}</tr></thead>
            <tbody>
              {[...d.audit].reverse().map((raw, i) => {
                const t = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
                return (
                  <tr class="trow" key={i}>
                    <td>{show(t.time)}</td>
                    <td>{show(t.symbol, '')}</td>
                    <td>{upper(t.side)}</td>
                    <td>{typeof t.score === 'number' ? t.score.toFixed(3) : show(t.score)}</td>
                    <td>{show(t.status, 'OPEN')}</td>
                    <td>{show(t.why)}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        ))}
        {d.bottomTab === 'log' && (log.length === 0 ? <div class="empty">No log entries yet. Start the bot or press Run once.</div> : (
          <div class="mono" data-testid="bot-log">
            {log.map((l, i) => <div key={i} style={{ color: TONE[logTone(l)] }}>{l}</div>)}
          </div>
        ))}
        {d.bottomTab === 'rejected' && (d.rejected.length === 0 ? <div class="empty">No rejected signals yet.</div> : (
          <div class="mono rejected">
            {[...d.rejected].reverse().slice(0, 100).map((l, i) => <div key={i}>{lineText(l)}</div>)}
          </div>
        ))}
      </div>
    </div>
  );
}

export function Summary({ d }: { d: Dash }) {
  const p = d.portfolio;
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const upl = d.holdings.reduce((s, h) => s + h.upl, 0);
  const wins = n(p.wins);
  const losses = n(p.losses);
  return (
    <aside class="summary" data-testid="summary">
      <div class="sec-head">Portfolio Summary</div>
      <div class="stat"><span class="dim">Total Equity</span><b data-testid="total-equity">{money(n(p.total_usd))}</b></div>
      <div class="stat"><span class="dim">Available Cash</span><b data-testid="cash">{money(n(p.cash_usd))}</b></div>
      <div class="stat"><span class="dim">Open Positions</span><b>{typeof p.open_count === 'number' ? p.open_count : d.holdings.length}</b></div>
      <div class="stat"><span class="dim">Unrealized PnL</span><b style={{ color: signColour(upl) }}>{money(upl)}</b></div>
      <div class="stat"><span class="dim">Win Rate</span><b>{winRate(wins, losses)}%{'  '}({wins}W/{losses}L)</b></div>
      <div class="stat"><span class="dim">Bot State</span><b style={{ color: d.botRunning ? GREEN : RED }}>{d.botRunning ? 'ACTIVE' : 'STOPPED'}</b></div>
    </aside>
  );
}

export function Signals({ d }: { d: Dash }) {
  const lastOf = (c: string, d0: number) => d.tickers.find((t) => t.symbol === c)?.last ?? d0;
  const cards = d.markets.length > 0
    ? d.markets.slice(0, 3).map((m) => ({ symbol: m.symbol, price: m.last, change: m.change24h, score: m.score }))
    : [
        { symbol: 'BTC-USDT', price: lastOf('BTC', 68450.21), change: 4.2, score: 0.94 },
        { symbol: 'ETH-USDT', price: lastOf('ETH', 3815.1), change: 2.1, score: 0.88 },
        { symbol: 'SOL-USDT', price: lastOf('SOL', 194.85), change: 6.8, score: 0.92 },
      ];
  const strategy = d.preset === 'momentum_sniper' ? 'SCALP AI · MOMENTUM' : d.preset === 'breakout_20bar' ? '20-BAR BREAKOUT' : 'TRIPLE EMA ALIGNED';
  return (
    <section class="signals">
      <div class="row between"><span class="sec-head">🤖 AI TRADING SIGNALS</span><span class="green-text"><span class="pdot" style={{ background: GREEN }} /> ACTIVE</span></div>
      <div class="dim small">STRATEGY: {strategy}</div>
      {cards.map((c) => {
        const up = c.change >= 0;
        return (
          <div class="card trow" key={c.symbol} data-testid="signal-card" onClick={() => {
            const inst = c.symbol.includes('-') ? c.symbol : c.symbol + '-USDT';
            d.actions.selectCoin(inst.replace(/-USDT$/, ''), false);
            d.actions.fillOrder(inst, up ? 'buy' : 'sell');
          }}>
            <div class="row between">
              <b class="fixed-part" style={{ color: up ? GREEN : RED }}>{up ? '↗ BUY' : '↘ SELL'}</b>
              <b class="ellipsis card-name" title={c.symbol}>{c.symbol}</b>
              <span class="fixed-part">${listPrice(c.price)}</span>
            </div>
            <div class="row between small">
              <span class="ellipsis">[{confidence(c.score)}% CONFIDENCE] {up ? 'SIGNAL NOW!' : 'REVERSAL'}</span>
              <span class="dim fixed-part">Execute ›</span>
            </div>
          </div>
        );
      })}
    </section>
  );
}

export function Activity({ d }: { d: Dash }) {
  const log = [...d.botLog].reverse().slice(0, 100).map(lineText);
  return (
    <section class="activity">
      <div class="row between">
        <span class="sec-head">BOT ENGINE ACTIVITY</span>
        <span>
          {(['MATH', 'AI'] as const).map((e) => (
            <button key={e} class={'btn mini' + (d.engine === e ? ' btn-blue' : '')} onClick={() => d.settingsActions.switchEngine(e)}>{e}</button>
          ))}
        </span>
      </div>
      <div class="mono" data-testid="activity">
        {log.length === 0 ? <div class="dim">Engine idling...</div> : log.map((l, i) => <div key={i} style={{ color: TONE[activityTone(l)] }}>{l}</div>)}
      </div>
    </section>
  );
}

/**
 * Keeps a list scrolled to its end whenever one of `deps` changes: pass the list itself,
 * not its length, since an entry can be replaced without the count changing.
 */
export function useScrollEnd(...deps: unknown[]) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => { ref.current?.scrollTo?.({ top: ref.current.scrollHeight, behavior: 'smooth' }); }, deps);
  return ref;
}

export { grouped };
