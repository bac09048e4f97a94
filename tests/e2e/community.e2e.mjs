// The community overlay against the fake hosted database, which applies the database's
// access rules from each request's token: one anonymous sign-in per installation, the
// token on every request, rows only under the signed-in id, the sign-in kept and renewed.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  EXCHANGE_KEYS, MARKUP, buildPageWithDb, eventually, launchBrowser, newContext, noInjection, screenshotPath, startDaemon,
  startFakeExchange, stopAll,
} from './harness.mjs';
import { startFakeCommunityDb } from './fake_community_db.mjs';

const DB_KEY = 'e2e-public-key';
const PROFILE = 'korvex_trader_profile';

let exchange, daemon, db, browser, pageDir;

before(async () => {
  exchange = await startFakeExchange();
  daemon = await startDaemon({ exchange });
  await daemon.call('save_api_keys', { keys: EXCHANGE_KEYS });
  await daemon.call('set_onboarding_complete');
  db = await startFakeCommunityDb({ key: DB_KEY });
  pageDir = buildPageWithDb(db.url, DB_KEY);
  browser = await launchBrowser();
});

after(async () => {
  daemon?.stop();
  stopAll();
  if (pageDir) fs.rmSync(pageDir, { recursive: true, force: true });
  await db?.close();
  await browser?.close();
});

const signUps = () => db.requests.filter((r) => r.method === 'POST' && r.path === '/auth/v1/signup');
const refreshes = () => db.requests.filter((r) => r.method === 'POST' && r.path === '/auth/v1/token?grant_type=refresh_token');
const restCalls = () => db.requests.filter((r) => r.path.startsWith('/rest/v1/'));

describe('community with its hosted database', () => {
  let ctx, page, me;
  const consoleLines = [];
  const stored = async () => JSON.parse(await page.evaluate((k) => localStorage.getItem(k), PROFILE));
  const openCommunity = async () => {
    await page.getByTitle('Trader Community Wall & Direct Chat').click();
    await page.getByTestId('community').waitFor();
  };

  before(async () => {
    db.rows.community_posts.push({
      id: 900, author_id: 'user_other', author_name: 'Other ' + MARKUP, author_avatar: null, content: 'Look: ' + MARKUP,
      trade_signal: null, likes_count: 2, comments_count: 0, created_at: '2026-01-01T10:00:00Z',
    });
    ctx = await newContext(browser.browser, daemon, { pageDir });
    page = await ctx.context.newPage();
    page.on('console', (m) => consoleLines.push(m.text()));
    await page.goto(daemon.origin + '/');
    await page.getByTestId('total-equity').waitFor();
    await page.getByText('BTCUSDT').waitFor();
  });
  after(async () => ctx.context.close());

  it('signs in once, reads the wall with its token and posts under the signed-in id', async () => {
    await openCommunity();
    await eventually(async () => (await page.getByTestId('post').count()) === 1, 'the stored post');
    assert.equal(signUps().length, 1);
    const profile = await stored();
    me = profile.userId;
    assert.equal(db.userOf(profile.session.accessToken), me, 'the profile holds the sign-in and its user id');
    assert.equal(signUps()[0].body, '{}');
    assert.match(await page.getByTestId('post-content').innerText(), /Look: <img src=x/);
    assert.match(await page.getByTestId('post').innerText(), /✔ OKX Verified/);
    await noInjection(page);

    await page.getByPlaceholder('Share a trade idea, market insight, or signal with the community...').fill('  my idea  ');
    await page.getByLabel('Attach Latest Verified PnL Badge').check();
    await page.getByRole('button', { name: 'Post to Wall' }).click();
    const row = await eventually(() => db.rows.community_posts.find((r) => r.content === 'my idea'), 'the inserted post');
    assert.equal(row.author_id, me);
    assert.deepEqual(row.trade_signal, { symbol: 'BTC-USDT', side: 'buy', pnlPct: 8.33, entryPrice: 60000, markPrice: 65000.1 });
    assert.deepEqual([row.likes_count, row.comments_count], [0, 0]);
    const mine = page.getByTestId('post').first();
    assert.match(await mine.innerText(), /You[\s\S]*👤 Your Post/);
    assert.match(await mine.getByTestId('post-signal').innerText(), /BTC-USDT · BUY · \+8\.33%/);

    const get = restCalls().find((r) => r.method === 'GET');
    assert.equal(get.path, '/rest/v1/community_posts?select=*&order=created_at.desc&limit=50');
    for (const r of restCalls()) {
      assert.deepEqual([r.headers.apikey, r.headers.authorization], [DB_KEY, 'Bearer ' + profile.session.accessToken], r.path);
    }
    await page.screenshot({ path: screenshotPath('community') });
  });

  it('a direct chat shows the two users\' thread and sends as the signed-in user', async () => {
    db.rows.community_messages.push(
      { id: 1, sender_id: 'user_other', sender_name: 'Other', receiver_id: me, text: 'hi ' + MARKUP, read: false, created_at: '2026-01-01T10:00:00Z' },
      { id: 2, sender_id: 'user_other', sender_name: 'Other', receiver_id: 'user_someone_else', text: 'not for you', read: false, created_at: '2026-01-01T10:01:00Z' },
    );
    await page.getByRole('button', { name: '✉ Direct Chat' }).click();
    const chat = page.getByTestId('direct-chat');
    await eventually(async () => (await chat.getByTestId('dm').count()) === 1, 'the thread of the two users');
    assert.match(await chat.getByTestId('dm').innerText(), /hi <img src=x/);
    await noInjection(page);
    await chat.getByPlaceholder('Type a private message...').fill(' hello there ');
    await chat.getByRole('button', { name: 'Send' }).click();
    const row = await eventually(() => db.rows.community_messages.find((r) => r.text === 'hello there'), 'the inserted message');
    assert.deepEqual([row.sender_id, row.receiver_id, row.read], [me, 'user_other', false]);
    assert.equal(await chat.getByTestId('dm').count(), 2);
  });

  it('copy trading says it is a preview; the profile and its sign-in survive a reload', async () => {
    await page.getByRole('button', { name: /Copy Trading & Following/ }).click();
    await page.getByText('Preview only: no trade is copied.').waitFor();
    assert.equal(await page.getByText('🟢 ACTIVE').count(), 0);
    assert.equal(await page.getByText('Copy Trading Active').count(), 0);

    await page.getByRole('button', { name: /✏️ Profile/ }).click();
    const editor = page.getByTestId('profile-editor');
    await editor.getByRole('button', { name: '🐉' }).click();
    await editor.getByPlaceholder('KorvexTrader').fill('   ');
    await editor.getByPlaceholder('Brief description of your trading style...').fill('  swing  ');
    await page.screenshot({ path: screenshotPath('profile-editor') });
    await editor.getByRole('button', { name: 'Save Profile' }).click();
    const saved = await stored();
    assert.deepEqual([saved.avatar, saved.username, saved.bio, saved.userId], ['🐉', 'KorvexTrader', 'swing', me]);
    await page.reload();
    await openCommunity();
    await eventually(async () => (await page.getByTestId('post').count()) === 2, 'the wall from the database');
    assert.equal(signUps().length, 1, 'no second sign-up');
    assert.deepEqual(await stored(), saved);
  });

  it('an expired sign-in is renewed for the same user, and the new token used', async () => {
    const old = await stored();
    await page.evaluate(([k, p]) => localStorage.setItem(k, JSON.stringify(p)), [PROFILE, { ...old, session: { ...old.session, expiresAt: 0 } }]);
    await page.reload();
    const seen = restCalls().length;
    await openCommunity();
    await eventually(async () => restCalls().length > seen, 'the wall read');
    assert.equal(refreshes().length, 1);
    assert.equal(JSON.parse(refreshes()[0].body).refresh_token, old.session.refreshToken);
    assert.equal(signUps().length, 1);
    const now = await stored();
    assert.equal(now.userId, me);
    assert.notEqual(now.session.accessToken, old.session.accessToken);
    assert.equal(restCalls().at(-1).headers.authorization, 'Bearer ' + now.session.accessToken);
    assert.ok(consoleLines.every((l) => !l.includes(old.session.accessToken) && !l.includes(now.session.accessToken)), 'no token in the console');
  });

  it('a row from before the bounds stays inside its card, on the wall and in the direct chat', async () => {
    db.rows.community_posts.push({
      id: 901, author_id: 'user_big', author_name: 'W'.repeat(200), author_avatar: 'W'.repeat(40), content: 'W'.repeat(5000),
      trade_signal: { symbol: 'S'.repeat(20000), side: 'b'.repeat(300), pnlPct: 1e300 }, likes_count: 0, comments_count: 0,
      created_at: '2027-01-01T10:00:00Z',
    });
    await page.getByRole('button', { name: 'Close Window' }).click();
    await openCommunity();
    const big = page.getByTestId('post').filter({ hasText: 'SSSS' });
    await big.waitFor();
    const spilling = () => page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect();
      const inside = (el, outer) => box(el).left >= box(outer).left - 0.5 && box(el).right <= box(outer).right + 0.5;
      const dialog = document.querySelector('.full-inner');
      const cards = [...dialog.querySelectorAll('[data-testid=post], [data-testid=direct-chat] > *')];
      return [
        ...(dialog.scrollWidth > dialog.clientWidth ? ['the dialog scrolls sideways'] : []),
        ...[...dialog.querySelectorAll('.tab-btn')].filter((el) => !inside(el, dialog)).map((el) => 'tab ' + el.innerText.slice(0, 30)),
        ...cards.flatMap((card) => [...card.querySelectorAll('*')].filter((el) => !inside(el, card))
          .map((el) => `${el.tagName} ${Math.round(box(el).width)} px wide in ${Math.round(box(card).width)}`)),
      ];
    });
    await big.scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshotPath('community-older-row') });
    assert.deepEqual(await spilling(), [], 'on the wall');
    await big.getByRole('button', { name: '✉ Direct Chat' }).click();
    await page.getByTestId('direct-chat').waitFor();
    assert.deepEqual(await spilling(), [], 'in the direct chat');
  });
});

describe('community in two tabs of one browser profile', () => {
  it('keeps one user while both tabs renew its rotating tokens', async () => {
    const { context } = await newContext(browser.browser, daemon, { pageDir });
    const [signedUp, renewed] = [signUps().length, refreshes().length];
    // Tokens that last less than the page's renewal margin: every use of the sign-in renews
    // it. Slow renewals: two tabs renewing at once would overlap.
    db.sessionSeconds = 30;
    db.refreshDelayMs = 150;
    // Renewals wait on each other (and a stale read on another second): room on a busy machine.
    const WAIT = 20000;
    try {
      const tabs = [await context.newPage(), await context.newPage()];
      for (const tab of tabs) {
        await tab.goto(daemon.origin + '/');
        await tab.getByTestId('total-equity').waitFor();
      }
      const [a, b] = tabs;
      const session = async () => JSON.parse(await a.evaluate((k) => localStorage.getItem(k), PROFILE))?.session;
      const open = async (tab) => {
        await tab.getByTitle('Trader Community Wall & Direct Chat').click();
        await tab.getByTestId('community').waitFor();
      };
      const post = async (tab, text) => {
        await tab.getByPlaceholder('Share a trade idea, market insight, or signal with the community...').fill(text);
        await tab.getByRole('button', { name: 'Post to Wall' }).click();
        return eventually(() => db.rows.community_posts.find((r) => r.content === text), 'the post "' + text + '"', WAIT);
      };

      await open(a);
      const first = await eventually(session, 'the first sign-in', WAIT);
      await open(b);
      await eventually(async () => (await session())?.refreshToken !== first.refreshToken, 'tab B renewing it', WAIT);
      // Tab A read the profile before tab B renewed it.
      const rows = [await post(a, 'from tab A')];
      rows.push(...await Promise.all([post(a, 'again from A'), post(b, 'at once from B')]));

      assert.equal(signUps().length - signedUp, 1, 'one sign-up in all');
      const used = refreshes().slice(renewed);
      assert.ok(used.length >= 3, 'both tabs renewed: ' + used.length);
      assert.deepEqual(used.filter((r) => r.overlapping), [], 'one renewal at a time across the tabs');
      const now = await session();
      assert.deepEqual([now.userId, db.userOf(now.accessToken)], [first.userId, first.userId]);
      assert.deepEqual(rows.map((r) => r.author_id), rows.map(() => first.userId), 'every post under the one user');
    } finally {
      db.sessionSeconds = 3600;
      db.refreshDelayMs = 0;
      await context.close();
    }
  });
});
