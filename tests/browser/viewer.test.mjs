// The stream viewer page (tools/viewer) in headless Chromium, fed tile and end-of-frame messages,
// and video frames of the agent's own encoder (tests/browser/video_frames.cpp), straight into its
// "video" channel handler: no agent, no connection (the offer is refused).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
// Loopback, so that the page is a secure context as when the console serves it; the requests
// never leave the browser.
const url = 'http://127.0.0.1:9/token/';

let browser;
before(async () => { browser = await launch(); });
after(() => browser?.close());

// withoutImageDecoder: as in a browser that lacks it, where tiles go through a Blob each;
// withoutVideoDecoder: as in one without WebCodecs. query: after the page's address. The body
// gets the page and the addresses of the requests it posted.
async function withViewer(body, { withoutImageDecoder = false, withoutVideoDecoder = false,
                                  query = '' } = {}) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  if (withoutImageDecoder) await context.addInitScript(() => { delete window.ImageDecoder; });
  if (withoutVideoDecoder) await context.addInitScript(() => { delete window.VideoDecoder; });
  const posted = [];
  await context.route('http://127.0.0.1:9/**', async (route) => {
    const { pathname } = new URL(route.request().url());
    if (route.request().method() === 'GET' && pathname === '/token/') {
      await route.fulfill({ body: await readFile(join(here, '../../tools/viewer/index.html')),
                            contentType: 'text/html' });
    } else if (route.request().method() === 'GET' && pathname === '/parent/') {
      // The supporter's page as far as the viewer sees it: it frames the viewer and keeps what
      // the viewer posts to it.
      await route.fulfill({ contentType: 'text/html', body: `<!doctype html><script>
        window.posted = [];
        addEventListener('message', (ev) => posted.push(ev.data));
        </script><iframe src="/token/?via=parent${query.replace('?', '&')}"></iframe>` });
    } else {
      if (route.request().method() === 'POST') posted.push(route.request().url());
      await route.fulfill({ status: 502, body: 'no agent here' });
    }
  });
  const page = await context.newPage();
  const failures = [];
  page.on('pageerror', (err) => failures.push(err));
  await page.goto(url + query);
  // Helpers in the page: JPEG tiles of one colour and the two binary messages.
  await page.evaluate(() => {
    window.tile = async (frame, x, y, w, h, rgb) => {
      const c = new OffscreenCanvas(w, h);
      const g = c.getContext('2d');
      g.fillStyle = `rgb(${rgb.join(',')})`;
      g.fillRect(0, 0, w, h);
      const jpeg = new Uint8Array(await (await c.convertToBlob({ type: 'image/jpeg', quality: 0.9 })).arrayBuffer());
      const m = new Uint8Array(13 + jpeg.length);
      const v = new DataView(m.buffer);
      m[0] = 0x54;
      v.setUint32(1, frame);
      v.setUint16(5, x); v.setUint16(7, y); v.setUint16(9, w); v.setUint16(11, h);
      m.set(jpeg, 13);
      return m.buffer;
    };
    window.end = (frame, width, height, tiles, key) => {
      const m = new Uint8Array(12);
      const v = new DataView(m.buffer);
      m[0] = 0x45;
      v.setUint32(1, frame);
      v.setUint16(5, width); v.setUint16(7, height); v.setUint16(9, tiles);
      m[11] = key ? 1 : 0;
      return m.buffer;
    };
    // Delivers messages one after another in one task, as a burst from the channel would come.
    window.deliver = (messages) => { for (const data of messages) video.onmessage({ data }); };
    window.pixel = (x, y) => [...ctx2d.getImageData(x, y, 1, 1).data.slice(0, 3)];
  });
  try {
    await body(page, posted);
    assert.deepEqual(failures.map(String), []);
  } finally {
    await context.close();
  }
}

const state = (page) => page.evaluate(() => ({ ...window.viewer }));
const waitFrames = (page, n) =>
  page.waitForFunction((k) => window.viewer.frames >= k, n, { timeout: 10000, polling: 10 });
const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 8);

const red = [220, 30, 30], green = [30, 200, 30], blue = [30, 30, 220], white = [250, 250, 250];

for (const withoutImageDecoder of [false, true]) {
  test(`frames that complete while the page decodes are merged, and every tile of them lands${
    withoutImageDecoder ? ' (no ImageDecoder)' : ''}`, async () => {
    await withViewer(async (page) => {
      assert.equal(await page.evaluate(() => hasImageDecoder), !withoutImageDecoder);
      await page.evaluate(async ([red, green, blue, white]) => {
        const burst = [];
        for (const [x, y] of [[0, 0], [128, 0], [0, 128], [128, 128]]) {
          burst.push(await tile(1, x, y, 128, 128, red));
        }
        burst.push(end(1, 256, 256, 4, true));
        burst.push(await tile(2, 0, 0, 128, 128, green), end(2, 256, 256, 1, false));
        // Both decoding slots are taken now: these two frames become one draw.
        burst.push(await tile(3, 128, 0, 128, 128, blue), await tile(3, 0, 0, 128, 128, blue),
                   end(3, 256, 256, 2, false));
        burst.push(await tile(4, 0, 0, 128, 128, white), end(4, 256, 256, 1, false));
        deliver(burst);
      }, [red, green, blue, white]);
      await waitFrames(page, 3);
      await page.waitForTimeout(200);  // nothing more comes
      const s = await state(page);
      assert.equal(s.received, 4);
      assert.equal(s.frames, 3);
      assert.equal(s.merged, 1);
      assert.equal(s.keyFrames, 1);
      assert.deepEqual([s.lastFrame, s.lastTiles, s.lastKey, s.width, s.height], [4, 1, false, 256, 256]);
      const px = await page.evaluate(() => [pixel(64, 64), pixel(192, 64), pixel(64, 192), pixel(192, 192)]);
      assert.ok(near(px[0], white), `frame 4's tile over frame 3's: ${px[0]}`);
      assert.ok(near(px[1], blue), `frame 3's other tile still lands: ${px[1]}`);
      assert.ok(near(px[2], red) && near(px[3], red), `the key frame's tiles stay: ${px[2]} ${px[3]}`);
    }, { withoutImageDecoder });
  });
}

test('a frame with missing tiles asks for a key frame and nothing is drawn until it comes', async () => {
  await withViewer(async (page) => {
    await page.evaluate(async ([red, green]) => {
      deliver([await tile(1, 0, 0, 128, 128, red), end(1, 128, 128, 1, true)]);
    }, [red, green]);
    await waitFrames(page, 1);
    const before = await state(page);
    await page.evaluate(async ([green]) => {
      deliver([await tile(2, 0, 0, 64, 64, green), end(2, 128, 128, 2, false)]);  // one tile lost
      deliver([await tile(3, 0, 0, 128, 128, green), end(3, 128, 128, 1, false)]);
    }, [green]);
    await page.waitForTimeout(300);
    let s = await state(page);
    assert.equal(s.keyRequests, before.keyRequests + 1);
    assert.equal(s.frames, 1);
    assert.ok(near(await page.evaluate(() => pixel(64, 64)), red));
    // The key frame comes, at a new size.
    await page.evaluate(async ([green]) => {
      const burst = [];
      for (const [x, y] of [[0, 0], [128, 0]]) burst.push(await tile(4, x, y, 128, 100, green));
      burst.push(end(4, 256, 100, 2, true));
      deliver(burst);
    }, [green]);
    await waitFrames(page, 2);
    s = await state(page);
    assert.deepEqual([s.width, s.height, s.lastKey], [256, 100, true]);
    assert.deepEqual(await page.evaluate(() => [canvas.width, canvas.height]), [256, 100]);
    assert.ok(near(await page.evaluate(() => pixel(200, 50)), green));
  });
});

// --- Video ---

// The frames of tests/browser/video_frames.cpp: flat quadrants of known colours, 320×240 three
// times (a key frame, then two deltas), then 256×200 twice (a key frame for the new size, and one
// asked for), each in pieces of at most `limit` bytes.
function videoFrames(codec, limit = 80) {
  const program = process.env.TARNU_VIDEO_FRAMES;
  assert.ok(program, 'TARNU_VIDEO_FRAMES names the video_frames program (ctest sets it)');
  return JSON.parse(execFileSync(program, [codec, String(limit)], { encoding: 'utf8' }));
}

// Puts the frames' pieces into the page as ArrayBuffers, by frame index.
async function loadFrames(page, frames) {
  await page.evaluate((list) => {
    window.pieces = list.map((f) => f.pieces.map((b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)).buffer));
  }, frames);
}

async function coloursShown(page, frame) {
  const got = await page.evaluate((points) => points.map(([x, y]) => pixel(x, y)), frame.colours);
  return frame.colours.map((c, i) => ({ want: c.slice(2), got: got[i] }));
}

function assertColours(shown, what) {
  for (const { want, got } of shown) {
    assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= 16), `${what}: ${got} for ${want}`);
  }
}

for (const codec of ['vp9', 'vp8']) {
  test(`${codec} frames in pieces are joined, decoded onto the canvas, and a new size comes as a key frame`, async () => {
    const { frames } = videoFrames(codec);
    assert.ok(frames[0].pieces.length > 2, `the key frame comes in ${frames[0].pieces.length} pieces`);
    await withViewer(async (page) => {
      await loadFrames(page, frames);
      // What the page sends on "input", as if it were open.
      await page.evaluate(() => {
        window.sentInput = [];
        Object.defineProperty(input, 'readyState', { value: 'open' });
        input.send = (text) => sentInput.push(JSON.parse(text));
      });
      await page.evaluate((name) => deliver([`codec:${name}`, ...pieces[0], ...pieces[1], ...pieces[2]]), codec);
      await waitFrames(page, 3);
      let s = await state(page);
      assert.deepEqual([s.codec, s.received, s.frames, s.keyFrames, s.lastFrame, s.lastKey, s.dropped],
                       [codec, 3, 3, 1, 3, false, 0]);
      assert.deepEqual([s.width, s.height], [320, 240]);
      assertColours(await coloursShown(page, frames[2]), 'the third frame');
      await page.evaluate(() => deliver([...pieces[3], ...pieces[4]]));
      await waitFrames(page, 5);
      s = await state(page);
      assert.deepEqual([s.frames, s.keyFrames, s.width, s.height, s.lastKey], [5, 3, 256, 200, true]);
      assert.deepEqual(await page.evaluate(() => [canvas.width, canvas.height]), [256, 200]);
      assertColours(await coloursShown(page, frames[4]), 'the frame at the new size');
      // Each frame drawn is acknowledged by its number, as a string.
      assert.deepEqual(await page.evaluate(() => sentInput),
                       ['1', '2', '3', '4', '5'].map((frame) => ({ kind: 'ack', frame })));
    });
  });
}

test('a video frame whose pieces do not line up asks for a key frame, and no delta is decoded until it comes', async () => {
  const { frames } = videoFrames('vp9');
  assert.ok(frames[1].pieces.length >= 2, 'the second frame comes in pieces');
  await withViewer(async (page) => {
    await loadFrames(page, frames);
    await page.evaluate(() => deliver(['codec:vp9', ...pieces[0]]));
    await waitFrames(page, 1);
    const before = await state(page);
    // A piece of frame 2 lost; frame 3 builds on it and is not decoded either.
    await page.evaluate(() => deliver([pieces[1][0], ...pieces[1].slice(2), ...pieces[2]]));
    await page.waitForTimeout(300);
    let s = await state(page);
    assert.equal(s.keyRequests, before.keyRequests + 1);
    assert.deepEqual([s.frames, s.dropped, s.decodeErrors], [1, 1, 0]);
    assertColours(await coloursShown(page, frames[0]), 'the first frame still shown');
    // The key frame asked for: decoded, and the delta after it too.
    await page.evaluate(() => deliver(pieces[4]));
    await waitFrames(page, 2);
    s = await state(page);
    assert.deepEqual([s.frames, s.lastFrame, s.lastKey], [2, 5, true]);
    assertColours(await coloursShown(page, frames[4]), 'the key frame');
  });
});

test('the page offers the codecs it decodes, in its order, to the console and to the framing page', async () => {
  const offered = (posted) => posted.filter((u) => new URL(u).pathname === '/token/offer')
    .map((u) => new URL(u).search);
  const cases = [
    { options: {}, want: '?codecs=vp8,vp9' },
    { options: { query: '?display=1&codecs=vp9' }, want: '?display=1&codecs=vp9' },
    { options: { query: '?codecs=tiles' }, want: '' },
    { options: { withoutVideoDecoder: true }, want: '' },
  ];
  for (const { options, want } of cases) {
    await withViewer(async (page, posted) => {
      await page.waitForFunction(() => window.viewer.error !== '', null, { timeout: 10000 });
      assert.deepEqual(offered(posted), [want], JSON.stringify(options));
      assert.equal(await page.evaluate(() => viewer.codecs), new URLSearchParams(want).get('codecs') ?? '');
    }, options);
  }
  await withViewer(async (page) => {
    await page.goto('http://127.0.0.1:9/parent/');
    await page.waitForFunction(() => window.posted.length > 0, null, { timeout: 10000 });
    const [offer] = await page.evaluate(() => window.posted);
    assert.equal(offer.viewer, 'offer');
    assert.equal(offer.codecs, 'vp8,vp9');
    assert.match(offer.body, /^v=0/);
  });
});
