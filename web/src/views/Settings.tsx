import type { Dash } from '../state';
import { FIELDS, PRESETS } from '../lib/strategy';

const FALLBACK_EXCHANGES: Array<[string, string]> = [
  ['OKX', '⚡ OKX (US & Intl)'], ['Binance', '🟡 Binance (Intl)'], ['Bybit', '🔶 Bybit (Intl)'],
  ['Coinbase', '🔵 Coinbase Advanced (US)'], ['Kraken', '🟣 Kraken (US & Intl)'],
];

export function SettingsPanel({ d }: { d: Dash }) {
  const options: Array<[string, string]> = d.exchanges.length
    ? d.exchanges.map((x) => [String(x.id), `${x.logo_emoji ?? ''} ${x.name} ${x.us_available === true ? '(US Supported)' : '(Intl Only)'}`])
    : FALLBACK_EXCHANGES;
  const key = (k: 'api_key' | 'api_secret' | 'passphrase') => (e: Event) => d.setKeys({ ...d.keys, [k]: (e.target as HTMLInputElement).value });
  return (
    <div class="panel-body" data-testid="settings-panel">
      <div class="row between"><h2>⚙ Settings &amp; API Keys</h2><button class="btn" onClick={() => d.openOverlay(null)}>✕</button></div>
      <div class="row between"><span class="sec-head">🔑 API Keys</span><span class="dim small">Active: {d.activeExchange}</span></div>
      <label class="lbl">Select Trading Exchange
        <select value={d.activeExchange} onChange={(e) => d.settingsActions.chooseExchange((e.target as HTMLSelectElement).value)}>
          {options.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
        </select>
      </label>
      <div class="dim small">Create at <b>{d.activeExchange} → API Management</b>. Enable <i>Trade</i> permission. Keys auto-load on startup.</div>
      <label class="lbl">API Key<input class="field" placeholder="Your OKX API key" value={d.keys.api_key} onInput={key('api_key')} /></label>
      <label class="lbl">Secret Key<input class="field" type="password" placeholder="Your OKX secret key" value={d.keys.api_secret} onInput={key('api_secret')} /></label>
      <label class="lbl">Passphrase<input class="field" type="password" placeholder="Your OKX passphrase" value={d.keys.passphrase} onInput={key('passphrase')} /></label>

      <div class="sec-head">🤖 OpenRouter Key (AI Chat)</div>
      <input class="field" type="password" aria-label="OpenRouter key" placeholder="sk-or-v1-..." value={d.aiKey} onInput={(e) => d.setAiKey((e.target as HTMLInputElement).value)} />
      <div class="dim small">Get a key at openrouter.ai · default model GPT-4o-mini</div>

      <div class="sec-head">📊 Strategy Settings</div>
      {FIELDS.map((f) => (
        <label class="lbl" key={f.key}>{f.label}
          <input class="field" aria-label={f.label} value={d.fields[f.key]} onInput={(e) => d.setFields({ ...d.fields, [f.key]: (e.target as HTMLInputElement).value })} />
          <span class="dim small">{f.hint}</span>
        </label>
      ))}
      <label class="check">
        <input type="checkbox" checked={d.fields.autoConvert} onChange={(e) => d.setFields({ ...d.fields, autoConvert: (e.target as HTMLInputElement).checked })} />
        🏦 Auto-Convert USD → USDT
        <div class="dim small">Automatically convert USD cash to USDT to cover trade size</div>
      </label>

      <div class="sec-head">📡 Strategy Preset</div>
      {PRESETS.map((p) => (
        <div class={'card trow' + (d.preset === p.id ? ' chosen' : '')} key={p.id} onClick={() => d.setPreset(p.id)}>
          <b>{d.preset === p.id ? '✅' : '◎'} {p.name}</b>
          <div class="dim small">{p.description}</div>
        </div>
      ))}

      <div class="disclaimer">
        <b>⚠️ LEGAL &amp; FINANCIAL RISK DISCLAIMER</b>
        <p>Trading cryptocurrencies carries a substantial risk of loss. Strategy presets and AI signals are provided for
          automated execution and information only. Nothing here is financial, investment, legal or tax advice. You alone
          bear all responsibility for your trading decisions and their results.</p>
      </div>
      <button class="btn btn-blue wide" onClick={d.settingsActions.saveAll}>{d.saved ? '✅ Saved!' : '💾 Save All Settings'}</button>
    </div>
  );
}
