// Page-wide state, the start-up loading, the readers, polling and every action.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { asList, errorText, invoke, isTrue, readJson, tryJson, type Args } from './lib/api';
import { addPoints, type Point } from './lib/chart';
import {
  entryOf, priceOf, profitPct, readAssetLocks, readEntryPrices, readHoldings, readMarkets,
  readOpenOrders, readPortfolio, readTickers, type Holding, type LockMark, type MarketRow,
  type PortfolioSummary, type Row, type Ticker,
} from './lib/readers';
import { routeOf } from './lib/routing';
import {
  engineOf, engineSettings, fieldsFromStored, initialFields, mergeSettings, presetSettings,
  presetTitle, presetValues, saveAllSettings, type Settings, type StrategyFields,
} from './lib/strategy';
import { fixed } from './lib/format';

export const INTERVALS: Array<[number, string]> = [
  [1000, '1s (Realtime)'], [3000, '3s'], [5000, '5s (Default)'], [15000, '15s'], [30000, '30s'], [60000, '1m'],
];

export interface ChatMessage {
  role: 'user' | 'ai';
  text: string;
  ts: number;
}

export const CHAT_GREETING =
  "👋 I'm your AI trading assistant with live access to your portfolio, positions, and market data. Tell me to buy, sell, rotate, scan — or ask anything about the market.";

export interface KeyFields {
  api_key: string;
  api_secret: string;
  passphrase: string;
}

export interface Exchange {
  id: string;
  name: string;
  us_available?: boolean;
  logo_emoji?: string;
  referral_link?: string;
  [k: string]: unknown;
}

type Overlay = 'settings' | 'chat' | 'help' | 'community' | null;

const later = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function useDashboard() {
  const [portfolio, setPortfolio] = useState<PortfolioSummary>({});
  const [holdings, setHoldings] = useState<Holding[]>([]);
  const [markets, setMarkets] = useState<MarketRow[]>([]);
  const [tickers, setTickers] = useState<Ticker[]>([]);
  const [openOrders, setOpenOrders] = useState<Row[]>([]);
  const [audit, setAudit] = useState<unknown[]>([]);
  const [rejected, setRejected] = useState<unknown[]>([]);
  const [, setRecent] = useState<unknown[]>([]);
  const [botLog, setBotLog] = useState<unknown[]>([]);
  const [locks, setLocks] = useState<Record<string, LockMark>>({});
  const [botPurchased, setBotPurchased] = useState<string[]>([]);
  const [entries, setEntries] = useState<Record<string, number>>({});
  const [exchanges, setExchanges] = useState<Exchange[]>([]);
  const [activeExchange, setActiveExchange] = useState('OKX');
  const [keysPresent, setKeysPresent] = useState(false);
  const [botRunning, setBotRunning] = useState(false);

  const [chartView, setChartView] = useState<'portfolio' | 'single'>('portfolio');
  const [selected, setSelected] = useState('BTC');
  const [cycle, setCycle] = useState(0);
  const [status, setStatus] = useState('idle');
  const [bottomTab, setBottomTab] = useState('holdings');
  const [notices, setNotices] = useState<string[]>([]);
  const [overlay, setOverlay] = useState<Overlay>(null);
  const [wizardOpen, setWizardOpen] = useState(false);
  const [wizardRun, setWizardRun] = useState(0);
  const [orderSide, setOrderSide] = useState('buy');
  const [orderInst, setOrderInst] = useState('BTC-USDT');
  const [orderSize, setOrderSize] = useState('5');
  const [ordering, setOrdering] = useState(false);
  const [keys, setKeys] = useState<KeyFields>({ api_key: '', api_secret: '', passphrase: '' });
  const [aiKey, setAiKey] = useState('');
  const [fields, setFields] = useState<StrategyFields>(initialFields);
  const [preset, setPreset] = useState('momentum_sniper');
  const [engine, setEngine] = useState<'MATH' | 'AI'>('MATH');
  const [chat, setChat] = useState<ChatMessage[]>(() => [{ role: 'ai', text: CHAT_GREETING, ts: Date.now() }]);
  const [chatWaiting, setChatWaiting] = useState(false);
  const [intervalMs, setIntervalMs] = useState(15000);
  const [series, setSeries] = useState<{ series: Record<string, Point[]>; order: string[] }>({ series: {}, order: [] });
  const [saved, setSaved] = useState(false);

  const storedStrategy = useRef<unknown>({});
  const fieldsRef = useRef(fields);
  fieldsRef.current = fields;
  const entriesRef = useRef(entries);
  entriesRef.current = entries;

  const notify = useCallback((label: string, failure: unknown) => {
    const line = label + ': ' + errorText(failure);
    setNotices((n) => [...n, line].slice(-10));
  }, []);
  const addLog = useCallback((line: string) => setBotLog((l) => [...l, line]), []);

  // Readers ---------------------------------------------------------------
  const readPortfolioNow = useCallback(() =>
    invoke('get_portfolio').then((r) => setPortfolio(readPortfolio(r))).catch((e) => notify('Portfolio', e)), [notify]);
  const readHoldingsNow = useCallback(() =>
    invoke('get_positions').then((r) => setHoldings(readHoldings(r))).catch((e) => notify('Positions', e)), [notify]);
  const readMarketsNow = useCallback(() =>
    invoke('get_universe').then((r) => setMarkets(readMarkets(r))).catch((e) => notify('Universe', e)), [notify]);
  const readTickersNow = useCallback(() =>
    invoke('get_tickers').then((r) => setTickers(readTickers(r))).catch((e) => notify('Tickers', e)), [notify]);
  const readOrdersNow = useCallback(() =>
    invoke('get_open_orders').then((r) => {
      const list = readOpenOrders(r);
      if (list) setOpenOrders(list);
    }).catch(() => {}), []);
  const readActivityNow = useCallback(() =>
    Promise.all([invoke('get_audit_trades'), invoke('get_rejected_signals'), invoke('get_recent_trades'), invoke('get_bot_log')])
      .then(([a, r, t, l]) => {
        setAudit(asList(a));
        setRejected(asList(r));
        setRecent(asList(t));
        setBotLog(asList(l));
      })
      .catch((e) => notify('Activity', e)), [notify]);
  const readLocksNow = useCallback(() =>
    invoke('get_asset_locks').then((r) => setLocks(readAssetLocks(r))).catch(() => {}), []);
  const readBotPurchased = useCallback(() =>
    invoke('get_bot_purchased').then((r) => setBotPurchased(asList(r).filter((c): c is string => typeof c === 'string'))).catch(() => {}), []);

  const quiet = (p: Promise<unknown>) => p.catch(() => undefined);

  const startup = useCallback(() => {
    quiet(invoke('get_api_keys').then((r) => {
      const v = tryJson(r);
      if (v && typeof v === 'object' && !Array.isArray(v)) {
        const k = v as Record<string, unknown>;
        const s = (x: unknown) => (typeof x === 'string' ? x : '');
        setKeys({ api_key: s(k.api_key), api_secret: s(k.api_secret), passphrase: s(k.passphrase) });
      }
    }));
    quiet(invoke('get_openrouter_key').then((r) => { if (typeof r === 'string' && r !== '') setAiKey(r); }));
    quiet(invoke('get_strategy_settings').then((r) => {
      const v = readJson(r);
      if (v && typeof v === 'object' && !Array.isArray(v)) {
        storedStrategy.current = v;
        setFields((f) => fieldsFromStored(v, f));
        setEngine(engineOf(v));
      }
    }));
    quiet(invoke('check_api_keys').then((r) => setKeysPresent(isTrue(r))));
    quiet(invoke('get_bot_state').then((r) => setBotRunning(isTrue(r))));
    quiet(invoke('get_cost_overrides').then((r) => {
      const m = readEntryPrices(r);
      if (m && Object.keys(m).length > 0) {
        setEntries(m);
        quiet(invoke('save_cost_overrides', { overrides: m }));
      }
    }));
    quiet(readBotPurchased());
    quiet(invoke('check_onboarding_complete').then(async (r) => {
      if (isTrue(r)) return;
      const k = await invoke('check_api_keys');
      if (!isTrue(k)) openWizard();
    }));
    quiet(invoke('get_supported_exchanges').then((r) => {
      const v = readJson(r);
      if (Array.isArray(v)) setExchanges(v.filter((x) => x && typeof x === 'object') as Exchange[]);
    }));
    quiet(invoke('get_active_exchange').then((r) => { if (typeof r === 'string' && r !== '') setActiveExchange(r); }));
    readPortfolioNow();
    readHoldingsNow();
    readMarketsNow();
    readTickersNow();
    readOrdersNow();
    readActivityNow();
    readLocksNow();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => { startup(); }, [startup]);

  // Polling ---------------------------------------------------------------
  useEffect(() => {
    const id = setInterval(() => {
      readPortfolioNow();
      readHoldingsNow();
      readTickersNow();
      readOrdersNow();
      readActivityNow();
      readBotPurchased();
      if (botRunning) setCycle((c) => c + 1);
    }, intervalMs);
    return () => clearInterval(id);
  }, [intervalMs, botRunning, readPortfolioNow, readHoldingsNow, readTickersNow, readOrdersNow, readActivityNow, readBotPurchased]);

  // Profit series -----------------------------------------------------------
  useEffect(() => {
    const now = Date.now();
    const values: Array<[string, number]> = [];
    for (const h of holdings) {
      const entry = entryOf(h, entries);
      const p = priceOf(h, tickers);
      if (entry > 0 && p > 0) values.push([h.ccy, profitPct(p, entry)]);
    }
    if (values.length) setSeries((s) => addPoints(s.series, s.order, values, now));
  }, [tickers, holdings, entries]);

  // Actions ---------------------------------------------------------------
  /**
   * The stored map is read again before the whole map is written: the order placer adds
   * entries of its own while the page is open, and an older copy would drop them.
   */
  const editEntries = async (label: string, edit: (m: Record<string, number>) => Record<string, number>) => {
    let base = entriesRef.current;
    try {
      const fresh = readEntryPrices(await invoke('get_cost_overrides'));
      if (fresh) base = fresh;
    } catch {
      // keep the page's copy
    }
    const map = edit(base);
    setEntries(map);
    entriesRef.current = map;
    try {
      await invoke('save_cost_overrides', { overrides: map });
    } catch (e) {
      notify(label, e);
    }
  };

  const act = (name: string, label: string, args?: Args) => invoke(name, args).catch((e) => {
    notify(label, e);
    throw e;
  });

  const actions = {
    start: () => act('start_bot', 'Start').then(() => { setBotRunning(true); setNotices([]); setStatus('scanning…'); }).catch(() => {}),
    stop: () => act('stop_bot', 'Stop').then(() => { setBotRunning(false); setStatus('stopped'); }).catch(() => {}),
    runOnce: () => {
      setStatus('running…');
      return act('run_once', 'RunOnce').then(() => { setStatus('done'); readActivityNow(); }).catch(() => {});
    },
    rotate: () => act('rotate_strongest', 'Rotate').then(() => readHoldingsNow()).catch(() => {}),
    panic: () => act('panic_sell', 'Panic sell failed').then((r) => {
      addLog('[Action] 🚨 Panic Sell executed: ' + String(r));
      setTimeout(readHoldingsNow, 500);
    }).catch(() => {}),
    exitLosers: () => act('force_exit_losers', 'Exit losers failed', { threshold_pct: 1 }).then((r) => {
      addLog('[Action] 📉 Exit Losers executed: ' + String(r));
      setTimeout(readHoldingsNow, 500);
    }).catch(() => {}),
    refresh: () => readMarketsNow(),
    placeOrder: () => {
      setOrdering(true);
      return act('place_order', 'Order', { side: orderSide, instId: orderInst, sz: orderSize })
        .then((r) => {
          notify('✅ Order', r);
          setTimeout(() => { readHoldingsNow(); readActivityNow(); }, 1500);
        })
        .catch(() => {})
        .finally(() => setOrdering(false));
    },
    sell: (h: Holding) => {
      addLog('[Action] Selling ' + fixed(h.sz, 6) + ' of ' + h.instId + '...');
      return act('convert_position', 'Sell', { instId: h.instId, sz: fixed(h.sz, 8) })
        .then(() => setTimeout(readHoldingsNow, 500)).catch(() => {});
    },
    toggleLock: (ccy: string, kind: LockMark) =>
      act(kind === 'full' ? 'toggle_full_lock' : 'toggle_trail_lock', 'Lock', { ccy }).then((r) => {
        setLocks((m) => {
          const next = { ...m };
          if (r === 'unlocked' || m[ccy] === kind) delete next[ccy];
          else next[ccy] = kind;
          return next;
        });
      }).catch(() => {}),
    cancelOrder: (o: Row) => {
      quiet(invoke('cancel_order', { instId: o.instId, ordId: o.ordId }));
      readOrdersNow();
    },
    saveEntry: (ccy: string, value: number) => editEntries('CostSave', (m) => ({ ...m, [ccy]: value })),
    clearEntry: (ccy: string) => editEntries('CostClear', (m) => {
      const next = { ...m };
      delete next[ccy];
      return next;
    }),
    selectCoin: (coin: string, single = true) => {
      setSelected(coin);
      if (single) setChartView('single');
    },
    fillOrder: (inst: string, side: string) => { setOrderInst(inst); setOrderSide(side); },
  };

  /** Writes the strategy object with the stored keys it does not change. */
  const writeStrategy = async (own: Settings) => {
    let stored = storedStrategy.current;
    try {
      const fresh = readJson(await invoke('get_strategy_settings'));
      if (fresh && typeof fresh === 'object' && !Array.isArray(fresh)) stored = fresh;
    } catch {
      // keep the last object read
    }
    const settings = mergeSettings(stored, own);
    await invoke('update_strategy_settings', { settings });
    storedStrategy.current = settings;
  };

  const settingsActions = {
    saveAll: async () => {
      if (!keys.api_key || !keys.api_secret || !keys.passphrase) {
        notify('Settings', 'All 3 API fields are required.');
        return;
      }
      try {
        await invoke('save_api_keys', { keys: { api_key: keys.api_key, api_secret: keys.api_secret, passphrase: keys.passphrase } });
        await writeStrategy(saveAllSettings(fieldsRef.current));
        if (aiKey.trim() !== '') await invoke('save_openrouter_key', { key: aiKey.trim() });
        setKeysPresent(true);
        setSaved(true);
        setTimeout(() => setSaved(false), 2500);
      } catch (e) {
        notify('Settings', e);
      }
    },
    quickPreset: async (id: string) => {
      const v = presetValues(id);
      setPreset(id);
      const f = { ...fieldsRef.current, ...v };
      setFields(f);
      try {
        await writeStrategy(presetSettings(id, f));
        addLog('[System] Switched active trading strategy to ' + presetTitle(id) + ' (TP ' + v.takeProfitPct + '%, SL ' + v.stopLossPct + '%)');
      } catch (e) {
        notify('StrategySwitch', e);
      }
    },
    switchEngine: (e: 'MATH' | 'AI') => {
      setEngine(e);
      addLog('[Engine] Execution mode switched to ' + e + ' (' + (e === 'AI' ? 'Neural Signal Filter' : 'Quantitative Indicator Scoring') + ')');
      quiet(writeStrategy(engineSettings(e, fieldsRef.current)));
    },
    chooseExchange: (id: string) => {
      setActiveExchange(id);
      quiet(invoke('set_active_exchange', { exchangeId: id }));
    },
  };

  const sendChat = async (raw: string) => {
    const text = raw.trim();
    if (!text || chatWaiting) return false;
    setChat((c) => [...c, { role: 'user', text, ts: Date.now() }]);
    setChatWaiting(true);
    try {
      const reply = await invoke(routeOf(text), { message: text });
      setChat((c) => [...c, { role: 'ai', text: typeof reply === 'string' ? reply : JSON.stringify(reply), ts: Date.now() }]);
    } catch (e) {
      setChat((c) => [...c, { role: 'ai', text: '⚠️ Error: ' + errorText(e) + '\n\nMake sure your OpenRouter API key is set in Settings.', ts: Date.now() }]);
    }
    setChatWaiting(false);
    return true;
  };

  function openWizard() {
    setWizardRun((n) => n + 1);
    setWizardOpen(true);
  }

  /** The wizard's finish: its strategy card's preset, the onboarding mark, then a fresh load. */
  const finishWizard = async (presetId: string | undefined) => {
    setWizardOpen(false);
    if (presetId) {
      const v = presetValues(presetId);
      setPreset(presetId);
      const f = { ...fieldsRef.current, ...v };
      setFields(f);
      await quiet(writeStrategy({
        minSignalScore: Number(v.minSignalScore), takeProfitPct: Number(v.takeProfitPct),
        stopLossPct: Number(v.stopLossPct), trailingStopPct: Number(v.trailingStopPct),
      }));
    }
    await quiet(invoke('set_onboarding_complete'));
    startup();
  };

  return {
    portfolio, holdings, markets, tickers, openOrders, audit, rejected, botLog, locks, botPurchased, entries,
    exchanges, activeExchange, keysPresent, botRunning, chartView, setChartView, selected, cycle, status,
    bottomTab, setBottomTab, notices, clearNotices: () => setNotices([]), notify, overlay,
    openOverlay: (o: Overlay) => setOverlay(o), wizardOpen, wizardRun, openWizard, finishWizard,
    orderSide, setOrderSide, orderInst, setOrderInst, orderSize, setOrderSize, ordering,
    keys, setKeys, aiKey, setAiKey, fields, setFields, preset, setPreset, engine, chat, chatWaiting, sendChat,
    intervalMs, setIntervalMs, series, saved, actions, settingsActions,
  };
}

export type Dash = ReturnType<typeof useDashboard>;
