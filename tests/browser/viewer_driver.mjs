// Drives the stream viewer in Debian's Chromium for a C++ test: opens the viewer address given as
// the first argument and answers one command per input line with one JSON line. Options after it:
//   --alter-fingerprint  the offer leaves with every certificate fingerprint changed, as if
//                        someone on the path had put theirs in: the browser then presents a
//                        certificate the offer does not name;
//   --no-decode          the page receives and composes every tile but decodes none (each is
//                        drawn as one blank pixel), so that a benchmark sees what the agent can
//                        send when Chromium's JPEG decoding is not the limit.
//
//   state                 the page's window.viewer record, and how many of its channels ever opened
//   wait N MS             waits until N frames are composed (at most MS milliseconds), then state
//   failed MS             waits until the page shows an error (at most MS milliseconds), then state
//   pixels                the canvas as {width, height, rgba: Base64}
//   move X Y              moves the mouse to the fractions X, Y of the canvas
//   keyframe              asks twice for a key frame, at once
//   freeze | thaw | kill  stops, resumes or kills every browser process
//   close                 closes the browser and ends
import { readdirSync, readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const url = process.argv[2];
const alterFingerprint = process.argv.slice(3).includes('--alter-fingerprint');
const noDecode = process.argv.slice(3).includes('--no-decode');
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    // A private network namespace has only loopback: offer it, and as an address, not an mDNS name.
    '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  ],
});
// The browser is the child process of this one that playwright started.
function browserPid() {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === process.pid) return Number(entry);
    } catch { /* gone meanwhile */ }
  }
  return 0;
}
const pid = browserPid();
const page = await browser.newPage({ viewport: { width: 2000, height: 1200 } });
const errors = [];
page.on('pageerror', (err) => errors.push(String(err)));
// Counts every channel that opens, whatever the page does with it afterwards.
await page.addInitScript(() => {
  window.channelsOpened = 0;
  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (...args) {
    const channel = create.apply(this, args);
    channel.addEventListener('open', () => { window.channelsOpened++; });
    return channel;
  };
});
if (noDecode) {
  await page.addInitScript(() => {
    const blank = new ImageData(1, 1);
    window.ImageDecoder = class {
      decode() { return createImageBitmap(blank).then((image) => ({ image })); }
      close() {}
    };
  });
}
if (alterFingerprint) {
  await page.route('**/offer*', (route) => route.continue({
    postData: route.request().postData().replace(
      /^(a=fingerprint:\S+ [0-9A-F:]*)([0-9A-F])(\r?)$/gim,
      (_, head, last, cr) => head + (last === '0' ? '1' : '0') + cr),
  }));
}
await page.goto(url);
out({ event: 'opened', pid });

const state = () => page.evaluate(() => ({ ...window.viewer, channelsOpened }));

function signalAll(sig) {
  try {
    process.kill(-pid, sig);  // the browser leads a process group of its own
  } catch {
    process.kill(pid, sig);
  }
}

async function handle(line) {
  const [cmd, ...args] = line.trim().split(/\s+/);
  switch (cmd) {
    case 'state':
      return out({ ...(await state()), errors });
    case 'wait': {
      const n = Number(args[0]);
      try {
        await page.waitForFunction((k) => window.viewer.frames >= k, n,
                                   { timeout: Number(args[1] || 20000), polling: 20 });
      } catch {
        return out({ ...(await state()), errors, timeout: true });
      }
      return out({ ...(await state()), errors });
    }
    case 'failed': {
      try {
        await page.waitForFunction(() => window.viewer.error !== '', null,
                                   { timeout: Number(args[0] || 20000), polling: 100 });
      } catch {
        return out({ ...(await state()), errors, timeout: true });
      }
      return out({ ...(await state()), errors });
    }
    case 'pixels': {
      const r = await page.evaluate(() => {
        const c = document.getElementById('screen');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let s = '';
        for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode(...d.subarray(i, i + 0x8000));
        return { width: c.width, height: c.height, rgba: btoa(s) };
      });
      return out(r);
    }
    case 'pixel': {
      const [x, y] = args.map(Number);
      const rgba = await page.evaluate(([px, py]) => Array.from(
          document.getElementById('screen').getContext('2d').getImageData(px, py, 1, 1).data), [x, y]);
      return out({ rgba });
    }
    case 'move': {
      const box = await page.locator('#screen').boundingBox();
      await page.mouse.move(box.x + Number(args[0]) * box.width, box.y + Number(args[1]) * box.height);
      return out({ moved: true });
    }
    case 'click':
      await page.mouse.down();
      await page.mouse.up();
      return out({ clicked: true });
    case 'keyframe':
      await page.evaluate(() => { requestKeyFrame(); requestKeyFrame(); });
      return out({ requested: 2 });
    case 'freeze': signalAll('SIGSTOP'); return out({ frozen: true });
    case 'thaw': signalAll('SIGCONT'); return out({ thawed: true });
    case 'kill': signalAll('SIGKILL'); out({ killed: true }); process.exit(0);
    case 'close':
      await browser.close();
      out({ closed: true });
      process.exit(0);
    default:
      return out({ error: `unknown command ${cmd}` });
  }
}

const rl = createInterface({ input: process.stdin });
let chain = Promise.resolve();
rl.on('line', (line) => { chain = chain.then(() => handle(line)).catch((e) => out({ error: String(e) })); });
rl.on('close', async () => { await chain; await browser.close().catch(() => {}); process.exit(0); });
