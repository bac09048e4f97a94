// The dashboard's layout in Chromium at the window's own size and at a smaller one,
// against the background instance and the loopback fakes: what fits, what stays in reach
// and in view, and what shows when the chart service cannot be reached.
import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  EXCHANGE_KEYS, launchBrowser, newContext, screenshotPath, startDaemon, startFakeAi,
  startFakeExchange, stopAll,
} from './harness.mjs';

const SIZES = [{ width: 1400, height: 900 }, { width: 1280, height: 720 }];
const named = (s) => `${s.width}x${s.height}`;

// Coin names as an exchange may send them: long, with no place to break them.
const LONG = 'HYPERWRAPPEDSTAKEDLIQUIDRESTAKINGTOKENS';
const LONGER = 'MEGAWRAPPEDSTAKEDLIQUIDRESTAKINGYIELDTOKEN';
const ticker = (coin, last, open) => ({
  instId: coin + '-USDT', last, open24h: open, high24h: last, low24h: open, vol24h: '1000', volCcy24h: '2500000',
});
// Five holdings, more than the table shows without its scroll bar: three plain ones, two of
// them without an entry price (so without a chart line), and the long-named one, whose
// +3106 % gain widens the value labels to 8 and 9 characters.
const BALANCE = { json: { code: '0', msg: '', data: [{ totalEq: '3638.47', details: [
  { ccy: 'USDT', availBal: '1000', cashBal: '1000', eqUsd: '1000', avgPx: '' },
  { ccy: 'BTC', availBal: '0.01', cashBal: '0.01', eqUsd: '650', avgPx: '60000' },
  { ccy: 'ETH', availBal: '0.5', cashBal: '0.5', eqUsd: '1550.25', avgPx: '3300' },
  { ccy: 'SOL', availBal: '3', cashBal: '3', eqUsd: '435.75', avgPx: '' },
  { ccy: LONG, availBal: '2', cashBal: '2', eqUsd: '2.47', avgPx: '0.0385' },
  { ccy: 'DOGE', availBal: '1500', cashBal: '1500', eqUsd: '183.3', avgPx: '' },
] }] } };
const TICKERS = { json: { code: '0', msg: '', data: [
  ticker(LONG, '1.2345678', '1.1'), ticker('BTC', '65000.1', '60000'), ticker('ETH', '3100.5', '3300'), ticker('SOL', '145.25', '140'),
  ticker('DOGE', '0.1222', '0.12'),
] } };

let exchange, ai, daemon, browser, ctx, page;

before(async () => {
  exchange = await startFakeExchange();
  ai = await startFakeAi();
  daemon = await startDaemon({ exchange, ai });
  await exchange.setDefault('us', '/api/v5/account/balance', BALANCE);
  await exchange.setDefault('global', '/api/v5/market/tickers', TICKERS);
  await daemon.call('save_api_keys', { keys: EXCHANGE_KEYS });
  await daemon.call('set_onboarding_complete');
  await daemon.call('save_openrouter_key', { key: 'sk-or-v1-e2e' });
  // A bot-log line naming a coin longer than the activity column is wide. The agent logs
  // the command, then hands a question without a known coin to the chat, which may fail.
  await daemon.call('agent_execute', { message: `Should I buy ${LONGER} now?` }).catch(() => {});
  browser = await launchBrowser();
  ctx = await newContext(browser.browser, daemon);
  page = await ctx.context.newPage();
  await page.goto(daemon.origin + '/');
  await until(() => document.querySelectorAll('[data-testid=holdings-table] tbody tr').length === 5);
  await until((long) => document.querySelector('[data-testid=signal-card]')?.innerText.includes(long), LONG);
  // A few poll passes give the profit lines more than one point.
  await page.getByLabel('Update interval').selectOption('1000');
  await until(() => document.querySelectorAll('[data-testid=portfolio-chart] circle').length === 3);
  await new Promise((r) => setTimeout(r, 2500));
  await page.getByLabel('Update interval').selectOption('60000');
});

// Each test starts from the plain screen, also when the one before it failed half-way.
beforeEach(async () => {
  const backdrop = page.getByTestId('backdrop');
  if (await backdrop.count()) await backdrop.click({ position: { x: 5, y: 5 } });
  const help = page.getByRole('button', { name: 'Close Help' });
  if (await help.count()) await help.click();
});

after(async () => {
  await ctx?.context.close();
  daemon?.stop();
  stopAll();
  await browser?.close();
});

// Measures in the page. `lines` counts the text lines an element's content takes;
// `within` tells whether one box lies inside another (half a pixel of rounding allowed).
const HELPERS = `
  const box = (el) => el.getBoundingClientRect();
  const within = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
  const lines = (el) => {
    const r = document.createRange();
    r.selectNodeContents(el);
    const tops = [...r.getClientRects()].filter((x) => x.width > 0).map((x) => x.top + x.height / 2).sort((a, b) => a - b);
    return tops.filter((t, i) => i === 0 || t - tops[i - 1] > 6).length;
  };
`;
const inPage = (body, arg) => `(() => { ${HELPERS} return (${body})(${JSON.stringify(arg)}); })()`;
const measure = (body, arg) => page.evaluate(inPage(body, arg));
/** Waits until `body` holds in the page. */
const until = (body, arg) => page.waitForFunction(inPage(body, arg), undefined, { timeout: 10000 });

/** Waits for the open side panel to finish sliding in. */
const slidIn = () => until(() => Math.abs(box(document.querySelector('.overlay-panel.open')).right - document.documentElement.clientWidth) < 0.5);

async function atSize(size) {
  await page.setViewportSize(size);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

describe('layout', () => {
  for (const size of SIZES) {
    it(`at ${named(size)} the bars, tabs, columns and tables fit without wrapping or scrolling sideways`, async () => {
      await atSize(size);
      await page.getByRole('button', { name: 'Holdings (' }).click();
      await page.screenshot({ path: screenshotPath('layout-' + named(size)) });

      const r = await measure(() => {
        const q = (s) => document.querySelector(s);
        const centres = (el) => [...el.children].map((c) => { const b = box(c); return b.top + b.height / 2; });
        const spread = (xs) => Math.max(...xs) - Math.min(...xs);
        const body = q('.bottom-body');
        const lastCard = [...document.querySelectorAll('[data-testid=signal-card]')].pop();
        return {
          page: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
          header: [q('.header').scrollWidth, q('.header').clientWidth, spread(centres(q('.header')))],
          controls: [q('.controls').scrollWidth, q('.controls').clientWidth, spread(centres(q('.controls')))],
          overviewLines: lines(q('.chart-tabs .tab-btn')),
          chartHeight: box(q('[data-testid=portfolio-chart]')).height,
          holdingsSideways: [body.scrollWidth, body.clientWidth],
          holdingsScrollBar: body.offsetWidth - body.clientWidth - parseFloat(getComputedStyle(body).borderLeftWidth) * 2,
          rowsOutOfView: [...body.querySelectorAll('tbody tr')].slice(0, 4).filter((tr) => !within(box(tr), box(body))).map((tr) => tr.dataset.coin),
          cellsSpilling: [...body.querySelectorAll('td')].filter((td) => [...td.children].some((c) => !within(box(c), box(td))))
            .map((td) => td.innerText),
          legendSpilling: [...document.querySelectorAll('[data-testid=legend-row]')]
            .filter((row) => [...row.children].some((c) => !within(box(c), box(row)))).map((row) => row.dataset.coin),
          emptyUnderCards: box(q('.activity')).top - box(lastCard).bottom,
        };
      });
      assert.deepEqual(r.page, [size.width, size.height], 'the page itself never scrolls');
      assert.ok(r.header[0] <= r.header[1] && r.header[2] < 4, 'header on one line: ' + r.header);
      assert.ok(r.controls[0] <= r.controls[1] && r.controls[2] < 4, 'control bar on one line ("Place Buy" included): ' + r.controls);
      assert.equal(r.overviewLines, 1, '"📊 Portfolio Overview" on one line');
      assert.ok(r.chartHeight >= 240, 'chart height ' + r.chartHeight);
      assert.ok(r.holdingsScrollBar > 0, 'five holdings need the vertical scroll bar');
      assert.ok(r.holdingsSideways[0] <= r.holdingsSideways[1], 'holdings beside their scroll bar, without sideways scrolling: ' + r.holdingsSideways);
      assert.deepEqual(r.rowsOutOfView, [], 'the first four holding rows in view');
      assert.deepEqual(r.cellsSpilling, [], 'every holdings cell holds its content');
      assert.deepEqual(r.legendSpilling, [], 'every legend row holds its content');
      assert.ok(r.emptyUnderCards < 24, 'no empty band under the signal cards: ' + r.emptyUnderCards);
    });

    it(`at ${named(size)} bot-log lines wrap a long coin name inside their column`, async () => {
      await atSize(size);
      await page.getByRole('button', { name: 'Bot Log' }).click();
      await page.getByTestId('bot-log').getByText(LONGER, { exact: false }).first().waitFor();
      const spilling = await measure((long) => ['activity', 'bot-log'].flatMap((id) => {
        const list = document.querySelector(`[data-testid=${id}]`);
        const outside = [...list.children].filter((line) => {
          const r = document.createRange();
          r.selectNodeContents(line);
          return [...r.getClientRects()].some((x) => x.width > 0 && (x.left < box(list).left - 0.5 || x.right > box(list).right + 0.5));
        });
        return [
          ...outside.map((line) => `${id}: ${line.innerText.length} characters past the edge`),
          ...[list, list.parentElement].filter((el) => el.scrollWidth > el.clientWidth).map(() => `${id}: scrolls sideways`),
          ...([...list.children].some((line) => line.innerText.includes(long)) ? [] : [`${id}: no line names the coin`]),
        ];
      }), LONGER);
      await page.getByRole('button', { name: 'Holdings (' }).click();
      assert.deepEqual(spilling, []);
    });

    it(`at ${named(size)} long outside names end in an ellipsis, their whole text in the tooltip`, async () => {
      await atSize(size);
      const r = await measure((long) => {
        const clipped = (el) => el && el.scrollWidth > el.clientWidth && getComputedStyle(el).textOverflow === 'ellipsis';
        const card = [...document.querySelectorAll('[data-testid=signal-card]')].find((c) => c.innerText.includes(long));
        const nameIn = (root) => [...root.querySelectorAll('[title]')].find((el) => el.title.startsWith(long));
        const row = [...document.querySelectorAll('[data-testid=market-row]')].find((c) => c.innerText.includes(long));
        const asset = document.querySelector(`tr[data-coin="${long}"] td`);
        const legend = document.querySelector(`[data-testid=legend-row][data-coin="${long}"]`);
        return {
          cardHoldsAll: [...card.querySelectorAll('*')].every((el) => within(box(el), box(card))),
          card: [nameIn(card)?.title, clipped(nameIn(card))],
          market: [nameIn(row)?.title, clipped(nameIn(row)), within(box(row.lastElementChild), box(row))],
          asset: [nameIn(asset)?.title, clipped(nameIn(asset))],
          legend: [nameIn(legend)?.title, clipped(nameIn(legend))],
        };
      }, LONG);
      assert.ok(r.cardHoldsAll, 'the signal card holds its price');
      assert.deepEqual(r.card, [LONG, true]);
      assert.deepEqual(r.market, [LONG + '/USDT', true, true]);
      assert.deepEqual(r.asset, [LONG + 'USDT', true]);
      assert.deepEqual(r.legend, [LONG, true]);
    });

    it(`at ${named(size)} the help center's seven tabs stand on one line`, async () => {
      await atSize(size);
      await page.getByTitle('Documentation & Help Center').click();
      await page.getByTestId('help').waitFor();
      await page.screenshot({ path: screenshotPath('layout-help-' + named(size)) });
      const tabs = await measure(() => [...document.querySelectorAll('[data-testid=help] .tab-btn')]
        .map((b) => ({ label: b.innerText, lines: lines(b), top: Math.round(box(b).top) })));
      await page.getByRole('button', { name: 'Close Help' }).click();
      assert.equal(tabs.length, 7);
      assert.deepEqual(tabs.filter((t) => t.lines !== 1).map((t) => t.label), [], 'no tab label wraps');
      assert.equal(new Set(tabs.map((t) => t.top)).size, 1, 'all tabs in one row');
    });
  }
});

describe('profit chart', () => {
  for (const size of SIZES) {
    it(`at ${named(size)} value labels keep their sign and proportions inside the drawing`, async () => {
      await atSize(size);
      const chart = page.getByTestId('portfolio-chart');
      const labels = async () => measure(() => {
        const svg = document.querySelector('[data-testid=portfolio-chart]');
        const m = svg.getScreenCTM();
        return {
          outside: [...svg.querySelectorAll('text')].filter((t) => !within(box(t), box(svg))).map((t) => t.textContent),
          values: [...svg.querySelectorAll('text')].map((t) => t.textContent).filter((t) => /^[+-]\d+\.\d\d%$/.test(t)),
          scale: [m.a, m.d],
        };
      });
      const plain = await labels();
      assert.ok(plain.values.some((v) => /^-\d{3}\.\d\d%$/.test(v)) && plain.values.some((v) => /^\+\d{4}\.\d\d%$/.test(v)),
        'the fixture gives 8- and 9-character labels: ' + plain.values);
      assert.deepEqual(plain.outside, [], 'every text inside the drawing');
      assert.ok(Math.abs(plain.scale[0] - plain.scale[1]) < 1e-6, 'text scaled alike both ways: ' + plain.scale);

      const b = await chart.boundingBox();
      for (const at of [0.15, 0.95]) {
        await page.mouse.move(b.x + b.width * at, b.y + b.height / 2);
        await page.getByTestId('hover').waitFor();
        assert.deepEqual((await labels()).outside, [], `the hover box at ${at * 100} % inside the drawing`);
        assert.deepEqual(await measure(() => {
          const frame = box(document.querySelector('[data-testid=hover-box]'));
          return [...document.querySelectorAll('[data-testid=hover] text')].filter((t) => !within(box(t), frame)).map((t) => t.textContent);
        }), [], 'the hover box holds its lines');
      }
      await page.screenshot({ path: screenshotPath('chart-hover-' + named(size)) });
      await page.mouse.move(0, 0);
    });
  }

  it('each legend swatch has its line\'s colour; a coin without a line has none', async () => {
    const r = await measure(() => ({
      lines: Object.fromEntries([...document.querySelectorAll('[data-testid=portfolio-chart] g[data-coin]')]
        .map((g) => [g.dataset.coin, getComputedStyle(g.querySelector('path[stroke]')).stroke])),
      swatches: Object.fromEntries([...document.querySelectorAll('[data-testid=legend-row]')]
        .map((row) => [row.dataset.coin, getComputedStyle(row.querySelector('.swatch')).backgroundColor])),
    }));
    assert.deepEqual(Object.keys(r.lines).sort(), ['BTC', 'ETH', LONG].sort());
    assert.equal(new Set(Object.values(r.lines)).size, 3, 'three distinct line colours');
    for (const [coin, colour] of Object.entries(r.lines)) assert.equal(r.swatches[coin], colour, coin);
    assert.equal(r.swatches.SOL, 'rgba(0, 0, 0, 0)', 'SOL has no line and no colour');
  });
});

describe('side panels', () => {
  for (const size of SIZES) {
    it(`at ${named(size)} an open panel leaves the header and the notice bar in reach`, async () => {
      await atSize(size);
      // A lock toggle is window-only, so in a browser it fails into the notice bar.
      await page.getByRole('button', { name: 'Holdings (' }).click();
      await page.getByRole('button', { name: '🔒 HOLD' }).first().click();
      const notice = page.getByTestId('notice');
      await notice.waitFor();

      const reach = (selectors) => measure((sel) => sel.map((s) => {
        const el = document.querySelector(s);
        const b = box(el);
        return el.contains(document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2));
      }), selectors);
      const targets = ['[title="Settings & API Keys"]', '[title="AI Trader Chat"]', '.header .btn-green', '.header .btn-red', '[data-testid=notice] button'];
      await page.getByTitle('Settings & API Keys').click();
      await page.getByTestId('settings-panel').waitFor();
      assert.deepEqual(await reach(targets), targets.map(() => true), 'reachable with the settings panel open');
      await slidIn();
      await page.screenshot({ path: screenshotPath('layout-panel-' + named(size)) });

      await page.getByTitle('AI Trader Chat').click({ timeout: 2000 });
      await page.getByTestId('chat-panel').waitFor();
      assert.equal(await page.getByTestId('settings-panel').count(), 0, '💬 closed the settings panel');
      assert.deepEqual(await reach(targets), targets.map(() => true), 'reachable with the chat panel open');
      await page.getByTitle('Settings & API Keys').click({ timeout: 2000 });
      await page.getByTestId('settings-panel').waitFor();
      assert.equal(await page.getByTestId('chat-panel').count(), 0, '⚙ closed the chat panel');

      await notice.getByRole('button', { name: '✕' }).click({ timeout: 2000 });
      await notice.waitFor({ state: 'detached' });
      const [panelTop, headerBottom] = await measure(() => [box(document.querySelector('.overlay-panel.open')).top, box(document.querySelector('.header')).bottom]);
      assert.ok(Math.abs(panelTop - headerBottom) < 1, `the panel follows the header up (${panelTop} vs ${headerBottom})`);
      await page.getByTestId('settings-panel').getByRole('button', { name: '✕' }).click();
      await page.getByTestId('settings-panel').waitFor({ state: 'detached' });
    });
  }
});

describe('form controls', () => {
  it('every control has the page\'s own colours, never the platform theme\'s', async () => {
    await atSize(SIZES[0]);
    const check = () => measure(() => {
      const rgb = (c) => c.match(/[\d.]+/g).map(Number);
      const lum = ([r, g, b]) => [r, g, b].map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
      const contrast = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
      const faults = [];
      for (const el of document.querySelectorAll('select, option, textarea, input')) {
        const s = getComputedStyle(el);
        const name = el.getAttribute('aria-label') || el.placeholder || el.textContent || el.type;
        if (el.type === 'checkbox' || el.type === 'radio') {
          if (s.accentColor === 'auto') faults.push(name + ': platform accent');
          continue;
        }
        const bg = rgb(s.backgroundColor);
        if (bg.length === 4 && bg[3] < 1) faults.push(name + ': no background of its own');
        else if (contrast(rgb(s.color), bg) < 4.5) faults.push(`${name}: ${s.color} on ${s.backgroundColor}`);
        if (el.tagName === 'SELECT' && s.appearance !== 'none') faults.push(name + ': drawn by the platform');
      }
      return { scheme: getComputedStyle(document.documentElement).colorScheme, faults };
    });
    const main = await check();
    await page.getByTitle('Settings & API Keys').click();
    await page.getByTestId('settings-panel').waitFor();
    const settings = await check();
    await page.getByTestId('backdrop').click({ position: { x: 5, y: 5 } });
    await page.getByTitle('AI Trader Chat').click();
    await page.getByTestId('chat-panel').waitFor();
    const chat = await check();
    await page.getByTestId('chat-panel').getByRole('button', { name: '✕' }).click();
    assert.deepEqual([...main.faults, ...settings.faults, ...chat.faults], []);
    assert.equal(main.scheme, 'dark', 'native parts (scroll bars, pop-up lists) drawn dark');
  });
});

describe('chat', () => {
  it('each answer scrolls into view, to its last line', async (t) => {
    if (!ai) return t.skip('no fake AI service in this build');
    await atSize(SIZES[1]);
    await page.getByTitle('AI Trader Chat').click();
    const panel = page.getByTestId('chat-panel');
    await panel.waitFor();
    const input = panel.getByPlaceholder('Type a command or question… (Enter to send)');
    for (let i = 1; i <= 3; i++) {
      const answer = Array.from({ length: 25 }, (_, n) => `answer ${i}, line ${n + 1}`).join('\n');
      await ai.answer(answer);
      await input.fill('How is the market ' + i + '?');
      await input.press('Enter');
      await panel.getByText(`answer ${i}, line 25`).waitFor();
      await until(() => {
        const list = document.querySelector('.messages');
        const last = [...list.querySelectorAll('[data-testid=msg-ai]')].pop();
        return list.scrollHeight > list.clientHeight && within(box(last), box(list));
      });
    }
    await slidIn();
    await page.screenshot({ path: screenshotPath('layout-chat-' + named(SIZES[1])) });
    await panel.getByRole('button', { name: '✕' }).click();
  });
});

describe('single-coin view', () => {
  it('says so when the chart service cannot be reached', async () => {
    await atSize(SIZES[0]);
    await page.getByTestId('chip').first().click();
    await page.getByTestId('single-head').waitFor();
    const container = page.locator('[id^="tradingview_"]');
    await container.getByText('could not be loaded', { exact: false }).waitFor();
    assert.equal(await container.locator('iframe').count(), 0, 'no empty frame left');
    assert.ok(ctx.outside.some((u) => new URL(u).hostname.endsWith('tradingview.com')), 'the chart service was asked for, and refused');
    await page.screenshot({ path: screenshotPath('layout-single-coin-' + named(SIZES[0])) });
    await page.getByRole('button', { name: '📊 Portfolio Overview' }).click();
  });
});
