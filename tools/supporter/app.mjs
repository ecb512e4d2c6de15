// The supporter's page: claims a session through the relay, shows the safety code before the
// customer answers, and then drives the agent's tools over the sealed channel. Served by
// tarnu-console from the supporter's machine, it names the relay's WebSocket in a meta element;
// the relay's own copy speaks to where it came from and says that it trusts the relay.
import * as e2e from './crypto.mjs';
import { Channel, Lanes, Relay, claim, fromRelay } from './relay.mjs';

const $ = (id) => document.getElementById(id);
const kChunk = 1048576;  // the agent's limit for one file chunk
const kLanes = 4;        // chunks in flight
const kChatPoll = 2000;
const kJobPoll = 1000;
const kDirectWait = 15000;  // before the screen falls back to single frames through the relay

// What the page has done, for the people and the tests looking at it.
const state = window.supporter = {
  phase: 'login', sas: '', error: '', transfers: [], job: null, screen: '', chat: [], relayTexts: [],
};

const endpoint = document.querySelector('meta[name="tarnu-relay"]')?.content;
state.servedBy = endpoint ? 'console' : 'relay';
$('relay-copy').hidden = Boolean(endpoint);
const relayUrl = () => endpoint ?? `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/console/connect`;

let relay = null;
let session = null;
let channels = null;  // the tasks that run at once, each on a channel of its own
let lanes = null;     // the channels transfers borrow
let timers = [];

function call(tool, args = {}, channel = 'ui') {
  if (!channels) return Promise.reject(new Error('Keine Sitzung.'));
  return channels[channel].call(tool, args);
}

// What the relay says on its own (unsealed, so anyone on the way could have written it): shown as
// its word, and it ends nothing; only the end of the connection or the supporter does.
const kNotices = { bye: 'Der Kunde hat die Sitzung beendet.', rebooting: 'Der Computer des Kunden startet neu …' };
function relayNotice(m) {
  const said = m.type === 'error' ? m.error : kNotices[m.type];
  if (typeof said !== 'string' || !said) return;
  const text = fromRelay(said);
  state.relayTexts.push(text);
  $('relay-note').textContent = text;
  $('relay-note').hidden = false;
  if (m.type === 'rebooting') $('reboot-state').textContent = text;
}

function every(ms, fn) {
  const id = setInterval(fn, ms);
  timers.push(id);
  return id;
}

function show(phase) {
  state.phase = phase;
  $('login').hidden = phase !== 'login';
  $('sas').hidden = phase !== 'sas';
  $('work').hidden = phase !== 'work';
  $('release').hidden = phase !== 'work';
}

function fail(where, err) {
  where.textContent = err.message || String(err);
  where.classList.add('error');
}

// --- Claim ---

$('claim-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  $('login-error').textContent = '';
  $('relay-note').hidden = true;
  $('claim').disabled = true;
  const code = $('code').value.replace(/\s+/g, '');
  const name = $('name').value.trim();
  try {
    relay = await Relay.connect(relayUrl());
    relay.onclose = () => { if (state.phase === 'work') end('Die Verbindung zum Vermittlungsserver ist beendet.'); };
    relay.onnotice = relayNotice;
    const result = await claim(relay, code, name, (sas) => {
      state.sas = sas;
      $('sas-code').textContent = sas;
      $('sas-state').textContent = 'Warte auf die Antwort des Kunden …';
      show('sas');
    });
    if (!result.allowed) throw new Error('Der Kunde hat den Zugriff nicht erlaubt.');
    session = result.session;
    channels = Object.fromEntries(['ui', 'small', 'chat', 'job', 'screen'].map((name) => [name, new Channel(relay, session)]));
    lanes = new Lanes(relay, session);
    $('who').textContent = `${name} · Sitzung ${code} · Code ${result.sas}`;
    show('work');
    startChat();
  } catch (err) {
    relay?.close();
    relay = null;
    state.error = err.message;
    show('login');
    $('login-error').textContent = err.message;
  } finally {
    $('claim').disabled = false;
  }
});

// Releasing ends everything: polls, transfers, the job view and the screen.
function end(message = '') {
  for (const id of timers) clearInterval(id);
  timers = [];
  stopScreen();
  relay?.send({ type: 'release' });
  relay?.close();
  relay = null;
  session = null;
  channels = null;
  lanes = null;
  state.job = null;
  $('who').textContent = '';
  show('login');
  $('login-error').textContent = message;
}
$('release').addEventListener('click', () => end());

// --- System and command line ---

async function runInto(tool, args) {
  $('output').classList.remove('error');
  $('output').textContent = '…';
  try {
    const { output, error } = await call(tool, args);
    $('output').textContent = output + (error ? `\n[${error}]` : '');
    if (error) $('output').classList.add('error');
  } catch (err) {
    fail($('output'), err);
  }
}
for (const button of $('diagnostics').querySelectorAll('button')) {
  button.addEventListener('click', () => runInto(button.dataset.tool, {}));
}
$('command-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  runInto('run_command', { command: $('command').value });
});

// --- Chat and clipboard ---

function addChat(who, text) {
  state.chat.push({ who, text });
  const p = document.createElement('p');
  const b = document.createElement('b');
  b.textContent = `${who}: `;
  p.append(b, text);
  $('chat-lines').append(p);
  $('chat-lines').scrollTop = $('chat-lines').scrollHeight;
}
function startChat() {
  every(kChatPoll, async () => {
    try {
      const { output } = await call('chat_poll', {}, 'chat');
      // The customer's lines carry the name the customer sees them under ("Sie").
      for (const m of JSON.parse(output) ?? []) addChat(m.from === 'customer' ? 'Kunde' : m.name, m.text);
    } catch { /* the next poll tries again */ }
  });
}
$('chat-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const text = $('chat-text').value;
  if (!text) return;
  $('chat-text').value = '';
  try {
    await call('chat_send', { text }, 'small');
    addChat('Sie', text);
  } catch (err) {
    addChat('Fehler', err.message);
  }
});
$('clip-get').addEventListener('click', async () => {
  try {
    const { output, error } = await call('clip_get', {}, 'small');
    $('clip-text').value = output;
    $('clip-state').textContent = error || 'geholt';
  } catch (err) { fail($('clip-state'), err); }
});
$('clip-set').addEventListener('click', async () => {
  try {
    const { error } = await call('clip_set', { text: $('clip-text').value }, 'small');
    $('clip-state').textContent = error || 'gesetzt';
  } catch (err) { fail($('clip-state'), err); }
});

// --- Files ---

async function listFolder(path) {
  $('files-list').textContent = '…';
  const { output, error } = await call('list_dir', { path }, 'small').catch((err) => ({ output: '', error: err.message }));
  $('files-list').textContent = '';
  if (error) return fail($('files-list'), new Error(error));
  $('files-list').classList.remove('error');
  $('dir').value = path;
  for (const line of output.split('\n').filter(Boolean)) {
    const row = document.createElement('div');
    row.textContent = line;
    const match = /^([df]) +\d+ \S+ \S+ (.*)$/.exec(line);
    if (match) {
      row.title = match[1] === 'd' ? 'Ordner öffnen' : 'Herunterladen';
      row.addEventListener('click', () => (match[1] === 'd' ? listFolder(match[2]) : download(match[2])));
    }
    $('files-list').append(row);
  }
}
$('dir-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  listFolder($('dir').value.trim());
});

const hexOf = (bytes) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
const sizeText = (n) => (n >= 1048576 ? `${(n / 1048576).toFixed(1)} MiB` : n >= 1024 ? `${(n / 1024).toFixed(0)} KiB` : `${n} B`);

// One transfer's progress on the page and in the state.
function startTransfer(direction, name, total) {
  const t = { direction, name, total, done: 0, events: 0, started: performance.now(), sha256: '', verified: false, error: '' };
  state.transfers.push(t);
  $('transfer').hidden = false;
  $('transfer-name').textContent = `${direction === 'get' ? 'Herunterladen' : 'Hochladen'}: ${name}`;
  $('transfer-state').classList.remove('error');
  progress(t, 0);
  return t;
}
function progress(t, done) {
  t.done = done;
  t.events++;
  const seconds = (performance.now() - t.started) / 1000;
  const rate = seconds > 0 ? done / seconds : 0;
  $('transfer-bar').value = t.total ? done / t.total : 1;
  $('transfer-state').textContent = `${sizeText(done)} von ${sizeText(t.total)} · ${sizeText(rate)}/s`;
}
function finish(t, theirs, bytes) {
  t.sha256 = theirs.sha256;
  t.verified = theirs.sha256 === t.local && theirs.size === bytes;
  if (!t.verified) throw new Error('Prüfsumme stimmt nicht überein');
  $('transfer-state').textContent += ` · fertig, SHA-256 geprüft (${t.sha256.slice(0, 16)}…)`;
}

// Transfers run on channels of their own, several chunks at a time.
async function download(path) {
  let t;
  const pool = lanes;
  let lane = [];
  try {
    lane = pool.take(kLanes);
    const first = JSON.parse(await checked(lane[0], 'file_get', { path, offset: '0' }));
    t = startTransfer('get', first.name, first.size);
    const parts = [e2e.fromBase64(first.data)];
    progress(t, parts[0].length);
    // Chunks after the first go several at a time, stored by their place.
    const offsets = [];
    for (let o = kChunk; o < first.size; o += kChunk) offsets.push(o);
    let next = 0;
    let done = parts[0].length;
    const run = async (channel) => {
      while (next < offsets.length) {
        const i = next++;
        const chunk = JSON.parse(await checked(channel, 'file_get', { path, offset: String(offsets[i]) }));
        parts[i + 1] = e2e.fromBase64(chunk.data);
        done += parts[i + 1].length;
        progress(t, done);
      }
    };
    await Promise.all(lane.map(run));
    const blob = new Blob(parts, { type: 'application/octet-stream' });
    t.local = hexOf(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer()));
    finish(t, JSON.parse(await checked(lane[0], 'file_hash', { path })), blob.size);
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = first.name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  } catch (err) {
    if (t) t.error = err.message;
    $('transfer').hidden = false;
    fail($('transfer-state'), err);
  } finally {
    pool?.give(lane);
  }
}

async function upload(file) {
  const t = startTransfer('put', file.name, file.size);
  const pool = lanes;
  let lane = [];
  try {
    lane = pool.take(kLanes);
    const data = new Uint8Array(await file.arrayBuffer());
    t.local = hexOf(await crypto.subtle.digest('SHA-256', data));
    const dir = '';
    const put = (channel, offset) => checked(channel, 'file_put', {
      name: file.name, dir, offset: String(offset),
      data: e2e.toBase64(data.subarray(offset, offset + kChunk)),
      ...(offset + kChunk >= data.length ? { final: 'true' } : {}),
    });
    // The first chunk creates the file anew, so it is answered before the others go.
    await put(lane[0], 0);
    let done = Math.min(kChunk, data.length);
    progress(t, done);
    const offsets = [];
    for (let o = kChunk; o < data.length; o += kChunk) offsets.push(o);
    let next = 0;
    const run = async (channel) => {
      while (next < offsets.length) {
        const offset = offsets[next++];
        await put(channel, offset);
        done += Math.min(kChunk, data.length - offset);
        progress(t, done);
      }
    };
    await Promise.all(lane.map(run));
    finish(t, JSON.parse(await checked(lane[0], 'file_hash', { name: file.name, dir })), data.length);
  } catch (err) {
    t.error = err.message;
    fail($('transfer-state'), err);
  } finally {
    pool?.give(lane);
  }
}
$('upload-pick').addEventListener('click', () => $('upload').click());
$('upload').addEventListener('change', () => {
  const file = $('upload').files[0];
  $('upload').value = '';
  if (file) upload(file);
});

// A tool's output on a channel (or its name), its error turned into an exception.
async function checked(channel, tool, args = {}) {
  const { output, error } = await (typeof channel === 'string' ? call(tool, args, channel) : channel.call(tool, args));
  if (error) throw new Error(error);
  return output;
}

// --- Script jobs ---

let jobPoll = null;
function jobView(status) {
  state.job = status;
  $('job-output').textContent += status.output;
  $('job-state').textContent = status.done
    ? `beendet, Exit-Code ${status.exit}${status.error ? ` (${status.error})` : ''}`
    : `läuft seit ${status.runningSeconds} s`;
  $('job-cancel').disabled = status.done;
  $('job-start').disabled = !status.done;
  if (status.done) {
    clearInterval(jobPoll);
    jobPoll = null;
  }
}
$('job-start').addEventListener('click', async () => {
  $('job-output').textContent = '';
  $('job-state').classList.remove('error');
  try {
    const args = { script: $('job-script').value, title: $('job-title').value };
    if ($('job-admin').checked) args.admin = 'true';
    const status = JSON.parse(await checked('job', 'job_start', args));
    jobView(status);
    let busy = false;
    jobPoll = every(kJobPoll, async () => {
      if (busy || !state.job || state.job.done) return;
      busy = true;
      try {
        jobView(JSON.parse(await checked('job', 'job_status', { id: state.job.id, offset: String(state.job.offset) })));
      } catch (err) {
        fail($('job-state'), err);
      } finally {
        busy = false;
      }
    });
  } catch (err) {
    fail($('job-state'), err);
  }
});
$('job-cancel').addEventListener('click', async () => {
  try {
    jobView(JSON.parse(await checked('job', 'job_cancel', { id: state.job.id, offset: String(state.job.offset) })));
  } catch (err) {
    fail($('job-state'), err);
  }
});

// --- Reboot ---

$('reboot').addEventListener('click', () => { $('reboot-confirm').hidden = false; });
$('reboot-confirm').addEventListener('click', async () => {
  $('reboot-confirm').hidden = true;
  try {
    $('reboot-state').textContent = await checked('small', 'reboot');
  } catch (err) {
    fail($('reboot-state'), err);
  }
});

// --- Screen: the direct stream in the viewer's frame, or single frames through the relay ---

let stillTimer = null;
let fallbackTimer = null;
const display = () => $('display').value.trim() || '0';

// The viewer in the frame signals through this page: its offer goes to the agent sealed.
window.addEventListener('message', async (ev) => {
  const frame = $('screen-frame');
  if (ev.source !== frame.contentWindow || ev.origin !== location.origin) return;
  const { viewer, id, body, codecs } = ev.data ?? {};
  let reply;
  try {
    const tool = viewer === 'offer' ? 'stream_start' : 'stream_stop';
    const args = viewer === 'offer' ? { display: display(), fps: '30', maxw: '1600', sdp: body, ...(codecs && { codecs }) } : {};
    const { output, error } = await call(tool, args, 'screen');
    reply = { id, ok: !error, text: error || output };
  } catch (err) {
    reply = { id, ok: false, text: err.message };
  }
  if (!reply.ok) stillFrames(reply.text);
  frame.contentWindow?.postMessage(reply, location.origin);
});

$('screen-start').addEventListener('click', () => {
  stopScreen();
  const frame = $('screen-frame');
  frame.src = `/viewer?via=parent&display=${encodeURIComponent(display())}`;
  frame.hidden = false;
  state.screen = 'direct';
  $('screen-state').textContent = 'Direktverbindung …';
  $('screen-stop').disabled = false;
  // When the direct connection fails or does not come up, single frames through the relay instead.
  const started = performance.now();
  fallbackTimer = setInterval(() => {
    const viewer = frame.contentWindow?.viewer;
    if (viewer?.connected) {
      clearInterval(fallbackTimer);
    } else if (viewer?.error || performance.now() - started > kDirectWait) {
      clearInterval(fallbackTimer);
      stillFrames(viewer?.error || 'keine Direktverbindung');
    }
  }, 250);
});
$('screen-stop').addEventListener('click', () => stopScreen());

function stillFrames(reason) {
  if (state.screen === 'frames' || !session) return;
  clearInterval(fallbackTimer);
  const frame = $('screen-frame');
  frame.hidden = true;
  frame.removeAttribute('src');
  if (state.screen === 'direct') call('stream_stop', {}, 'screen').catch(() => {});
  state.screen = 'frames';
  $('screen-state').textContent = `Einzelbilder über den Server (${reason})`;
  $('screen-still').hidden = false;
  let busy = false;
  stillTimer = setInterval(async () => {
    if (busy) return;
    busy = true;
    try {
      $('screen-still').src = `data:image/jpeg;base64,${await checked('screen', 'screen_frame', { display: display(), maxw: '1600' })}`;
    } catch (err) {
      fail($('screen-state'), err);
    } finally {
      busy = false;
    }
  }, 500);
  timers.push(stillTimer);
}
$('screen-still').addEventListener('click', (ev) => {
  const r = ev.target.getBoundingClientRect();
  const x = ((ev.clientX - r.left) / r.width).toFixed(5);
  const y = ((ev.clientY - r.top) / r.height).toFixed(5);
  call('input', { kind: 'click', x, y, display: display() }, 'screen').catch((err) => fail($('screen-state'), err));
});

function stopScreen() {
  clearInterval(fallbackTimer);
  clearInterval(stillTimer);
  const frame = $('screen-frame');
  const wasDirect = state.screen === 'direct';
  frame.hidden = true;
  frame.removeAttribute('src');
  $('screen-still').hidden = true;
  $('screen-stop').disabled = true;
  $('screen-state').textContent = '';
  if (state.screen && session) call(wasDirect ? 'stream_stop' : 'screen_end', {}, 'screen').catch(() => {});
  state.screen = '';
}

show('login');
