// The supporter's page, served by tarnu-console on this machine, against the real relay and
// terminal agent on an Xvfb screen, in Debian's Chromium: the claim with the safety code shown on
// both sides before the customer answers, system information, a 20 MiB upload and download with
// progress and matching hashes, a job started and cancelled, the screen streamed and clicked into,
// the release; then a second supporter on the relay's own copy, which says that it trusts the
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

// Xvfb picks a free display itself and names it on descriptor 3, once it takes connections.
async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'],
                     { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  children.push({ child: xvfb });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', () => reject(new Error('Xvfb did not start')));
  });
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
  const clicks = start('stdbuf', ['-oL', 'xev', '-geometry', '400x300+100+250', '-event', 'button'], xenv);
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
  await until(() => document.getElementById('output').textContent.startsWith('hostname:'));

  // Chat both ways, and the clipboard there and back.
  await page.fill('#chat-text', 'Hallo, ich sehe es mir an');
  await page.click('#chat-form button');
  await agent.waitFor(/Anna Muster: Hallo, ich sehe es mir an$/);
  agent.child.stdin.write('Danke!\n');
  await until(() => window.supporter.chat.some((m) => m.who === 'Kunde' && m.text === 'Danke!'));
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

  await page.fill('#dir', join(home, 'Downloads', 'Tarnu'));
  await page.click('#dir-form button[type=submit]');
  const downloaded = page.waitForEvent('download', { timeout: kWait });
  await page.click(`#files-list div:has-text("${stored}")`);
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
  await page.fill('#job-script', 'echo gestartet; sleep 30; echo nie');
  await page.click('#job-start');
  await until(() => document.getElementById('job-output').textContent.includes('gestartet'));
  await page.click('#job-cancel');
  await until(() => window.supporter.job && window.supporter.job.done);
  assert.ok(!(await page.textContent('#job-output')).includes('nie'));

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

  // The restart asks once more before it goes (a dry run here).
  await page.click('#reboot');
  assert.equal(await page.textContent('#reboot-state'), '');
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
    await demo.evaluate(() => { document.getElementById('output').textContent = ''; });
    await demo.click('[data-tool=system_info]');
    await demoUntil(() => document.getElementById('output').textContent.startsWith('hostname:'));
    assert.equal((await demoState()).phase, 'work', JSON.stringify(message));
  }
  forgeReplyTo = 'processes';
  await demo.click('[data-tool=processes]');
  await demoUntil(() => document.getElementById('output').textContent ===
    'Vermittlungsserver (ungeprüft): access not granted by customer');
  await demo.click('[data-tool=system_info]');
  await demoUntil(() => document.getElementById('output').textContent.startsWith('hostname:'));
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
    await page.fill('#dir', dir);
    await page.click('#dir-form button[type=submit]');
    await page.click(`#files-list div:has-text("${stored}")`);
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
    assert.equal(readFileSync(join(dir, 'Downloads', 'Tarnu', 'klein-0.txt'), 'utf8'), `Nummer ${kTransfers}`);
    assert.deepEqual(failures, []);
  });
