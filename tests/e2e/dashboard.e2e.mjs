// The dashboard in Chromium against the background instance, the fake exchange, the fake
// AI service and a fake community database, all on loopback.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  EXCHANGE_KEYS, MARKUP, eventually, launchBrowser, newContext, noInjection, screenshotPath, startDaemon, startFakeAi,
  startFakeExchange, stopAll,
} from './harness.mjs';
import { startFakeCommunityDb } from './fake_community_db.mjs';

const DB_KEY = 'e2e-public-key';

let exchange, ai, daemon, db, browser;

const signedPaths = async (p) => (await exchange.requests()).filter((r) => r.path === p);

before(async () => {
  exchange = await startFakeExchange();
  ai = await startFakeAi();
  daemon = await startDaemon({ exchange, ai });
  db = await startFakeCommunityDb({ key: DB_KEY });
  browser = await launchBrowser();
});

after(async () => {
  daemon?.stop();
  stopAll();
  await db?.close();
  await browser?.close();
});

describe('dashboard', () => {
  let ctx, page;
  before(async () => {
    ctx = await newContext(browser.browser, daemon);
    page = await ctx.context.newPage();
    page.on('request', (r) => { if (r.url().includes('/api/')) inFlight++; });
    const done = (r) => { if (r.url().includes('/api/')) inFlight--; };
    page.on('requestfinished', done);
    page.on('requestfailed', done);
    await page.goto(daemon.origin + '/');
  });
  after(async () => ctx.context.close());

  // A line the page adds to the log lasts only until the next reading replaces the log,
  // so a test looking for one first lets every reading under way come back.
  let inFlight = 0;
  const commandsSettled = () => eventually(async () => {
    if (inFlight > 0) return false;
    await new Promise((r) => setTimeout(r, 100));
    return inFlight === 0;
  }, 'no command under way');

  it('a new user gets the wizard, whose key test is a signed read the exchange decides', async () => {
    const wizard = page.getByTestId('wizard');
    await wizard.waitFor();
    await page.screenshot({ path: screenshotPath('wizard') });
    await page.getByRole('button', { name: 'Get Started' }).click();
    const next = page.getByTestId('wizard-next');
    assert.equal(await next.isDisabled(), true);
    const popup = page.waitForEvent('popup');
    await page.getByText('No, I need to create one').click();
    await (await popup).close();
    assert.ok(ctx.outside.some((u) => /^https:\/\/[^/]*okx\.com\//.test(u)), 'the sign-up page was asked for');
    await page.getByText("We've opened the signup page in your browser.").waitFor();
    assert.equal(await next.isDisabled(), true, 'opening the sign-up page does not answer the question');
    await page.getByTestId('wizard').locator('.card').getByRole('button', { name: 'Continue' }).click();
    await next.click();
    await page.getByText('Step 3 of 7').waitFor();

    await page.getByRole('button', { name: 'Test Connection' }).click();
    await page.getByText('Please fill in all API key fields.').waitFor();

    await page.getByPlaceholder('Enter API Key').fill(EXCHANGE_KEYS.api_key);
    await page.getByPlaceholder('Enter Secret Key').fill(EXCHANGE_KEYS.api_secret);
    await page.getByPlaceholder('Enter Passphrase').fill('not-the-passphrase');
    await exchange.clear();
    await page.getByRole('button', { name: 'Test Connection' }).click();
    const error = page.getByTestId('wizard-error');
    await error.waitFor();
    assert.match(await error.innerText(), /Connection Failed:.*PASSPHRASE/s);
    assert.ok((await signedPaths('/api/v5/account/balance')).length >= 1, 'the test asked the exchange');
    assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true);

    await page.getByPlaceholder('Enter Passphrase').fill(EXCHANGE_KEYS.passphrase);
    await page.getByRole('button', { name: 'Test Connection' }).click();
    await page.getByTestId('wizard-ok').waitFor();
    await eventually(async () => !(await page.getByRole('button', { name: 'Continue' }).isDisabled()), 'Continue');
    await page.getByRole('button', { name: 'Continue' }).click();
    const verify = await page.getByTestId('wizard-verify').innerText();
    assert.match(verify, /Signed balance read accepted by the exchange/);
    assert.match(verify, /\$1,650\.25/);
    await page.getByRole('button', { name: 'Continue' }).click();
    assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true);
    await page.getByText('20-Bar Breakout').click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByLabel('I understand and accept all risks associated with automated trading.').check();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: '🚀 Open Dashboard' }).click();
    await wizard.waitFor({ state: 'detached' });

    await eventually(async () => (await daemon.call('check_onboarding_complete')) === true, 'onboarding marked complete');
    const stored = await eventually(async () => {
      const s = await daemon.call('get_strategy_settings');
      return s.takeProfitPct === 4 && s;
    }, 'the chosen strategy stored');
    assert.equal(stored.takeProfitPct, 4);
    assert.equal(stored.stopLossPct, 2);
    assert.equal(stored.trailingStopPct, 1.5);
  });

  it('start-up loading shows the account, one poll pass asks again', async () => {
    await page.reload();
    await eventually(async () => (await page.getByTestId('total-equity').innerText()) === '$1,650.25', 'equity');
    assert.equal(await page.getByTestId('cash').innerText(), '$1,000.25');
    assert.equal(await page.getByTestId('wizard').count(), 0);
    await page.getByText('BTCUSDT').waitFor();
    assert.equal(await page.getByText('⚠ NO KEYS').count(), 0);
    await page.screenshot({ path: screenshotPath('main') });

    await exchange.clear();
    await page.getByLabel('Update interval').selectOption('1000');
    await eventually(async () => (await signedPaths('/api/v5/account/balance')).length >= 2, 'a poll pass');
    await page.getByLabel('Update interval').selectOption('60000');
    assert.equal(await page.getByTestId('cycle').count(), 0, 'no cycle counter while stopped');
  });

  it('whole-portfolio actions reach the exchange and report back', async () => {
    await exchange.clear();
    await commandsSettled();
    await page.getByRole('button', { name: '🚨 Sell all' }).click();
    await page.getByRole('button', { name: 'Bot Log' }).click();
    await page.getByText('[Action] 🚨 Panic Sell executed:', { exact: false }).first().waitFor();
    const sold = (await exchange.requests()).filter((r) => r.method === 'POST' && r.path === '/api/v5/trade/order');
    assert.ok(sold.some((r) => r.body.includes('"side":"sell"') && r.body.includes('BTC-USDT')), 'BTC sold at once');

    await commandsSettled();
    await page.getByRole('button', { name: '📉 Exit Losers' }).click();
    await page.getByText('[Action] 📉 Exit Losers executed:', { exact: false }).first().waitFor();

    // Run once runs an exit pass and a scan on the background instance, which logs it.
    await commandsSettled();
    await page.getByRole('button', { name: 'Run once' }).click();
    await page.getByText('Manual RUN ONCE triggered', { exact: false }).first().waitFor();
  });

  it('a manual order and a holding sale send what was entered', async () => {
    await exchange.clear();
    await page.getByLabel('Instrument').fill('eth-usdt');
    assert.equal(await page.getByLabel('Instrument').inputValue(), 'ETH-USDT');
    await page.getByLabel('Size').fill('7');
    await page.getByRole('button', { name: 'Place Buy' }).click();
    const notice = page.getByTestId('notice');
    await notice.waitFor();
    assert.match(await notice.innerText(), /^✅ Order: /);
    const orders = (await exchange.requests()).filter((r) => r.method === 'POST' && r.path === '/api/v5/trade/order');
    assert.ok(orders.some((r) => r.body.includes('"instId":"ETH-USDT"') && r.body.includes('"side":"buy"')));
    await notice.getByRole('button', { name: '✕' }).click();
    assert.equal(await page.getByTestId('notice').count(), 0);

    await exchange.clear();
    await page.getByRole('button', { name: 'Holdings (' }).click();
    await page.getByTestId('holdings-table').getByRole('button', { name: 'SELL' }).first().click();
    await eventually(async () => (await exchange.requests()).some((r) => r.method === 'POST' && r.path === '/api/v5/trade/order' && r.body.includes('"side":"sell"')), 'the sale');
    await page.getByRole('button', { name: 'Bot Log' }).click();
    await page.getByText('[Action] Selling 0.010000 of BTC-USDT...').first().waitFor();

    // The lock toggles are window-only: in a browser they fail with the server's text.
    await page.getByRole('button', { name: 'Holdings (' }).click();
    await page.getByRole('button', { name: '🔒 HOLD' }).first().click();
    await page.getByText('Lock: Unknown command: toggle_full_lock').waitFor();
  });

  it('entry prices: the editor saves numbers only and sends the whole map', async () => {
    await page.getByRole('button', { name: 'Holdings (' }).click();
    const btcEntry = async () => (await daemon.call('get_cost_overrides')).BTC;
    const btcRow = page.locator('tr[data-coin="BTC"]');
    for (const bad of ['0', 'abc']) {
      await btcRow.getByTestId('entry').click();
      await page.getByLabel('Entry price').fill(bad);
      await page.getByLabel('Entry price').press('Enter');
    }
    assert.equal(await btcEntry(), undefined);
    const others = await daemon.call('get_cost_overrides');
    await btcRow.getByTestId('entry').click();
    await page.getByLabel('Entry price').fill('50000');
    await page.getByLabel('Entry price').press('Enter');
    await eventually(async () => (await btcEntry()) === 50000, 'the saved entry');
    const afterSave = await daemon.call('get_cost_overrides');
    assert.deepEqual(Object.keys(afterSave).sort(), Object.keys({ ...others, BTC: 0 }).sort(), 'entries stored since the page loaded stay');
    await eventually(async () => (await btcRow.getByTestId('pnl-pct').innerText()) === '+30.00%', 'the profit from the entry');
    await btcRow.getByRole('button', { name: '×' }).click();
    await eventually(async () => (await btcEntry()) === undefined, 'the cleared entry');
  });

  it('settings, presets and the engine switch keep one another\'s keys', async () => {
    // The lines these actions add last only until the next poll pass replaces the log.
    await page.getByLabel('Update interval').selectOption('60000');
    await commandsSettled();
    await page.getByRole('button', { name: 'AI', exact: true }).click();
    await page.getByText('[Engine] Execution mode switched to AI (Neural Signal Filter)').first().waitFor();
    await eventually(async () => (await daemon.call('get_strategy_settings')).botEngine === 'ai', 'botEngine ai');

    await page.getByTitle('Settings & API Keys').click();
    const panel = page.getByTestId('settings-panel');
    await panel.waitFor();
    assert.equal(await panel.getByPlaceholder('Your OKX API key').inputValue(), EXCHANGE_KEYS.api_key);
    await panel.getByLabel('Max Open Positions').fill('12.7');
    await panel.getByLabel('Max Invest % per Trade').fill('25');
    await page.screenshot({ path: screenshotPath('settings') });
    await panel.getByRole('button', { name: '💾 Save All Settings' }).click();
    await panel.getByRole('button', { name: '✅ Saved!' }).waitFor();
    let stored = await daemon.call('get_strategy_settings');
    assert.equal(stored.maxOpen, 12);
    assert.equal(stored.maxInvestPct, 25);
    assert.equal(stored.botEngine, 'ai', 'Save All keeps the engine');

    await panel.getByPlaceholder('Your OKX passphrase').fill('');
    await panel.getByRole('button', { name: '💾 Save All Settings' }).click();
    await page.getByText('Settings: All 3 API fields are required.').waitFor();
    await page.getByTestId('backdrop').click({ position: { x: 10, y: 10 } });
    await panel.waitFor({ state: 'detached' });

    await commandsSettled();
    await page.getByLabel('Triple EMA').check();
    await page.getByText('[System] Switched active trading strategy to TRIPLE EMA (TP 5.0%, SL 1.3%)').first().waitFor();
    stored = await daemon.call('get_strategy_settings');
    assert.deepEqual([stored.takeProfitPct, stored.stopLossPct, stored.maxInvestPct, stored.botEngine], [5, 1.3, 25, 'ai']);
    await page.getByText('STRATEGY: TRIPLE EMA ALIGNED').waitFor();

    await page.getByRole('button', { name: 'MATH', exact: true }).click();
    await eventually(async () => (await daemon.call('get_strategy_settings')).botEngine === 'math', 'botEngine math');
    await page.reload();
    await page.getByRole('button', { name: 'MATH', exact: true }).waitFor();
    await daemon.call('update_strategy_settings', { settings: { ...(await daemon.call('get_strategy_settings')), botEngine: 'ai' } });
    await page.reload();
    await eventually(async () => (await page.getByRole('button', { name: 'AI', exact: true }).getAttribute('class')).includes('btn-blue'), 'the stored engine shown');
  });

  it('chat: orders go to the agent, questions to the AI, answers stay text', async () => {
    await daemon.call('save_openrouter_key', { key: 'sk-or-v1-e2e' });
    await page.getByTitle('AI Trader Chat').click();
    const panel = page.getByTestId('chat-panel');
    await panel.waitFor();
    const input = panel.getByPlaceholder('Type a command or question… (Enter to send)');

    await panel.getByRole('button', { name: 'Sell all', exact: true }).click();
    assert.equal(await input.inputValue(), 'Sell all');
    assert.equal(await panel.getByTestId('msg-user').count(), 0, 'a chip sends nothing');
    await input.press('Shift+Enter');
    assert.equal(await panel.getByTestId('msg-user').count(), 0, 'Shift+Enter sends nothing');

    // A trade word without a coin: the agent hands the question to the AI chat.
    if (ai) await ai.answer('Hold for now.');
    await input.fill('What should I buy?');
    await input.press('Enter');
    const agentAnswer = panel.getByTestId('msg-ai').nth(1);
    await agentAnswer.waitFor();
    if (ai) {
      assert.match(await agentAnswer.innerText(), /^Hold for now\./);
      assert.ok((await ai.requests()).some((r) => r.body.includes('What should I buy?')), 'the agent asked the AI service');
    } else {
      assert.match(await agentAnswer.innerText(), /⚠️ Error: .+\n\nMake sure your OpenRouter API key is set in Settings\./);
    }

    if (ai) {
      await ai.answer('Your portfolio is fine. ' + MARKUP);
      await input.fill('Show portfolio');
      await input.press('Enter');
      const answer = panel.getByTestId('msg-ai').nth(2);
      await answer.waitFor();
      assert.match(await answer.innerText(), /<img src=x onerror=/);
      const asked = await ai.requests();
      assert.ok(asked.some((r) => r.body.includes('Show portfolio')), 'the question reached the AI service');
      await noInjection(page);
    }
    await page.screenshot({ path: screenshotPath('chat') });
    await panel.getByRole('button', { name: '✕' }).click();
  });

  it('markup in exchange fields and bot-log lines is shown as text', async () => {
    const balance = (ccy) => ({
      json: { code: '0', msg: '', data: [{ totalEq: '1650.25', details: [
        { ccy: 'USDT', availBal: '1000.25', cashBal: '1000.25', eqUsd: '1000.25', avgPx: '' },
        { ccy, availBal: '0.01', cashBal: '0.01', eqUsd: '650', avgPx: '60000' },
      ] }] },
    });
    await exchange.setDefault('global', '/api/v5/market/tickers', {
      json: { code: '0', msg: '', data: [{ instId: MARKUP + '-USDT', last: '1.5', open24h: '1', vol24h: '5', volCcy24h: '5' }] },
    });
    await exchange.setDefault('us', '/api/v5/account/balance', balance(MARKUP));
    try {
      // The instrument field upper-cases what is typed; the reply echoes it.
      await page.getByLabel('Instrument').fill('<b class="injected">x</b>');
      await page.getByRole('button', { name: 'Place Buy' }).click();
      await eventually(async () => (await page.getByTestId('notice').innerText()).includes('<B CLASS="INJECTED">X</B>'), 'the order reply');
      assert.equal(await page.getByTestId('notice').locator('b').count(), 0);
      await page.getByRole('button', { name: '↻ Refresh' }).click();
      await page.getByLabel('Update interval').selectOption('1000');
      await eventually(async () => (await page.locator('.tape').innerText()).includes('<img src=x'), 'the odd ticker in the tape');
      await eventually(async () => (await page.getByTestId('market-row').first().innerText()).includes('<img src=x'), 'the odd market row');
      await eventually(async () => (await page.getByTestId('holdings-table').innerText()).includes('<b class="injected">'), 'the odd holding');
      await page.getByLabel('Update interval').selectOption('60000');
      await page.getByRole('button', { name: '🚨 Sell all' }).click();
      await page.getByRole('button', { name: 'Bot Log' }).click();
      await eventually(async () => (await page.getByTestId('bot-log').innerText()).includes('<b class="injected">'), 'a bot-log line naming the odd coin');
      await noInjection(page);
    } finally {
      await page.getByLabel('Update interval').selectOption('60000');
      await exchange.setDefault('us', '/api/v5/account/balance', balance('BTC'));
      await exchange.setDefault('global', '/api/v5/market/tickers', {
        json: { code: '0', msg: '', data: [{ instId: 'BTC-USDT', last: '65000.1', open24h: '65000.1', vol24h: '21.5', volCcy24h: '1250000' }] },
      });
    }
  });

  it('help center and the single-coin view work without the internet', async () => {
    await page.getByTitle('Documentation & Help Center').click();
    await page.getByText('Getting Started with Korvex Pro').waitFor();
    await page.getByRole('button', { name: '📊 Strategy Presets' }).click();
    await page.getByText('|chg| / 5 + log(vol) / 8').waitFor();
    await page.screenshot({ path: screenshotPath('help') });
    await page.getByRole('button', { name: 'Close Help' }).click();

    await page.getByTestId('chip').first().click();
    await page.getByTestId('single-head').waitFor();
    assert.ok((await page.locator('[id^="tradingview_"]').getAttribute('id')).match(/^tradingview_[a-f0-9]{5}$/));
    await page.screenshot({ path: screenshotPath('single-coin') });
    assert.ok(ctx.outside.every((u) => !u.includes('127.0.0.1')));
  });

  it('without database settings the community shows sample posts and sends nothing', async () => {
    const before = db.requests.length;
    await page.getByTitle('Trader Community Wall & Direct Chat').click();
    await page.getByTestId('community').waitFor();
    assert.equal(await page.getByTestId('post').count(), 3);
    await page.getByPlaceholder('Share a trade idea, market insight, or signal with the community...').fill('local only');
    await page.getByRole('button', { name: 'Post to Wall' }).click();
    assert.equal(await page.getByTestId('post').count(), 4);
    assert.equal(db.requests.length, before);
    await page.getByTestId('community').getByRole('button', { name: 'Close Window' }).click();
  });
});

describe('in the desktop window', () => {
  it('every command goes through the window bridge, with its value kinds', async () => {
    const { context } = await newContext(browser.browser, daemon);
    await context.addInitScript(() => {
      const replies = {
        get_portfolio: JSON.stringify({ total_usd: 4321.5, cash_usd: 21.5, open_count: 1, wins: 3, losses: 1 }),
        get_positions: JSON.stringify({ code: '0', data: [{ instId: 'SOL-USDT', ccy: 'SOL', sz: '2', avgPx: '100', markPx: '110', upl: '20', eqUsd: '220' }] }),
        get_bot_state: true,
        get_bot_log: ['[10:00:00] ✅ bought SOL'],
        get_asset_locks: { full: ['SOL'], trail: [] },
        check_onboarding_complete: true,
        check_api_keys: true,
        get_strategy_settings: JSON.stringify({ botEngine: 'ai', takeProfitPct: 3 }),
      };
      window.__bridgeCalls = [];
      window.korvexBridge = {
        invoke: async (name, args) => {
          window.__bridgeCalls.push([name, args]);
          if (name in replies) return replies[name];
          throw 'Unknown command: ' + name;
        },
      };
    });
    const page = await context.newPage();
    const api = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) api.push(r.url()); });
    await page.goto(daemon.origin + '/');
    await eventually(async () => (await page.getByTestId('total-equity').innerText()) === '$4,321.50', 'the bridge figures');
    assert.match(await page.getByTestId('summary').innerText(), /75%\s+\(3W\/1L\)/);
    await page.getByText('BOT ACTIVE').waitFor();
    await page.getByText('HELD').waitFor();
    assert.equal(await page.getByRole('button', { name: 'AI', exact: true }).getAttribute('class'), 'btn mini btn-blue');
    await page.getByRole('button', { name: '■ Stop' }).click();
    await page.getByText('Stop: Unknown command: stop_bot').waitFor();
    const calls = await page.evaluate(() => window.__bridgeCalls.map(([n]) => n));
    assert.ok(calls.includes('get_tickers') && calls.includes('get_cost_overrides'));
    assert.deepEqual(api, [], 'nothing went to the web server');
    await context.close();
  });
});
