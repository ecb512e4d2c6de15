// src/ui/runtime.js, the bridge the native window answers, with WebKit's message handler stood in.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, snapshot } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(() => browser?.close());

async function withNativePage(body) {
  const { page, context, failures } = await openPage(browser, { native: true });
  try {
    await body(page);
    assert.deepEqual(failures.map(String), []);
  } finally {
    await context.close();
  }
}

const posted = (page) => page.evaluate(() => window.__posted.map((m) => JSON.parse(m)));

test('calls are posted as JSON text and settled by id', async () => {
  await withNativePage(async (page) => {
    const outcome = await page.evaluate(async () => {
      window.__posted.length = 0;
      const a = window.tarnu.call('SetCompact', true);
      const b = window.tarnu.call('SendChat', 'hallo');
      const c = window.tarnu.call('End');
      if (typeof window.__posted[0] !== 'string') return 'posted a non-string';
      const [ma, mb, mc] = window.__posted.map((m) => JSON.parse(m));
      window.__tarnu.reject(mb.id, 'keine aktive Sitzung');
      window.__tarnu.resolve(ma.id, { ok: [1, 'zwei'] });
      window.__tarnu.resolve(mc.id);
      window.__tarnu.resolve(mc.id, 'twice');  // already settled: ignored
      window.__tarnu.resolve(987654, 'unknown');
      const err = await b.catch((e) => e);
      return { messages: [ma, mb, mc], a: await a, c: await c, error: [err instanceof Error, err.message] };
    });
    const [ma, mb, mc] = outcome.messages;
    assert.deepEqual([ma.method, ma.args, mb.method, mb.args, mc.method, mc.args],
                     ['SetCompact', [true], 'SendChat', ['hallo'], 'End', []]);
    assert.equal(new Set([ma.id, mb.id, mc.id]).size, 3);
    assert.deepEqual(outcome.a, { ok: [1, 'zwei'] });
    assert.equal(outcome.c, null);
    assert.deepEqual(outcome.error, [true, 'keine aktive Sitzung']);
  });
});

test('events reach their handlers until unsubscribed', async () => {
  await withNativePage(async (page) => {
    const got = await page.evaluate(() => {
      const seen = [];
      const off = window.tarnu.on('compact', (on) => seen.push(['first', on]));
      window.tarnu.on('compact', (on) => seen.push(['second', on]));
      window.__tarnu.emit('compact', true);
      off();
      window.__tarnu.emit('compact', false);
      window.__tarnu.emit('nobody-listens', 1);
      return seen;
    });
    assert.deepEqual(got, [['first', true], ['second', true], ['second', false]]);
  });
});

test('the page starts over the native transport', async () => {
  await withNativePage(async (page) => {
    await page.waitForFunction(() => window.__posted.some((m) => JSON.parse(m).method === 'GetSnapshot'));
    const request = (await posted(page)).find((m) => m.method === 'GetSnapshot');
    await page.evaluate(([id, snap]) => window.__tarnu.resolve(id, snap),
                        [request.id, snapshot({ state: { phase: 'ready', code: '123456789' } })]);
    await page.waitForFunction(() => document.getElementById('view-ready').classList.contains('on'));
    await page.evaluate(() => window.__tarnu.emit('state', { phase: 'connecting' }));
    assert.equal(await page.evaluate(() => document.getElementById('view-connecting').classList.contains('on')),
                 true);
  });
});

test('a press on a drag region asks native to move the window; its buttons do not', async () => {
  await withNativePage(async (page) => {
    const drags = async () => (await posted(page)).filter((m) => m.method === '__drag');
    await page.mouse.move(300, 23);  // the empty middle of the top bar
    await page.mouse.down();
    await page.mouse.up();
    assert.deepEqual((await drags()).map((m) => m.args), [[]]);
    await page.mouse.click(200, 23, { button: 'right' });
    await page.click('.topbar [title=Minimieren]');
    await page.mouse.click(220, 400);  // the view below the bar
    assert.equal((await drags()).length, 1);
    assert.ok((await posted(page)).some((m) => m.method === 'Minimise'));
  });
});

test('without the native bridge a call fails', async () => {
  await withNativePage(async (page) => {
    const message = await page.evaluate(() => {
      delete window.webkit;
      return window.tarnu.call('Connect').catch((e) => e.message);
    });
    assert.equal(message, 'tarnu: native bridge missing');
  });
});
