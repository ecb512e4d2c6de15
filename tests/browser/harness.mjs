// Opens src/ui/index.html in Debian's Chromium with the fake runtime in place of runtime.js.
import { mkdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, '../../src/ui');
// The page is served under a made-up origin straight from the source folder; nothing leaves the
// process (and the test command runs without a network anyway).
const origin = 'http://tarnu.page';
const types = { '.html': 'text/html', '.js': 'text/javascript', '.png': 'image/png', '.woff2': 'font/woff2' };

export const screenshotDir = process.env.TARNU_SCREENSHOT_DIR || join(here, 'screenshots');

// A fixed moment for every test: 2024-03-05 14:05:09 in Zurich.
export const T0 = Date.parse('2024-03-05T13:05:09.000Z');

export function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

export function snapshot(overrides = {}) {
  return {
    version: '0.5.7',
    state: { phase: 'connecting' },
    activities: null,
    question: null,
    compact: false,
    os: 'darwin',
    ...overrides,
  };
}

// Opens the page with the clock paused at `now`; results and errors script the fake's answers.
// With `native` the page keeps the real runtime.js and a stand-in for WebKit's message handler
// records what it posts (window.__posted); start-up then waits for the test's answers.
export async function openPage(browser, { snapshot: snap = snapshot(), results = {}, errors = {},
                                          now = T0, compact = false, native = false } = {}) {
  const context = await browser.newContext({
    viewport: compact ? { width: 360, height: 204 } : { width: 440, height: 660 },
    deviceScaleFactor: 2,
    locale: 'de-CH',
    timezoneId: 'Europe/Zurich',
  });
  await context.clock.install({ time: now - 1000 });
  await context.clock.pauseAt(now);
  await context.route(`${origin}/**`, async (route) => {
    const path = normalize(new URL(route.request().url()).pathname);
    const file = path === '/runtime.js' && !native ? join(here, 'fake-runtime.js') : join(uiDir, path);
    try {
      await route.fulfill({ body: await readFile(file), contentType: types[extname(file)] });
    } catch {
      await route.fulfill({ status: 404 });
    }
  });
  const page = await context.newPage();
  const failures = [];
  page.on('pageerror', (err) => failures.push(err));
  await page.addInitScript((config) => { window.__fakeConfig = config; }, {
    results: { GetSnapshot: snap, Permissions: { screen: true, control: true },
               AdminStatus: { os: snap.os, elevated: false, service: false }, ...results },
    errors,
  });
  if (native) {
    await page.addInitScript(() => {
      window.__posted = [];
      window.webkit = { messageHandlers: { tarnu: { postMessage: (m) => window.__posted.push(m) } } };
    });
    await page.goto(`${origin}/index.html`);
    return { page, context, failures };
  }
  await page.goto(`${origin}/index.html`);
  await page.waitForFunction((v) => document.getElementById('footer').textContent.endsWith(v),
                             snap.version, { polling: 20 });
  return { page, context, failures };
}

export function calls(page, method) {
  return page.evaluate((m) => window.fake.callsOf(m), method);
}

export function emit(page, name, payload) {
  return page.evaluate(([n, p]) => window.fake.emit(n, p), [name, payload]);
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), animations: 'disabled' });
}
