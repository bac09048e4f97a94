// Starts the background instance against the loopback fakes, and a browser for it.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BUILD = path.resolve(ROOT, process.env.KORVEX_BUILD_DIR ?? 'build');
const require = createRequire(path.join(ROOT, 'web/package.json'));
export const { chromium } = require('playwright-core');

export const EXCHANGE_KEYS = { api_key: 'fake-api-key', api_secret: 'fake-api-secret', passphrase: 'fake-passphrase' };
export const WEB_PASSWORD = 'e2e-web-password-' + Math.random().toString(36).slice(2);

/** Whether a server could listen on `port` (on every interface, as the daemon does); 0: any port. */
function listenOnce(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(null));
    s.listen(port, '0.0.0.0', () => {
      const bound = s.address().port;
      s.close(() => resolve(bound));
    });
  });
}

/**
 * A port for the daemon's web server. Not from the kernel's ephemeral range: ports there
 * also go to every outgoing connection and to every server that binds port 0 (the fakes),
 * and one of them could take the port before the daemon binds it.
 */
export async function freePort() {
  const lowest = 10000;
  let ephemeralLow = 32768;
  try {
    ephemeralLow = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || ephemeralLow;
  } catch {
    // not Linux: the default range's start
  }
  for (let attempt = 0; attempt < 100 && ephemeralLow - lowest > 1000; attempt++) {
    const port = lowest + Math.floor(Math.random() * (ephemeralLow - lowest));
    if ((await listenOnce(port)) === port) return port;
  }
  return listenOnce(0);
}

const children = [];
/** Ends every program the harness started (also when the test run itself is stopped). */
export function stopAll(signal = 'SIGTERM') {
  for (const c of children) {
    try {
      if (c.exitCode === null) c.kill(signal);
    } catch {
      // already gone
    }
  }
}
process.on('exit', () => stopAll('SIGKILL'));
for (const s of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(s, () => {
    stopAll('SIGKILL');
    process.exit(130);
  });
}

/** Starts a fake program and resolves with the first line it prints. */
function startFake(program, args = []) {
  const child = spawn(path.join(BUILD, program), args, { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve({ child, line }));
    child.once('exit', (code) => reject(new Error(`${program} ended with ${code}`)));
  });
}

async function control(base, method, pathAndQuery, body) {
  const res = await fetch(base + pathAndQuery, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  return res.json();
}

export async function startFakeExchange() {
  const { child, line } = await startFake('korvex-fake-exchange');
  const [, us, global] = /us_port=(\d+) global_port=(\d+)/.exec(line);
  const usBase = 'http://127.0.0.1:' + us;
  return {
    child,
    us: usBase,
    global: 'http://127.0.0.1:' + global,
    /** Every request both venues got, each with its `path` (the target without query). */
    requests: async () => (await control(usBase, 'GET', '/__fake/requests')).map((r) => ({ ...r, path: r.target.split('?')[0] })),
    clear: () => control(usBase, 'POST', '/__fake/clear'),
    /** Every later answer on this path (and venue) is `reply`. */
    setDefault: (venue, p, reply) => control(venue === 'global' ? 'http://127.0.0.1:' + global : usBase, 'POST',
      `/__fake/default?venue=${venue}&path=${encodeURIComponent(p)}`, reply),
  };
}

export async function startFakeAi() {
  const program = path.join(BUILD, 'korvex-fake-ai');
  if (!fs.existsSync(program)) return undefined;
  const { child, line } = await startFake('korvex-fake-ai');
  const base = 'http://127.0.0.1:' + /port=(\d+)/.exec(line)[1];
  return {
    child,
    base,
    requests: () => control(base, 'GET', '/__fake/requests'),
    answer: (content) => control(base, 'POST', '/__fake/enqueue?path=' + encodeURIComponent('/api/v1/chat/completions'),
      { json: { id: 'cmpl-1', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }] } }),
  };
}

/** The background instance with temporary settings folders and a web password. */
export async function startDaemon({ exchange, ai }) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvex-e2e-'));
  const port = await freePort();
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    no_proxy: '127.0.0.1,localhost',
    NO_PROXY: '127.0.0.1,localhost',
    KORVEX_TEST_WEB_PORT: String(port),
    KORVEX_TEST_US_ENDPOINT: exchange.us,
    KORVEX_TEST_GLOBAL_ENDPOINT: exchange.global,
    KORVEX_TEST_AI_ENDPOINT: ai ? ai.base : 'http://127.0.0.1:9',
    KORVEX_TEST_PROBE_URL: 'http://127.0.0.1:9/',
    KORVEX_TEST_TUNNEL_HOST: '127.0.0.1',
  };
  const program = path.join(BUILD, 'korvex-pro-testing');
  const set = spawnSync(program, ['--set-web-password'], { env, input: WEB_PASSWORD + '\n', encoding: 'utf8' });
  if (set.status !== 0) throw new Error('could not set the web password: ' + set.stderr);
  const child = spawn(program, ['--daemon'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  children.push(child);
  const origin = 'http://127.0.0.1:' + port;
  const auth = 'Basic ' + Buffer.from('e2e:' + WEB_PASSWORD).toString('base64');
  for (let i = 0; ; i++) {
    try {
      await fetch(origin + '/');
      break;
    } catch {
      if (i > 200) throw new Error('the background instance did not answer');
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  /** A command called as the page calls it, for checking what the page stored. */
  const call = async (name, args = {}) => {
    const res = await fetch(origin + '/api/' + name, {
      method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: auth }, body: JSON.stringify(args),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(text);
    try { return JSON.parse(text); } catch { return text; }
  };
  return {
    origin, call, home,
    stop: () => { child.kill('SIGTERM'); fs.rmSync(home, { recursive: true, force: true }); },
  };
}

/** Builds the page with the community database settings, into a temporary folder. */
export function buildPageWithDb(dbUrl, key) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'korvex-e2e-page-'));
  const r = spawnSync(path.join(ROOT, 'scripts/build_web.sh'), [], {
    env: { ...process.env, KORVEX_WEB_OUT: out, VITE_COMMUNITY_DB_URL: dbUrl, VITE_COMMUNITY_DB_KEY: key },
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error('page build failed: ' + r.stderr);
  return out;
}

/**
 * Chromium from Debian's package; playwright gives it a new, empty user-data folder. Scroll
 * bars are drawn as a user sees them (playwright hides them by default), so that a layout
 * is measured with the width they take.
 */
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.KORVEX_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    ignoreDefaultArgs: ['--hide-scrollbars'],
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return { browser, close: () => browser.close() };
}

/**
 * A browser context holding the web password, in which nothing leaves loopback (the web
 * font and the chart service are refused as on a machine without internet). With
 * `pageDir`, the page's script is served from that build instead of the embedded one.
 */
export async function newContext(browser, daemon, { pageDir } = {}) {
  const context = await browser.newContext({
    httpCredentials: { username: 'e2e', password: WEB_PASSWORD },
    viewport: { width: 1400, height: 900 },
  });
  const outside = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.hostname !== '127.0.0.1') {
      outside.push(url.href);
      return route.abort('internetdisconnected');
    }
    if (pageDir && url.origin === daemon.origin && url.pathname.startsWith('/assets/')) {
      const file = path.join(pageDir, url.pathname);
      return route.fulfill({ path: file, contentType: file.endsWith('.js') ? 'text/javascript' : 'text/css' });
    }
    return route.continue();
  });
  return { context, outside };
}

export function screenshotPath(name) {
  const dir = path.join(BUILD, 'e2e-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name + '.png');
}

/** Polls `check` until it gives a true value, which it returns. */
export async function eventually(check, what, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Markup that runs or shows as markup if a text ever reaches the page as HTML. */
export const MARKUP = '<img src=x onerror="window.__xss=1"><b class="injected">bold</b>';

/** That MARKUP stayed text: no script ran and no element came of it. */
export async function noInjection(page) {
  const found = await page.evaluate(() => ({ flag: window.__xss, nodes: document.querySelectorAll('img[src="x"], b.injected').length }));
  assert.deepEqual(found, { flag: undefined, nodes: 0 });
}
