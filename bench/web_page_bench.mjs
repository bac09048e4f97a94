// Dashboard page figures in Chromium on loopback: bundle size, navigation to the portfolio
// figures shown, and the JS heap over a long run of 1 s polling.
//   node bench/web_page_bench.mjs [minutes]   (default 10)
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, launchBrowser, newContext, startDaemon, startFakeAi, startFakeExchange, stopAll } from '../tests/e2e/harness.mjs';

const minutes = Number(process.argv[2] ?? 10);
const assets = path.join(ROOT, 'ui/assets');
const bundle = fs.readdirSync(assets).reduce((n, f) => n + fs.statSync(path.join(assets, f)).size, 0);
console.log(`bundle (JS + CSS): ${bundle} bytes`);

const exchange = await startFakeExchange();
const ai = await startFakeAi();
const daemon = await startDaemon({ exchange, ai });
await daemon.call('save_api_keys', { keys: { api_key: 'fake-api-key', api_secret: 'fake-api-secret', passphrase: 'fake-passphrase' } });
await daemon.call('set_onboarding_complete');
const browser = await launchBrowser();
try {
  const { context } = await newContext(browser.browser, daemon);
  const page = await context.newPage();
  const times = [];
  for (let i = 0; i < 5; i++) {
    const start = Date.now();
    await page.goto(daemon.origin + '/');
    await page.waitForFunction(() => document.querySelector('[data-testid="total-equity"]')?.textContent !== '$0.00');
    times.push(Date.now() - start);
  }
  times.sort((a, b) => a - b);
  console.log(`navigation to portfolio figures shown: median ${times[2]} ms (min ${times[0]}, max ${times[4]}, 5 loads)`);

  const cdp = await context.newCDPSession(page);
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };
  await page.getByLabel('Update interval').selectOption('1000');
  await new Promise((r) => setTimeout(r, 60_000));
  const first = await heap();
  console.log(`heap after 1 min of 1 s polling: ${(first / 1e6).toFixed(2)} MB`);
  for (let m = 2; m <= minutes; m++) {
    await new Promise((r) => setTimeout(r, 60_000));
    console.log(`heap after ${m} min: ${((await heap()) / 1e6).toFixed(2)} MB`);
  }
  const last = await heap();
  const grew = (last - first) / 1e6;
  console.log(`growth from minute 1 to minute ${minutes}: ${grew.toFixed(2)} MB (${Math.abs(grew) <= 5 ? 'within' : 'BEYOND'} 5 MB)`);
} finally {
  daemon.stop();
  stopAll();
  await browser.close();
}
