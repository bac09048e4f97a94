import { useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import type { Dash } from '../state';

const TABS: Array<[string, string, () => ComponentChildren]> = [
  ['quick', '🚀 Quickstart', () => (
    <>
      <h3>Getting Started with Korvex Pro</h3>
      <ol>
        <li>Open ⚙ Settings and enter your OKX API key, secret and passphrase. Give the key read and trade permission only — never withdrawal.</li>
        <li>Choose a strategy preset. By default take profit is 3.0 % and stop loss 1.5 %.</li>
        <li>Press the green ▶ Start button to launch the trading loop.</li>
      </ol>
    </>
  )],
  ['vps', '⚡ 24/7 VPS Guide', () => (
    <>
      <h3>24/7 Non-Stop Automated Trading Guide</h3>
      <p>The trading loop runs inside the application: it pauses when the computer sleeps or the application closes.</p>
      <p><b>Option A:</b> keep the desktop application running on a machine that does not sleep.</p>
      <p><b>Option B:</b> run the background instance (<code>--daemon</code>) on a cloud server, publish port 8321, and open the dashboard on port 8321 of that server.</p>
    </>
  )],
  ['security', '🔒 Security & Non-Custodial', () => (
    <>
      <h3>Non-Custodial Architecture &amp; Security</h3>
      <ul>
        <li>Your keys stay on your own machine, sealed in the settings file — hosted platforms keep keys of thousands of users on one server.</li>
        <li>Orders go straight from your machine to the exchange — hosted platforms route them through their own servers.</li>
        <li>Your funds never leave your exchange account — hosted platforms can be hacked or shut down with your access.</li>
        <li>No account or subscription with us — hosted platforms see every trade you make.</li>
      </ul>
      <h4>API Key Best Practices</h4>
      <p>Create a dedicated key for Korvex Pro, with read and trade permission only. Never enable withdrawal.</p>
    </>
  )],
  ['presets', '📊 Strategy Presets', () => (
    <>
      <h3>Built-In Strategy Presets</h3>
      <p><b>Momentum Sniper:</b> score = |chg| / 5 + log(vol) / 8; buys when the score clears the threshold on a rising coin.</p>
      <p><b>20-Bar Breakout:</b> buys when the price breaks above its 20-bar high on rising volume; TP 4 %, SL 2 %.</p>
      <p><b>Triple EMA:</b> enters when EMA5 &gt; EMA10 &gt; EMA20 are aligned bullish; trails at 1.3 %.</p>
      <p><b>VWAP Reversion:</b> buys dips to VWAP in an uptrend and sells 2 % above VWAP; resets daily.</p>
      <p><b>Volume Rank:</b> the five coins with the highest volume at a breakout, held until the volume fades.</p>
    </>
  )],
  ['exits', '📈 TP / SL & Exit Logic', () => (
    <>
      <h3>Take Profit, Stop Loss &amp; Cost Overrides</h3>
      <p>Every holding is examined every 10 seconds while the bot runs.</p>
      <p>When the profit reaches the take-profit level, a trailing stop takes over and sells once the price falls back by the trail drop from its peak. When the loss reaches the stop-loss level, the holding is sold.</p>
      <p>Where the exchange gives no average cost (<code>avgPx</code>), the entry price comes from your cost overrides (<code>cost_overrides</code>), set in the holdings table.</p>
    </>
  )],
  ['faq', '❓ FAQ', () => (
    <>
      <h3>Frequently Asked Questions</h3>
      <p><b>Does Korvex Pro take a fee from my profits?</b> No. You pay only the exchange's own trading fees.</p>
      <p><b>What happens when the exchange connection is lost?</b> The failed pass is dropped and the loop tries again on its next pass.</p>
      <p><b>Can I test without risk?</b> Yes: use paper mode, or trade with a small amount first.</p>
    </>
  )],
  ['legal', '⚖️ Legal & Risk Disclaimer', () => (
    <>
      <h3>⚖️ Legal &amp; Financial Risk Disclaimer</h3>
      <p><b>1. High-risk warning.</b> Trading cryptocurrencies is highly risky and can lose you some or all of your money.</p>
      <p><b>2. No financial advice.</b> Nothing in this software is financial, investment, legal or tax advice.</p>
      <p><b>3. Your own risk and responsibility.</b> You use this software at your own risk and are responsible for every trade it makes on your account.</p>
    </>
  )],
];

export function HelpCenter({ d }: { d: Dash }) {
  const [tab, setTab] = useState('quick');
  const current = TABS.find((t) => t[0] === tab)!;
  return (
    <div class="full-overlay" data-testid="help">
      <div class="full-inner help">
        <div class="row between">
          <div><h2>📖 Korvex Pro — Documentation &amp; Help Center</h2>
            <div class="dim small">24/7 Automated Trading · Non-Custodial Architecture · Strategy &amp; Setup Guide</div></div>
          <button class="btn" onClick={() => d.openOverlay(null)}>✕</button>
        </div>
        <div class="row help-tabs">
          {TABS.map(([id, label]) => <button key={id} class={'tab-btn' + (tab === id ? ' active' : '')} onClick={() => setTab(id)}>{label}</button>)}
        </div>
        <div class="help-body">{current[2]()}</div>
        <div class="row between">
          <span class="dim small">Korvex Pro v2.3.0 · Documentation &amp; Setup Guide</span>
          <button class="btn" onClick={() => d.openOverlay(null)}>Close Help</button>
        </div>
      </div>
    </div>
  );
}
