// The supporter's page, served by tarnu-console on this machine, against the real relay and
// terminal agent on an Xvfb screen, in Debian's Chromium: the claim with the safety code shown on
// both sides before the customer answers, system information, a 20 MiB upload and download with
// progress and matching hashes, a job started and cancelled, the screen streamed and clicked into
// (and typed into as single frames), the release; then a second supporter on the relay's own copy, which says that it trusts the
// relay, through a relay that puts in words of its own: an unsealed bye, an error, an error for a
// tool, none of which ends the session, shown as the relay's.
// Runs inside a network namespace that has only loopback (see CMakeLists.txt).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { screenshotDir } from './harness.mjs';

const relayBin = process.env.TARNU_RELAY_BIN;
const agentBin = process.env.TARNU_AGENT_BIN;
const consoleBin = process.env.TARNU_CONSOLE_BIN;
const kWait = 30000;

// A child whose output lines can be awaited.
function start(command, args, env = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  const proc = { child, lines: [], waiters: [] };
  let partial = '';
  const take = (chunk) => {
    partial += chunk;
    const parts = partial.split('\n');
    partial = parts.pop();
    for (const line of parts) {
      proc.lines.push(line);
      for (const w of [...proc.waiters]) w();
    }
  };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  // The first line from the `from`th on that matches.
  proc.waitFor = (pattern, ms = kWait, from = 0) => new Promise((resolve, reject) => {
    const check = () => {
      const line = proc.lines.slice(from).find((l) => pattern.test(l));
      if (!line) return false;
      proc.waiters = proc.waiters.filter((w) => w !== check);
      clearTimeout(timer);
      resolve(line.match(pattern));
      return true;
    };
    const timer = setTimeout(() => {
      proc.waiters = proc.waiters.filter((w) => w !== check);
      reject(new Error(`${command}: no line matching ${pattern} within ${ms} ms; seen:\n${proc.lines.join('\n')}`));
    }, ms);
    if (!check()) proc.waiters.push(check);
  });
  proc.count = (pattern) => proc.lines.filter((l) => pattern.test(l)).length;
  return proc;
}

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

// An X server started with -displayfd 3 names its display there once it takes connections. Tests
// start servers side by side, and one that ends just as another starts can leave its display
// locked or its keymap half written for a moment, which is fatal for the new one: a few tries.
async function startServer(start, failure) {
  for (let attempt = 1; ; attempt++) {
    const server = start();
    children.push({ child: server });
    const display = await new Promise((resolve) => {
      let text = '';
      server.stdio[3].on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) resolve(`:${text.trim()}`);
      });
      server.on('exit', () => resolve(null));
    });
    if (display) return display;
    if (attempt === 3) throw new Error(failure());
  }
}

// Xvfb picks a free display itself and names it on descriptor 3, once it takes connections.
async function startXvfb() {
  const display = await startServer(
    () => spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'],
                { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] }),
    () => 'Xvfb did not start');
  return { DISPLAY: display, WAYLAND_DISPLAY: '', XDG_SESSION_TYPE: 'x11' };
}

// The relay; resolves to the address of the page it serves.
async function startRelay() {
  const relay = start(relayBin, ['--listen', '127.0.0.1:0']);
  children.push(relay);
  const [, url] = await relay.waitFor(/^supporter's page: (http:\/\/\S+)$/);
  return url;
}

// The terminal agent with its home in `dir`, registered; resolves to it and its session code.
async function startAgent(url, xenv, dir) {
  const agent = start(agentBin, [], {
    ...xenv, HOME: dir, XDG_CONFIG_HOME: join(dir, '.config'), TARNU_NO_UPDATE: '1', TARNU_REBOOT_DRYRUN: '1',
    TARNU_RELAY: url.replace('http:', 'ws:').replace(/\/$/, ''),
  });
  children.push(agent);
  const [, code] = await agent.waitFor(/Ihr Sitzungscode: ([\d ]+?)\s+\(/);
  return { agent, code };
}

function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync',
           '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
}
const home = mkdtempSync(join(tmpdir(), 'tarnu-supporter-'));
const children = [];
let browser;
after(async () => {
  await browser?.close();
  for (const c of children.reverse()) c.child.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
});

test('a supporter helps from the page alone', { timeout: 300000 }, async (t) => {
  if (!relayBin || !agentBin || !consoleBin) {
    return t.skip('TARNU_RELAY_BIN, TARNU_AGENT_BIN and TARNU_CONSOLE_BIN name the programs');
  }

  const xenv = await startXvfb();
  // The screen filled with one colour, and a window over its left part that reports its clicks.
  children.push(start('xmessage', ['-bg', '#3366cc', '-geometry', '1280x800+0+0', ' '], xenv));
  await new Promise((r) => setTimeout(r, 500));
  // xev writes through a buffer when its output is no terminal.
  const clicks = start('stdbuf', ['-oL', 'xev', '-geometry', '400x300+100+250', '-event', 'button', '-event', 'keyboard'], xenv);
  children.push(clicks);
  await clicks.waitFor(/Outer window is/);

  const url = await startRelay();
  const relayWs = url.replace('http:', 'ws:').replace(/\/$/, '');
  const { agent, code } = await startAgent(url, xenv, home);
  browser ??= await launchBrowser();
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 1000 } });
  const page = await context.newPage();
  const failures = [];
  page.on('pageerror', (err) => failures.push(String(err)));
  page.on('console', (m) => { if (m.type() === 'error') failures.push(m.text()); });
  const state = () => page.evaluate(() => structuredClone(window.supporter));
  const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: kWait, polling: 50 });

  // The page from this machine, which speaks to the relay only through its WebSocket.
  const pageServer = start(consoleBin, ['page', '--relay', relayWs]);
  children.push(pageServer);
  const [, pageUrl] = await pageServer.waitFor(/^Supporter's page: open (http:\/\/127\.0\.0\.1:\d+\/) in a browser/);
  await page.goto(pageUrl);
  assert.equal((await state()).servedBy, 'console');
  assert.equal(await page.isVisible('#relay-copy'), false);
  await page.fill('#code', code);
  await page.fill('#name', 'Anna Muster');
  await page.click('#claim');

  // Both sides show the same code while the customer has not answered yet.
  const [, agentSas] = await agent.waitFor(/Sicherheitscode: (\d{3} \d{3}) \(erlauben Sie nur/);
  await until(() => window.supporter.phase === 'sas');
  assert.equal(await page.textContent('#sas-code'), agentSas);
  assert.equal(await page.textContent('#sas h2'), 'Lesen Sie diesen Code Ihrem Kunden vor');
  agent.child.stdin.write('j\n');
  await until(() => window.supporter.phase === 'work');

  await page.click('[data-tool=system_info]');
  await until(() => document.querySelector('#output pre')?.textContent.startsWith('hostname:'));

  // Chat both ways, and the clipboard there and back.
  await page.click('[data-tab=chat]');
  await page.fill('#chat-text', 'Hallo, ich sehe es mir an');
  await page.click('#chat-form button');
  await agent.waitFor(/Anna Muster: Hallo, ich sehe es mir an$/);
  agent.child.stdin.write('Danke!\n');
  await until(() => window.supporter.chat.some((m) => m.who === 'Kunde' && m.text === 'Danke!'));
  await page.click('[data-tab=clip]');
  await page.fill('#clip-text', 'Zwischenablage äöü');
  await page.click('#clip-set');
  await until(() => document.getElementById('clip-state').textContent === 'gesetzt');
  await page.fill('#clip-text', '');
  await page.click('#clip-get');
  await until(() => document.getElementById('clip-state').textContent === 'geholt');
  assert.equal(await page.inputValue('#clip-text'), 'Zwischenablage äöü');

  // Upload and download, each checked against the agent's SHA-256.
  const data = randomBytes(20 * 1048576);
  const local = join(home, 'paket.bin');
  writeFileSync(local, data);
  await page.setInputFiles('#upload', local);
  await until(() => window.supporter.transfers.some((t) => t.direction === 'put' && (t.verified || t.error)));
  let put = (await state()).transfers.find((t) => t.direction === 'put');
  assert.equal(put.error, '');
  assert.equal(put.sha256, sha256(data));
  assert.ok(put.events >= 20, `${put.events} progress events`);
  const stored = join(home, 'Downloads', 'Tarnu', 'paket.bin');
  assert.equal(sha256(readFileSync(stored)), sha256(data));

  await page.click('[data-tab=files]');
  await page.fill('#dir', join(home, 'Downloads', 'Tarnu'));
  await page.click('#dir-form button[type=submit]');
  const downloaded = page.waitForEvent('download', { timeout: kWait });
  await page.click('#files-table tr:has-text("paket.bin") button:text("Herunterladen")');
  await until(() => window.supporter.transfers.some((t) => t.direction === 'get' && (t.verified || t.error)));
  assert.deepEqual((await state()).transfers.find((t) => t.direction === 'get').error, '');
  const file = await downloaded;
  const saved = join(home, 'geholt.bin');
  await file.saveAs(saved);
  assert.equal(sha256(readFileSync(saved)), sha256(data));
  const get = (await state()).transfers.find((t) => t.direction === 'get');
  assert.equal(get.verified, true);
  assert.ok(get.events >= 20, `${get.events} progress events`);

  // A job that is cancelled before it ends.
  await page.click('[data-tab=job]');
  await page.fill('#job-script', 'echo gestartet; sleep 30; echo nie');
  await page.click('#job-start');
  await until(() => document.querySelector('#job-history pre')?.textContent.includes('gestartet'));
  await page.click('#job-cancel');
  await until(() => window.supporter.job && window.supporter.job.done);
  assert.ok(!(await page.textContent('#job-history pre')).includes('nie'));

  // The screen over the direct stream, and a click into it.
  await page.click('#screen-start');
  const frame = page.frameLocator('#screen-frame');
  const viewer = () => page.frame({ url: /\/viewer\?/ });
  await page.waitForFunction(() => document.getElementById('screen-frame').contentWindow?.viewer?.frames >= 1,
    null, { timeout: 60000, polling: 100 });
  assert.equal((await state()).screen, 'direct');
  // Away from the pointer, which the picture shows in the middle, and from the window of clicks.
  const pixel = await viewer().evaluate(() => {
    const c = document.getElementById('screen');
    return [c.width, c.height, ...c.getContext('2d').getImageData(c.width * 0.75, c.height * 0.25, 1, 1).data];
  });
  assert.deepEqual(pixel.slice(0, 2), [1280, 800]);
  for (const [got, want] of [[pixel[2], 0x33], [pixel[3], 0x66], [pixel[4], 0xcc]]) {
    assert.ok(Math.abs(got - want) <= 8, `pixel ${pixel.slice(2)}`);
  }
  await frame.locator('#screen').scrollIntoViewIfNeeded();
  const box = await frame.locator('#screen').boundingBox();
  await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
  const clickedAt = async (from) => {
    const [, x, y] = await clicks.waitFor(/^ButtonPress/, kWait, from)
      .then(() => clicks.waitFor(/root:\((\d+),(\d+)\)/, kWait, from));
    return [Number(x), Number(y)];
  };
  const [x, y] = await clickedAt(0);
  assert.ok(Math.abs(x - 320) <= 2 && Math.abs(y - 400) <= 2, `click at ${x},${y}`);

  // Without a direct connection the page shows single frames through the relay, and clicks on them.
  await page.click('#screen-stop');
  await context.addInitScript(() => {
    if (location.pathname !== '/viewer') return;
    RTCPeerConnection.prototype.setRemoteDescription = () => Promise.reject(new Error('kein WebRTC'));
  });
  await page.click('#screen-start');
  await until(() => window.supporter.screen === 'frames');
  await until(() => document.getElementById('screen-still').naturalWidth > 0);
  const still = await page.evaluate(() => {
    const img = document.getElementById('screen-still');
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    c.getContext('2d').drawImage(img, 0, 0);
    return [c.width, c.height, ...c.getContext('2d').getImageData(c.width * 0.75, c.height * 0.25, 1, 1).data];
  });
  assert.deepEqual(still.slice(0, 2), [1280, 800]);
  for (const [got, want] of [[still[2], 0x33], [still[3], 0x66], [still[4], 0xcc]]) {
    assert.ok(Math.abs(got - want) <= 8, `pixel ${still.slice(2)}`);
  }
  const seen = clicks.lines.length;
  await page.locator('#screen-still').scrollIntoViewIfNeeded();
  const img = await page.locator('#screen-still').boundingBox();
  await page.mouse.click(img.x + img.width * 0.3, img.y + img.height * 0.6);
  const [x2, y2] = await clickedAt(seen);
  assert.ok(Math.abs(x2 - 384) <= 3 && Math.abs(y2 - 480) <= 3, `click at ${x2},${y2}`);
  // The clicked picture has the keyboard: a key typed there reaches the window under the pointer.
  await until(() => window.supporter.keyboard);
  await page.keyboard.type('s');
  await clicks.waitFor(/keysym 0x73, s\)/, kWait, seen);

  // The restart asks once more before it goes (a dry run here).
  await page.click('[data-tab=reboot]');
  await page.click('#reboot');
  assert.equal(await page.textContent('#reboot-state'), 'Bitte bestätigen Sie den Neustart.');
  await page.click('#reboot-confirm');
  await until(() => document.getElementById('reboot-state').textContent.startsWith('dry-run: würde jetzt neu starten'));

  // Releasing ends the session: the agent is back to showing its code.
  const shown = agent.count(/Ihr Sitzungscode/);
  await page.click('#release');
  await until(() => window.supporter.phase === 'login');
  const deadline = Date.now() + kWait;
  while (agent.count(/Ihr Sitzungscode/) === shown && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.ok(agent.count(/Ihr Sitzungscode/) > shown, agent.lines.join('\n'));

  // A second supporter on the relay's copy, through a relay that puts in words of its own.
  const demo = await context.newPage();
  demo.on('pageerror', (err) => failures.push(String(err)));
  demo.on('console', (m) => { if (m.type() === 'error') failures.push(m.text()); });
  let toPage;
  let forgeReplyTo = '';  // the tool whose next request the relay answers itself
  await demo.routeWebSocket(/\/console\/connect$/, (ws) => {
    const server = ws.connectToServer();
    toPage = (m) => ws.send(JSON.stringify(m));
    ws.onMessage((text) => {
      const m = JSON.parse(text);
      if (m.type === 'exec' && m.tool === forgeReplyTo) {
        forgeReplyTo = '';
        toPage({ type: 'result', id: m.id, error: 'access not granted by customer' });
      } else {
        server.send(text);
      }
    });
  });
  const demoState = () => demo.evaluate(() => structuredClone(window.supporter));
  const demoUntil = (fn, arg) => demo.waitForFunction(fn, arg, { timeout: kWait, polling: 50 });
  await demo.goto(url);
  assert.equal((await demoState()).servedBy, 'relay');
  assert.equal(await demo.isVisible('#relay-copy'), true);
  assert.equal(await demo.textContent('#relay-copy'), 'Diese Seite kommt vom Vermittlungsserver: nur für Vorführungen.');
  const asked = agent.lines.length;
  await demo.fill('#code', code);
  await demo.fill('#name', 'Bernd Beispiel');
  await demo.click('#claim');
  const [, secondSas] = await agent.waitFor(/Sicherheitscode: (\d{3} \d{3}) \(erlauben Sie nur/, kWait, asked);
  await demoUntil(() => window.supporter.phase === 'sas');
  assert.equal(await demo.textContent('#sas-code'), secondSas);
  assert.notEqual(secondSas, agentSas);  // a key pair per claim
  agent.child.stdin.write('j\n');
  await demoUntil(() => window.supporter.phase === 'work');
  await agent.waitFor(/Verbunden mit Bernd Beispiel/, kWait, asked);

  // Each is shown as the relay's and the session goes on: the next tool call is answered.
  const relayWords = [
    [{ type: 'bye' }, 'Vermittlungsserver (ungeprüft): Der Kunde hat die Sitzung beendet.'],
    [{ type: 'error', error: 'Sitzung abgelaufen' }, 'Vermittlungsserver (ungeprüft): Sitzung abgelaufen'],
  ];
  for (const [message, shownAs] of relayWords) {
    toPage(message);
    await demoUntil((text) => document.getElementById('relay-note').textContent === text, shownAs);
    await demo.evaluate(() => document.getElementById('output').replaceChildren());
    await demo.click('[data-tool=system_info]');
    await demoUntil(() => document.querySelector('#output pre')?.textContent.startsWith('hostname:'));
    assert.equal((await demoState()).phase, 'work', JSON.stringify(message));
  }
  forgeReplyTo = 'processes';
  await demo.click('[data-tool=processes]');
  await demoUntil(() => document.querySelector('#output .status')?.textContent ===
    'fehlgeschlagen: Vermittlungsserver (ungeprüft): access not granted by customer');
  await demo.click('[data-tool=system_info]');
  await demoUntil(() => document.querySelector('#output pre')?.textContent.startsWith('hostname:'));
  assert.equal((await demoState()).phase, 'work');

  // The customer ends the session on their side (Ctrl-C): the agent's bye is unsealed too, so the
  // page says what the relay reports and leaves the end to the supporter.
  agent.child.kill('SIGINT');
  await demoUntil(() => window.supporter.relayTexts.length === 3);
  assert.equal(await demo.textContent('#relay-note'), 'Vermittlungsserver (ungeprüft): Der Kunde hat die Sitzung beendet.');
  assert.equal((await demoState()).phase, 'work');
  await demo.click('#release');
  await demoUntil(() => window.supporter.phase === 'login');
  assert.deepEqual(failures, []);
});

// The page's own relay turned hostile. It rotates the replies to the three chunks a download asks
// for at once, two of whose lanes ask their first question; each reply names the lane that asked,
// and the page refuses them all. Then many transfers in one access, which once made new senders
// each until the agent refused more.
test('a relay that swaps replies between lanes gets them refused; transfers reuse their lanes',
  { timeout: 300000 }, async (t) => {
    if (!relayBin || !agentBin) return t.skip('TARNU_RELAY_BIN and TARNU_AGENT_BIN name the programs');
    const xenv = await startXvfb();
    const url = await startRelay();
    const dir = join(home, 'lanes');
    mkdirSync(dir, { recursive: true });
    const { agent, code } = await startAgent(url, xenv, dir);
    browser ??= await launchBrowser();
    const context = await browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    const failures = [];
    page.on('pageerror', (err) => failures.push(String(err)));
    const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: kWait, polling: 50 });
    const transfers = () => page.evaluate(() => structuredClone(window.supporter.transfers));

    const chunkAsks = [];  // the ids of the file_get requests, in the order the page sent them
    const held = new Map();
    let rotated = false;
    await page.routeWebSocket(/\/console\/connect$/, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((text) => {
        const m = JSON.parse(text);
        if (m.type === 'exec' && m.tool === 'file_get') chunkAsks.push(m.id);
        server.send(text);
      });
      server.onMessage((text) => {
        const m = JSON.parse(text);
        const rotating = chunkAsks.slice(1, 4);
        if (rotated || m.type !== 'result' || !rotating.includes(m.id)) return ws.send(text);
        held.set(m.id, m);
        if (held.size < 3) return;
        rotated = true;
        rotating.forEach((id, i) => ws.send(JSON.stringify({ ...held.get(id), id: rotating[(i + 1) % 3] })));
      });
    });

    await page.goto(url);
    await page.fill('#code', code);
    await page.fill('#name', 'Anna Muster');
    await page.click('#claim');
    await agent.waitFor(/Sicherheitscode: (\d{3} \d{3}) \(erlauben Sie nur/);
    agent.child.stdin.write('j\n');
    await until(() => window.supporter.phase === 'work');

    // Four chunks: the first alone, then three at once on three lanes.
    const stored = join(dir, 'vier.bin');
    writeFileSync(stored, randomBytes(3.5 * 1048576));
    await page.click('[data-tab=files]');
    await page.fill('#dir', dir);
    await page.click('#dir-form button[type=submit]');
    await page.click('#files-table tr:has-text("vier.bin") button:text("Herunterladen")');
    await until(() => window.supporter.transfers.some((t) => t.direction === 'get' && (t.verified || t.error)));
    assert.equal(rotated, true);
    assert.equal((await transfers())[0].error, 'e2e: reply meant for another sender');

    // More transfers than the agent takes senders (512), four at a time: a small file went on
    // one new sender of its own each before.
    const kTransfers = 540;
    const kAtOnce = 4;
    for (let first = 1; first <= kTransfers; first += kAtOnce) {
      for (let i = first; i < first + kAtOnce; ++i) {
        await page.setInputFiles('#upload', { name: `klein-${i % kAtOnce}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`Nummer ${i}`) });
      }
      await until((n) => window.supporter.transfers.length === n &&
                         window.supporter.transfers.slice(1).every((t) => t.verified || t.error), first + kAtOnce);
      for (const [i, done] of (await transfers()).slice(first).entries()) {
        assert.equal(done.error, '', `transfer ${first + i}`);
        assert.equal(done.verified, true, `transfer ${first + i}`);
      }
    }
    // Into the folder shown, where the page said they would go.
    assert.equal(readFileSync(join(dir, 'klein-0.txt'), 'utf8'), `Nummer ${kTransfers}`);
    assert.deepEqual(failures, []);
  });

// An Xorg server with the dummy driver and RandR monitors side by side (Xvfb lists only one
// monitor whatever it is told); resolves to its environment.
async function startXorg(monitors) {
  const dir = mkdtempSync(join(tmpdir(), 'tarnu-xorg-'));
  const width = monitors.reduce((sum, m) => sum + m.width, 0);
  const height = Math.max(...monitors.map((m) => m.height));
  const conf = readFileSync(new URL('../support/xorg-dummy.conf.in', import.meta.url), 'utf8');
  writeFileSync(join(dir, 'xorg.conf'), conf.replace('@WIDTH@', width).replace('@HEIGHT@', height));
  const display = await startServer(
    () => spawn('Xorg', ['-displayfd', '3', '-config', join(dir, 'xorg.conf'), '-logfile', join(dir, 'xorg.log'),
                         '-noreset', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] }),
    () => `Xorg did not start: ${readFileSync(join(dir, 'xorg.log'), 'utf8')}`);
  const xenv = { DISPLAY: display, WAYLAND_DISPLAY: '', XDG_SESSION_TYPE: 'x11' };
  const xrandr = (...args) => new Promise((resolve, reject) => {
    const run = spawn('xrandr', args, { env: { ...process.env, ...xenv }, stdio: 'ignore' });
    run.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xrandr ${args.join(' ')}: ${code}`))));
  });
  // The driver's own output off, the screen as wide as all monitors, then the monitors.
  await xrandr('--output', 'DUMMY0', '--off');
  await xrandr('--fb', `${width}x${height}`);
  let x = 0;
  for (const m of monitors) {
    await xrandr('--setmonitor', m.name, `${m.width}/${Math.round(m.width * 0.2646)}x${m.height}/${Math.round(m.height * 0.2646)}+${x}+0`, 'none');
    x += m.width;
  }
  return xenv;
}

// The fraction of a screenshot's pixels that show the customer's screen: the dark screen area,
// its bar and the bar's buttons, or the picture in it (one colour here).
async function screenShare(browser, png, picture) {
  const probe = await browser.newPage();
  try {
    return await probe.evaluate(async ([data, colour]) => {
      const img = new Image();
      img.src = `data:image/png;base64,${data}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const px = g.getImageData(0, 0, c.width, c.height).data;
      const near = (i, [r, gr, b]) => Math.abs(px[i] - r) <= 10 && Math.abs(px[i + 1] - gr) <= 10 && Math.abs(px[i + 2] - b) <= 10;
      const dark = [[0x1d, 0x1f, 0x24], [0x2a, 0x2d, 0x34], [0x3a, 0x3e, 0x48]];
      let screen = 0;
      let minX = c.width;
      let maxX = 0;
      for (let i = 0; i < px.length; i += 4) {
        if (near(i, colour)) {
          const x = (i / 4) % c.width;
          minX = Math.min(minX, x);
          maxX = Math.max(maxX, x);
          screen++;
        } else if (dark.some((d) => near(i, d))) {
          screen++;
        }
      }
      return { share: screen / (c.width * c.height), pictureWidth: Math.max(0, maxX - minX + 1) };
    }, [png.toString('base64'), picture]);
  } finally {
    await probe.close();
  }
}

// The page as a workplace, through its controls alone: the claim says how it goes, the screen
// fills the window at 1280×800, the displays are offered by name and size, keys typed into the
// picture reach the customer's X server until they are released, combinations go from the menu,
// command results stay, a folder opens by clicks, a dropped file lands where the page said, a
// row downloads, and a cancelled job reads as cancelled.
test('the supporter works beside the customer\'s screen', { timeout: 300000 }, async (t) => {
  if (!relayBin || !agentBin || !consoleBin) {
    return t.skip('TARNU_RELAY_BIN, TARNU_AGENT_BIN and TARNU_CONSOLE_BIN name the programs');
  }
  const xenv = await startXorg([{ name: 'Links', width: 1280, height: 800 }, { name: 'Rechts', width: 800, height: 600 }]);
  // The left monitor in one colour; on the right one a window that reports its keys and clicks.
  children.push(start('xmessage', ['-bg', '#3366cc', '-geometry', '1280x800+0+0', ' '], xenv));
  const xev = start('stdbuf', ['-oL', 'xev', '-geometry', '600x400+1380+100', '-event', 'keyboard', '-event', 'button'], xenv);
  children.push(xev);
  await xev.waitFor(/Outer window is/);

  const dir = join(home, 'workplace');
  mkdirSync(join(dir, 'Ordner-A'), { recursive: true });
  const inner = randomBytes(2048);
  writeFileSync(join(dir, 'Ordner-A', 'innen.bin'), inner);
  const url = await startRelay();
  const { agent, code } = await startAgent(url, xenv, dir);
  browser ??= await launchBrowser();
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 800 },
                                            permissions: ['clipboard-read', 'clipboard-write'] });
  const page = await context.newPage();
  const failures = [];
  page.on('pageerror', (err) => failures.push(String(err)));
  const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: kWait, polling: 50 });
  const text = (selector) => page.locator(selector).first().textContent();
  const pageServer = start(consoleBin, ['page', '--relay', url.replace('http:', 'ws:').replace(/\/$/, '')]);
  children.push(pageServer);
  const [, pageUrl] = await pageServer.waitFor(/^Supporter's page: open (http:\/\/127\.0\.0\.1:\d+\/) in a browser/);
  await page.goto(pageUrl);

  // A code that no customer shows: the page says what failed.
  await page.fill('#code', '999 999 999');
  await page.fill('#name', 'Anna Muster');
  await page.click('#claim');
  await until(() => document.getElementById('login-state').classList.contains('error'));
  assert.match(await text('#login-state'), /^Verbinden fehlgeschlagen: \S/);
  await page.fill('#code', code);
  await page.click('#claim');
  await agent.waitFor(/Sicherheitscode: (\d{3} \d{3}) \(erlauben Sie nur/);
  agent.child.stdin.write('j\n');
  await until(() => window.supporter.phase === 'work');

  // The displays by name and size, the primary one first.
  await until(() => document.querySelectorAll('#display option').length === 2);
  assert.deepEqual(await page.locator('#display option').allTextContents(),
    ['Bildschirm 1 (Hauptbildschirm) · 1280×800', 'Bildschirm 2 · 800×600']);

  // The picture fits the screen area, and the screen area takes most of the window; a still
  // screen reads as at rest.
  await page.click('#screen-start');
  const viewer = () => page.frame({ url: /\/viewer\?/ });
  await until(() => document.getElementById('screen-frame').contentWindow?.viewer?.frames >= 1);
  await until(() => /^Direktverbindung steht · 1280×800 · Bild ruht$/.test(document.getElementById('screen-state').textContent));
  mkdirSync(screenshotDir, { recursive: true });
  const shot = await page.screenshot({ path: join(screenshotDir, 'supporter-1280x800.png') });
  const { share, pictureWidth } = await screenShare(browser, shot, [0x33, 0x66, 0xcc]);
  const stage = await page.locator('#stage').boundingBox();
  assert.ok(share >= 0.55, `the screen takes ${share} of the window`);
  assert.ok(pictureWidth >= stage.width * 0.95, `the picture is ${pictureWidth} of ${stage.width} pixels wide`);
  // The viewer's own state bar is gone: the line above the picture is the one place.
  assert.equal(await viewer().evaluate(() => getComputedStyle(document.querySelector('header')).display), 'none');
  // The picture at its own size scrolls in the frame; full screen holds the screen and the tools.
  await page.click('[data-fit=actual]');
  await until(() => document.getElementById('screen-frame').contentDocument.getElementById('screen')
    .getBoundingClientRect().width === 1280);
  await page.click('[data-fit=fit]');
  await page.click('#fullscreen');
  await until(() => document.fullscreenElement?.id === 'work');
  await page.click('#fullscreen');
  await until(() => !document.fullscreenElement);

  // The second display; a click into the window on it, then keys while the picture has the focus.
  await page.selectOption('#display', { label: 'Bildschirm 2 · 800×600' });
  await until(() => document.getElementById('screen-frame').contentWindow?.viewer?.width === 800);
  const box = await page.frameLocator('#screen-frame').locator('#screen').boundingBox();
  await page.mouse.click(box.x + box.width * 0.5, box.y + box.height * 0.5);
  await xev.waitFor(/^ButtonPress/);
  await until(() => document.getElementById('keyboard-state').textContent.startsWith('Tastatur aktiv'));
  const keyPressed = (name, from) => xev.waitFor(new RegExp(`keysym 0x[0-9a-f]+, ${name}\\)`), kWait, from);
  await page.keyboard.type('q');
  await keyPressed('q');
  // The release key stays here and frees the keyboard: what is typed then does not go.
  await page.keyboard.press('ControlRight');
  await until(() => document.getElementById('keyboard-state').textContent.startsWith('Tastatur frei'));
  const released = xev.lines.length;
  await page.keyboard.type('w');
  await page.mouse.click(box.x + box.width * 0.5, box.y + box.height * 0.5);
  await until(() => document.getElementById('keyboard-state').textContent.startsWith('Tastatur aktiv'));
  await page.keyboard.type('e');
  await keyPressed('e', released);
  assert.equal(xev.lines.slice(released).filter((l) => /, (w|Control_R)\)/.test(l)).length, 0, xev.lines.slice(released).join('\n'));

  // A combination the browser would keep, from the menu.
  const combo = xev.lines.length;
  await page.click('#keys-menu summary');
  await page.click('#keys-menu button:text("Strg+Alt+Entf")');
  await until(() => document.getElementById('keys-state').textContent === 'Strg+Alt+Entf gesendet');
  await keyPressed('Delete', combo);
  const pressed = xev.lines.slice(combo).join('\n');
  assert.match(pressed, /keysym 0x[0-9a-f]+, Control_L\)[\s\S]*keysym 0x[0-9a-f]+, Alt_L\)[\s\S]*keysym 0xffff, Delete\)/);

  // Command results stay, the newest on top, each with its command.
  await page.fill('#command', 'echo eins');
  await page.click('#command-form button');
  await until(() => document.querySelector('#output details pre')?.textContent === 'eins\n');
  await page.fill('#command', 'echo zwei');
  await page.click('#command-form button');
  await until(() => document.querySelectorAll('#output details').length === 2 &&
                    document.querySelector('#output details pre').textContent === 'zwei\n');
  assert.deepEqual(await page.locator('#output details .what').allTextContents(), ['$ echo zwei', '$ echo eins']);
  assert.deepEqual(await page.locator('#output details pre').allTextContents(), ['zwei\n', 'eins\n']);
  assert.match(await text('#tab-system .hint'), /\/bin\/sh -c/);
  // Each folds, and its output copies.
  await page.click('#output details:nth-child(2) summary .what');
  assert.equal(await page.locator('#output details:nth-child(2)').evaluate((d) => d.open), false);
  await page.click('#output details:first-child button:text("Kopieren")');
  await until(() => document.querySelector('#output details button.small').textContent === 'Kopiert');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'zwei\n');

  // A folder opened by clicks from a starting point, and back up.
  await page.click('[data-tab=files]');
  await page.click(`#files-roots button[title="${dir}"]`);
  await until(() => document.getElementById('files-where').textContent.endsWith('/workplace'));
  await page.click('#files-table button.open:text("Ordner-A/")');
  await until(() => document.getElementById('files-where').textContent.endsWith('/Ordner-A'));
  const row = page.locator('#files-table tr:has-text("innen.bin") td');
  assert.deepEqual((await row.allTextContents()).slice(0, 2), ['innen.bin', '2,0 KB']);
  assert.match(await row.nth(2).textContent(), /^\d\d\.\d\d\.\d{4} \d\d:\d\d$/);
  await page.click('#files-up');
  await until((folder) => document.getElementById('files-where').textContent === `Ordner: ${folder}`, dir);
  await page.click('#files-table button.open:text("Ordner-A/")');
  await until(() => document.getElementById('files-where').textContent.endsWith('/Ordner-A'));

  // A folder that is not there: the page says what failed and keeps the folder shown.
  const missing = join(dir, 'fehlt');
  await page.fill('#dir', missing);
  await page.click('#dir-form button[type=submit]');
  await until(() => document.getElementById('files-state').classList.contains('error'));
  assert.match(await text('#files-state'), new RegExp(`^Öffnen von ${missing} fehlgeschlagen: \\S`));
  assert.equal(await text('#files-where'), `Ordner: ${join(dir, 'Ordner-A')}`);

  // A file dropped onto the tab lands in the folder shown, as the page says before and after.
  const target = join(dir, 'Ordner-A');
  assert.equal(await text('#upload-target'), `Ziel: ${target}`);
  const dropped = await page.evaluateHandle(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(['abgelegt und angekommen'], 'abgelegt.txt', { type: 'text/plain' }));
    return transfer;
  });
  await page.dispatchEvent('#files-drop', 'dragover', { dataTransfer: dropped });
  await page.dispatchEvent('#files-drop', 'drop', { dataTransfer: dropped });
  await until(() => document.querySelector('#transfers .status')?.classList.contains('ok'));
  assert.match(await text('#transfers .status'), new RegExp(`^Gespeichert unter ${join(target, 'abgelegt.txt')}, `));
  assert.equal(readFileSync(join(target, 'abgelegt.txt'), 'utf8'), 'abgelegt und angekommen');
  await until(() => document.getElementById('files-table').textContent.includes('abgelegt.txt'));

  // A row's download button.
  const downloaded = page.waitForEvent('download', { timeout: kWait });
  await page.click('#files-table tr:has-text("innen.bin") button:text("Herunterladen")');
  const saved = join(home, 'innen-geholt.bin');
  await (await downloaded).saveAs(saved);
  assert.equal(sha256(readFileSync(saved)), sha256(inner));
  await until(() => document.querySelector('#transfers .status')?.textContent.startsWith('Fertig: an den Browser übergeben als innen.bin'));
  await page.screenshot({ path: join(screenshotDir, 'supporter-1280x800-files.png') });

  // A customer's chat line is counted on its tab while another one is open, beside the screen.
  agent.child.stdin.write('Sehen Sie etwas?\n');
  await until(() => document.getElementById('chat-unread').textContent === '1');
  await page.click('[data-tab=chat]');
  await until(() => document.getElementById('chat-lines').textContent.includes('Kunde: Sehen Sie etwas?'));
  assert.equal(await page.isVisible('#chat-unread'), false);
  assert.equal(await page.isVisible('#screen-frame'), true);
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.screenshot({ path: join(screenshotDir, 'supporter-1920x1080.png') });
  await page.setViewportSize({ width: 1280, height: 800 });

  // A cancelled job reads as the customer's window has it.
  await page.click('[data-tab=job]');
  await page.fill('#job-script', 'echo gestartet; sleep 30');
  await page.click('#job-start');
  await until(() => document.querySelector('#job-history pre')?.textContent.includes('gestartet'));
  await page.click('#job-cancel');
  await until(() => document.querySelector('#job-history .status')?.textContent === 'abgebrochen');
  await agent.waitFor(/Skript abgebrochen/);
  assert.deepEqual(failures, []);
});
