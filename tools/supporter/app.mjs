// The supporter's page: claims a session through the relay, shows the safety code before the
// customer answers, and then is the supporter's workplace: the customer's screen in the middle,
// the agent's tools in tabs beside it, over the sealed channel. Served by tarnu-console from the
// supporter's machine, it names the relay's WebSocket in a meta element; the relay's own copy
// speaks to where it came from and says that it trusts the relay.
import * as e2e from './crypto.mjs';
import { baseName, humanSize, parentOf, parseListing } from './listing.mjs';
import { Channel, Lanes, Relay, claim, fromRelay } from './relay.mjs';
import { $, el, failed, historyEntry, messageOf, running, said, succeeded, warned } from './ui.mjs';

const kChunk = 1048576;  // the agent's limit for one file chunk
const kLanes = 4;        // chunks in flight
const kChatPoll = 2000;
const kJobPoll = 1000;
const kDirectWait = 15000;  // before the screen falls back to single frames through the relay
const kScreenTick = 500;    // how often the screen's state line is brought up to date
const kReleaseKey = 'ControlRight';  // gives the keyboard back to this computer

// What the page has done, for the people and the tests looking at it.
const state = window.supporter = {
  phase: 'login', sas: '', error: '', transfers: [], job: null, screen: '', chat: [], relayTexts: [],
  displays: [], keyboard: false, folder: null,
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

// A tool's output on a channel (or its name), its error turned into an exception.
async function checked(channel, tool, args = {}) {
  const { output, error } = await (typeof channel === 'string' ? call(tool, args, channel) : channel.call(tool, args));
  if (error) throw new Error(error);
  return output;
}

// What the relay says on its own (unsealed, so anyone on the way could have written it): shown as
// its word, and it ends nothing; only the end of the connection or the supporter does.
const kNotices = { bye: 'Der Kunde hat die Sitzung beendet.', rebooting: 'Der Computer des Kunden startet neu …' };
function relayNotice(m) {
  const text = m.type === 'error' ? m.error : kNotices[m.type];
  if (typeof text !== 'string' || !text) return;
  const shown = fromRelay(text);
  state.relayTexts.push(shown);
  $('relay-note').textContent = shown;
  $('relay-note').hidden = false;
  if (m.type === 'rebooting') said($('reboot-state'), shown);
}

function every(ms, fn) {
  const id = setInterval(fn, ms);
  timers.push(id);
  return id;
}

function show(phase) {
  state.phase = phase;
  $('entry').hidden = phase === 'work';
  $('login').hidden = phase !== 'login';
  $('sas').hidden = phase !== 'sas';
  $('work').hidden = phase !== 'work';
  $('release').hidden = phase !== 'work';
}

// --- Claim ---

$('claim-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  $('relay-note').hidden = true;
  $('claim').disabled = true;
  const code = $('code').value.replace(/\s+/g, '');
  const name = $('name').value.trim();
  try {
    running($('login-state'), 'Verbinde mit dem Vermittlungsserver …');
    relay = await Relay.connect(relayUrl());
    relay.onclose = () => { if (state.phase === 'work') end('Die Verbindung zum Vermittlungsserver ist beendet.', true); };
    relay.onnotice = relayNotice;
    running($('login-state'), `Frage die Sitzung ${code} an …`);
    const result = await claim(relay, code, name, (sas) => {
      state.sas = sas;
      $('sas-code').textContent = sas;
      show('sas');
    });
    if (!result.allowed) throw new Error('Der Kunde hat den Zugriff nicht erlaubt.');
    session = result.session;
    channels = Object.fromEntries(['ui', 'small', 'chat', 'job', 'screen'].map((name) => [name, new Channel(relay, session)]));
    lanes = new Lanes(relay, session);
    $('who').textContent = `${name} · Sitzung ${code} · Code ${result.sas}`;
    said($('login-state'), '');
    show('work');
    startChat();
    loadDisplays();
  } catch (err) {
    relay?.close();
    relay = null;
    state.error = messageOf(err);
    show('login');
    failed($('login-state'), 'Verbinden', err);
  } finally {
    $('claim').disabled = false;
  }
});

// Releasing ends everything: polls, transfers, the job view and the screen.
function end(message = 'Sitzung beendet.', error = false) {
  for (const id of timers) clearInterval(id);
  timers = [];
  stopScreen();
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  relay?.send({ type: 'release' });
  relay?.close();
  relay = null;
  session = null;
  channels = null;
  lanes = null;
  $('who').textContent = '';
  resetWork();
  show('login');
  if (error) warned($('login-state'), message);
  else succeeded($('login-state'), message);
}
$('release').addEventListener('click', () => end());

// The next session starts with empty tools.
function resetWork() {
  for (const id of ['output', 'job-history', 'transfers', 'files-roots']) $(id).replaceChildren();
  $('chat-lines').replaceChildren(el('p', { class: 'empty', text: 'Noch keine Nachrichten.' }));
  for (const id of ['files-state', 'job-state', 'chat-state', 'clip-state', 'reboot-state', 'keys-state']) said($(id), '');
  $('files-table').hidden = true;
  $('files-where').textContent = '';
  $('reboot-confirm').hidden = true;
  $('job-start').disabled = false;
  $('job-cancel').disabled = true;
  job = null;
  state.job = null;
  state.folder = null;
  unread(0);
  showTab('system');
}

// --- Tabs ---

const tabs = [...$('tabs').querySelectorAll('[role=tab]')];
function showTab(name) {
  for (const tab of tabs) {
    const chosen = tab.dataset.tab === name;
    tab.setAttribute('aria-selected', String(chosen));
    $(`tab-${tab.dataset.tab}`).hidden = !chosen;
  }
  if (name === 'chat') unread(0);
  if (name === 'files' && state.folder === null) openFolder('');
}
for (const tab of tabs) tab.addEventListener('click', () => showTab(tab.dataset.tab));
const tabShown = (name) => !$(`tab-${name}`).hidden;

// --- System and command line: every result kept, the newest on top ---

const kToolNames = { system_info: 'Systeminformationen', processes: 'Programme', services: 'Dienste', logs: 'Fehlerprotokolle' };

async function runInto(tool, args, what) {
  const entry = historyEntry($('output'), what);
  try {
    const { output, error } = await call(tool, args);
    entry.output.textContent = output;
    const exit = /\n\[exit code (-?\d+)\]$/.exec(output);
    if (error) entry.failed(`Fehler: ${error}`);
    else if (exit) entry.failed(`beendet, Exit-Code ${exit[1]}`);
    else entry.succeeded('fertig');
  } catch (err) {
    entry.failed(`fehlgeschlagen: ${messageOf(err)}`);
  }
}
for (const button of $('diagnostics').querySelectorAll('button')) {
  button.addEventListener('click', () => runInto(button.dataset.tool, {}, kToolNames[button.dataset.tool]));
}
$('command-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const command = $('command').value;
  if (!command.trim()) return;
  runInto('run_command', { command }, `$ ${command}`);
});

// --- Chat and clipboard ---

let unreadCount = 0;
function unread(count) {
  unreadCount = count;
  $('chat-unread').textContent = String(count);
  $('chat-unread').hidden = count === 0;
}
function addChat(who, text) {
  state.chat.push({ who, text });
  $('chat-lines').querySelector('.empty')?.remove();
  $('chat-lines').append(el('p', {}, el('b', { text: `${who}: ` }), text));
  $('chat-lines').scrollTop = $('chat-lines').scrollHeight;
  if (who === 'Kunde' && !tabShown('chat')) unread(unreadCount + 1);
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
  running($('chat-state'), 'Sende …');
  try {
    await checked('small', 'chat_send', { text });
    addChat('Sie', text);
    succeeded($('chat-state'), 'gesendet');
  } catch (err) {
    $('chat-text').value = text;
    failed($('chat-state'), 'Senden', err);
  }
});
$('clip-get').addEventListener('click', async () => {
  running($('clip-state'), 'Hole die Zwischenablage des Kunden …');
  try {
    $('clip-text').value = await checked('small', 'clip_get');
    succeeded($('clip-state'), 'geholt');
  } catch (err) { failed($('clip-state'), 'Holen', err); }
});
$('clip-set').addEventListener('click', async () => {
  running($('clip-state'), 'Setze die Zwischenablage des Kunden …');
  try {
    await checked('small', 'clip_set', { text: $('clip-text').value });
    succeeded($('clip-state'), 'gesetzt');
  } catch (err) { failed($('clip-state'), 'Setzen', err); }
});

// --- Files: a folder as a table, the starting points, transfers both ways ---

let roots = [];

async function openFolder(path) {
  running($('files-state'), path ? `Öffne ${path} …` : 'Lade die Startpunkte …');
  try {
    const { entries, more } = parseListing(await checked('small', 'list_dir', { path }));
    if (path) {
      state.folder = path;
      showListing(path, entries, more);
    } else {
      state.folder = '';
      showRoots(entries.map((e) => e.path));
    }
    said($('files-state'), path ? `${entries.length} Einträge${more ? `, ${more} weitere nicht gezeigt` : ''}` : '');
  } catch (err) {
    failed($('files-state'), `Öffnen von ${path || 'den Startpunkten'}`, err);
  }
  showUploadTarget();
}

function showRoots(paths) {
  roots = paths;
  $('files-roots').replaceChildren(...paths.map((path, i) => {
    const button = el('button', { class: 'quiet small', type: 'button', title: path,
                                  text: i === 0 && path !== '/' ? `Persönlicher Ordner (${path})` : path });
    button.addEventListener('click', () => openFolder(path));
    return button;
  }));
  $('files-where').textContent = 'Wählen Sie einen Startpunkt.';
  $('files-table').hidden = true;
  $('files-up').disabled = true;
  $('files-refresh').disabled = true;
}

function showListing(path, entries, more) {
  $('dir').value = path;
  $('files-where').textContent = `Ordner: ${path}`;
  $('files-up').disabled = path === '/';
  $('files-refresh').disabled = false;
  entries.sort((a, b) => (b.folder - a.folder) || a.name.localeCompare(b.name, 'de'));
  const rows = entries.map((entry) => {
    const name = entry.folder
      ? el('button', { class: 'open', type: 'button', text: `${entry.name}/`, title: `${entry.path} öffnen` })
      : el('span', { text: entry.name, title: entry.path });
    if (entry.folder) name.addEventListener('click', () => openFolder(entry.path));
    let action = '';
    if (!entry.folder) {
      action = el('button', { class: 'quiet small', type: 'button', text: 'Herunterladen', title: `${entry.path} herunterladen` });
      action.addEventListener('click', () => download(entry.path));
    }
    return el('tr', { class: entry.folder ? 'folder' : 'file' },
      el('td', { class: 'name' }, name),
      el('td', { class: 'size', text: entry.folder ? 'Ordner' : humanSize(entry.size) }),
      el('td', { class: 'date', text: entry.date }),
      el('td', {}, action));
  });
  if (more) rows.push(el('tr', { class: 'more' }, el('td', { colSpan: 4, text: `… und ${more} weitere` })));
  if (!rows.length) rows.push(el('tr', { class: 'more' }, el('td', { colSpan: 4, text: 'Der Ordner ist leer.' })));
  $('files-table').tBodies[0].replaceChildren(...rows);
  $('files-table').hidden = false;
}

// Uploads that end together bring one new listing, not one each.
let refreshing = 0;
function refreshFolder() {
  refreshing ||= setTimeout(() => {
    refreshing = 0;
    if (state.folder) openFolder(state.folder);
  }, 250);
}

$('files-up').addEventListener('click', () => openFolder(parentOf(state.folder)));
$('files-refresh').addEventListener('click', () => openFolder(state.folder));
$('dir-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  openFolder($('dir').value.trim());
});

// Uploads go into the folder shown; before any is open, into the customer's download folder.
const uploadDir = () => state.folder || '';
function showUploadTarget() {
  $('upload-target').textContent = uploadDir()
    ? `Ziel: ${uploadDir()}`
    : 'Ziel: der Download-Ordner des Kunden (Downloads/Tarnu); öffnen Sie einen Ordner, um dorthin hochzuladen.';
}

const hexOf = (bytes) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');

// One transfer's progress on the page (its bar and line, kept beside it) and in the state.
const transferViews = new WeakMap();
function startTransfer(direction, name, total) {
  const t = { direction, name, total, done: 0, events: 0, started: performance.now(), sha256: '', verified: false,
              error: '', target: '' };
  state.transfers.push(t);
  const view = { bar: el('progress', { max: 1, value: 0 }), line: el('p', { class: 'status running' }) };
  transferViews.set(t, view);
  $('transfers').prepend(el('div', { class: 'transfer' },
    el('p', { text: `${direction === 'get' ? 'Herunterladen' : 'Hochladen'}: ${name}` }), view.bar, view.line));
  progress(t, 0);
  return t;
}
function progress(t, done) {
  t.done = done;
  t.events++;
  const seconds = (performance.now() - t.started) / 1000;
  const rate = seconds > 0 ? done / seconds : 0;
  const view = transferViews.get(t);
  view.bar.value = t.total ? done / t.total : 1;
  running(view.line, `${humanSize(done)} von ${humanSize(t.total)} · ${humanSize(rate)}/s`);
}
function finish(t, theirs, bytes, where) {
  t.sha256 = theirs.sha256;
  t.verified = theirs.sha256 === t.local && theirs.size === bytes;
  if (!t.verified) throw new Error('Prüfsumme stimmt nicht überein');
  succeeded(transferViews.get(t).line, `${where}, ${humanSize(bytes)}, SHA-256 geprüft (${t.sha256.slice(0, 16)}…)`);
}
function transferFailed(t, err) {
  t.error = messageOf(err);
  const view = transferViews.get(t);
  view.bar.hidden = true;
  failed(view.line, t.direction === 'get' ? 'Herunterladen' : 'Hochladen', err);
}

// Transfers run on channels of their own, several chunks at a time.
async function download(path) {
  const pool = lanes;
  const t = startTransfer('get', baseName(path), 0);
  let lane = [];
  try {
    lane = pool.take(kLanes);
    const first = JSON.parse(await checked(lane[0], 'file_get', { path, offset: '0' }));
    t.total = first.size;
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
    finish(t, JSON.parse(await checked(lane[0], 'file_hash', { path })), blob.size,
      `Fertig: an den Browser übergeben als ${first.name}`);
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = first.name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  } catch (err) {
    transferFailed(t, err);
  } finally {
    pool?.give(lane);
  }
}

async function upload(file) {
  const t = startTransfer('put', file.name, file.size);
  const pool = lanes;
  const dir = uploadDir();
  let lane = [];
  try {
    lane = pool.take(kLanes);
    const data = new Uint8Array(await file.arrayBuffer());
    t.local = hexOf(await crypto.subtle.digest('SHA-256', data));
    const put = async (channel, offset) => {
      const last = offset + kChunk >= data.length;
      const target = await checked(channel, 'file_put', {
        name: file.name, dir, offset: String(offset),
        data: e2e.toBase64(data.subarray(offset, offset + kChunk)),
        ...(last ? { final: 'true' } : {}),
      });
      if (last) t.target = target;  // the agent answers with the file's full path
    };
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
    finish(t, JSON.parse(await checked(lane[0], 'file_hash', { name: file.name, dir })), data.length,
      `Gespeichert unter ${t.target}`);
    if (dir && dir === state.folder) refreshFolder();
  } catch (err) {
    transferFailed(t, err);
  } finally {
    pool?.give(lane);
  }
}
$('upload-pick').addEventListener('click', () => $('upload').click());
$('upload').addEventListener('change', () => {
  const files = [...$('upload').files];
  $('upload').value = '';
  for (const file of files) upload(file);
});
// Files dropped anywhere on the files tab are uploaded like picked ones.
const drop = $('files-drop');
drop.addEventListener('dragover', (ev) => {
  if (!ev.dataTransfer?.types.includes('Files')) return;
  ev.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', (ev) => { if (!drop.contains(ev.relatedTarget)) drop.classList.remove('over'); });
drop.addEventListener('drop', (ev) => {
  ev.preventDefault();
  drop.classList.remove('over');
  for (const file of ev.dataTransfer?.files ?? []) upload(file);
});

// --- Script jobs: each run kept with its output; a cancelled one reads as such ---

let job = null;  // the running job's entry in the list, its poll, and whether it was cancelled

function jobView(status) {
  state.job = status;
  job.view.output.textContent += status.output;
  if (status.truncated) job.view.output.textContent += '\n[… ein Teil der Ausgabe ging verloren]\n';
  if (!status.done) {
    job.view.running(`läuft seit ${status.runningSeconds} s`);
    return;
  }
  if (job.cancelled) job.view.failed('abgebrochen');
  else if (status.error) job.view.failed(`Fehler: ${status.error}`);
  else if (status.exit !== 0) job.view.failed(`beendet, Exit-Code ${status.exit}`);
  else job.view.succeeded('beendet, Exit-Code 0');
  said($('job-state'), '');
  clearInterval(job.poll);
  job = null;
  $('job-cancel').disabled = true;
  $('job-start').disabled = false;
}

async function followJob(tool) {
  if (!job || job.busy) return;
  job.busy = true;
  const current = job;
  try {
    const status = JSON.parse(await checked('job', tool, { id: state.job.id, offset: String(state.job.offset) }));
    if (job === current) jobView(status);
  } catch (err) {
    failed($('job-state'), tool === 'job_cancel' ? 'Abbrechen' : 'Abfragen des Skripts', err);
  } finally {
    current.busy = false;
  }
}

$('job-start').addEventListener('click', async () => {
  const script = $('job-script').value;
  const title = $('job-title').value;
  $('job-start').disabled = true;
  running($('job-state'), 'Starte das Skript …');
  try {
    const args = { script, title };
    if ($('job-admin').checked) args.admin = 'true';
    const status = JSON.parse(await checked('job', 'job_start', args));
    job = { view: historyEntry($('job-history'), title || script.trim().split('\n')[0]), cancelled: false, busy: false };
    job.poll = every(kJobPoll, () => followJob('job_status'));
    $('job-cancel').disabled = false;
    said($('job-state'), '');
    jobView(status);
  } catch (err) {
    $('job-start').disabled = false;
    failed($('job-state'), 'Starten des Skripts', err);
  }
});
$('job-cancel').addEventListener('click', async () => {
  if (!job) return;
  job.cancelled = true;
  $('job-cancel').disabled = true;
  running($('job-state'), 'Breche das Skript ab …');
  while (job?.busy) await new Promise((r) => setTimeout(r, 50));
  await followJob('job_cancel');
});

// --- Reboot ---

$('reboot').addEventListener('click', () => {
  $('reboot-confirm').hidden = false;
  said($('reboot-state'), 'Bitte bestätigen Sie den Neustart.');
});
$('reboot-confirm').addEventListener('click', async () => {
  $('reboot-confirm').hidden = true;
  running($('reboot-state'), 'Starte den Computer des Kunden neu …');
  try {
    succeeded($('reboot-state'), await checked('small', 'reboot'));
  } catch (err) {
    failed($('reboot-state'), 'Neustart', err);
  }
});

// --- Screen: the direct stream in the viewer's frame, or single frames through the relay ---

let stillTimer = null;
let fallbackTimer = null;
let screenTicker = null;
let fit = 'fit';  // 'fit': the picture fits the screen area; 'actual': its own size, scrolled
const display = () => $('display').value || '0';
const frame = $('screen-frame');
const still = $('screen-still');

// The customer's displays, the primary one first, each with its size.
async function loadDisplays() {
  const select = $('display');
  select.replaceChildren(el('option', { value: '0', text: 'Bildschirm 1' }));
  try {
    const list = JSON.parse(await checked('small', 'screen_list')) ?? [];
    state.displays = list;
    if (!list.length) return screenState('error', 'Beim Kunden ist kein Bildschirm zu finden.');
    const ordered = [...list].sort((a, b) => (b.primary - a.primary) || (a.index - b.index));
    select.replaceChildren(...ordered.map((d) => el('option', {
      value: String(d.index),
      text: `Bildschirm ${d.index + 1}${d.primary ? ' (Hauptbildschirm)' : ''} · ${d.width}×${d.height}`,
    })));
  } catch (err) {
    screenState('error', `Abfragen der Bildschirme fehlgeschlagen: ${messageOf(err)}`);
  }
}

function screenState(kind, text) {
  $('screen-state').textContent = text;
  $('screen-state').className = kind;
}

// The viewer in the frame signals through this page: its offer goes to the agent sealed.
window.addEventListener('message', async (ev) => {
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
  frame.src = `/viewer?via=parent&display=${encodeURIComponent(display())}`;
  frame.hidden = false;
  $('screen-idle').hidden = true;
  state.screen = 'direct';
  screenState('', 'Baue die Direktverbindung auf …');
  $('screen-start').hidden = true;
  $('screen-stop').hidden = false;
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
  tickScreen();
});
$('screen-stop').addEventListener('click', () => stopScreen());
frame.addEventListener('load', styleViewer);
$('display').addEventListener('change', () => { if (state.screen) $('screen-start').click(); });

// The screen's state in one line: how the picture comes, its size, and whether it moves. A
// still screen sends no frames, so a low rate says that it is at rest rather than slow.
function tickScreen() {
  let last = null;
  screenTicker = every(kScreenTick, () => {
    const viewer = frame.contentWindow?.viewer;
    if (state.screen !== 'direct' || !viewer) return;
    styleViewer();
    if (viewer.error) return screenState('error', `Direktverbindung: ${viewer.error}`);
    if (!viewer.connected || !viewer.frames) return;
    const now = { at: performance.now(), frames: viewer.frames };
    const before = last;
    last = now;
    if (!before) return;
    const rate = ((now.frames - before.frames) * 1000) / (now.at - before.at);
    const motion = rate < 2 ? 'Bild ruht' : `${Math.round(rate)} Bilder/s`;
    screenState('ok', `Direktverbindung steht · ${viewer.width}×${viewer.height} · ${motion}`);
  });
}

// The picture's size on the page: fitted into `room` (larger or smaller), or its own.
function pictureSize(width, height, room) {
  if (fit === 'actual' || !width || !height) return { width, height };
  const scale = Math.min(room.width / width, room.height / height);
  return { width: Math.floor(width * scale), height: Math.floor(height * scale) };
}

// The framed viewer shows the picture alone: the state is this page's line above it, and the
// picture fits the frame or keeps its own size as chosen here.
function styleViewer() {
  const doc = frame.contentDocument;
  const picture = doc?.getElementById('screen');
  const viewer = frame.contentWindow?.viewer;
  if (!picture || !viewer) return;
  const header = doc.querySelector('header');
  if (header) header.style.display = 'none';
  const own = fit === 'actual';
  // Centred by its margins, the picture scrolls from its corner when it is larger than the frame.
  Object.assign(picture.parentElement.style, { padding: '0', minHeight: '100%', alignItems: 'flex-start',
                                               justifyContent: 'flex-start' });
  doc.body.style.overflow = own ? 'auto' : 'hidden';
  const size = pictureSize(viewer.width, viewer.height, { width: frame.clientWidth, height: frame.clientHeight });
  Object.assign(picture.style, { flex: 'none', margin: 'auto', maxWidth: 'none', width: size.width ? `${size.width}px` : '',
                                 height: size.height ? `${size.height}px` : '' });
  watchKeyboard(doc, picture);
}

function styleStill() {
  const area = $('screen-area');
  const size = pictureSize(still.naturalWidth, still.naturalHeight, { width: area.clientWidth, height: area.clientHeight });
  still.style.width = size.width ? `${size.width}px` : '';
  still.style.height = size.height ? `${size.height}px` : '';
}

function setFit(mode) {
  fit = mode;
  for (const button of document.querySelectorAll('[data-fit]')) button.setAttribute('aria-pressed', String(button.dataset.fit === mode));
  $('screen-area').className = mode;
  styleViewer();
  styleStill();
}
// The room for the picture changes with the window and with the bar above it.
new ResizeObserver(() => { styleViewer(); styleStill(); }).observe($('screen-area'));
still.addEventListener('load', styleStill);
for (const button of document.querySelectorAll('[data-fit]')) button.addEventListener('click', () => setFit(button.dataset.fit));

// Full screen holds the screen and the tools, so the chat stays in sight; there the browser
// lets the page have the keys it would otherwise keep (Escape, Alt+Tab where it can).
$('fullscreen').addEventListener('click', async () => {
  try {
    if (document.fullscreenElement) await document.exitFullscreen();
    else await $('work').requestFullscreen();
  } catch (err) {
    screenState('error', `Vollbild fehlgeschlagen: ${messageOf(err)}`);
  }
});
document.addEventListener('fullscreenchange', () => {
  const on = Boolean(document.fullscreenElement);
  $('fullscreen').setAttribute('aria-pressed', String(on));
  $('fullscreen').textContent = on ? 'Vollbild beenden' : 'Vollbild';
  if (on) navigator.keyboard?.lock?.().catch(() => {});
  else navigator.keyboard?.unlock?.();
});

// --- Keyboard: the keys go to the customer while the picture has the focus ---

function keyboardState(active) {
  state.keyboard = active;
  const badge = $('keyboard-state');
  badge.classList.toggle('active', active);
  badge.textContent = active ? 'Tastatur aktiv · Strg rechts gibt sie frei' : 'Tastatur frei · Klick ins Bild fängt sie';
}
keyboardState(false);
$('keyboard-state').addEventListener('click', () => $('keyboard-state').focus());

// The release key goes nowhere else: it only takes the focus from the picture.
function releaseOnKey(ev) {
  if (ev.code !== kReleaseKey) return;
  ev.preventDefault();
  ev.stopImmediatePropagation();
  $('keyboard-state').focus();
}

// The viewer's picture sends the keys itself while focused; this page follows its focus and
// takes the release key before it.
function watchKeyboard(doc, picture) {
  if (picture.dataset.watched) return;
  picture.dataset.watched = 'true';
  doc.addEventListener('keydown', releaseOnKey, true);
  picture.addEventListener('focus', () => keyboardState(true));
  picture.addEventListener('blur', () => keyboardState(false));
  if (doc.activeElement === picture && doc.hasFocus()) keyboardState(true);
}

// Keys on the single frames go as the viewer sends them: characters as text, the rest as keys.
still.addEventListener('focus', () => keyboardState(true));
still.addEventListener('blur', () => keyboardState(false));
still.addEventListener('keydown', (ev) => {
  if (ev.code === kReleaseKey) return releaseOnKey(ev);
  ev.preventDefault();
  if (ev.key.length === 1 && !ev.ctrlKey && !ev.altKey && !ev.metaKey) {
    return sendInput({ kind: 'text', text: ev.key }, ev.key);
  }
  if (['Control', 'Alt', 'Shift', 'Meta'].includes(ev.key)) return;
  sendInput({ kind: 'key', key: ev.key, ctrl: String(ev.ctrlKey), alt: String(ev.altKey), shift: String(ev.shiftKey),
              meta: String(ev.metaKey) }, ev.key);
});

function sendInput(args, what) {
  return checked('screen', 'input', { ...args, display: display() })
    .catch((err) => screenState('error', `Eingabe (${what}) fehlgeschlagen: ${messageOf(err)}`));
}

// Combinations this computer would keep for itself, sent from the menu.
for (const item of $('keys-menu').querySelectorAll('[data-key]')) {
  item.addEventListener('click', async () => {
    $('keys-menu').open = false;
    const mods = item.dataset.mods.split(' ');
    const flag = (name) => String(mods.includes(name));
    running($('keys-state'), `Sende ${item.textContent} …`);
    try {
      await checked('screen', 'input', { kind: 'key', key: item.dataset.key, ctrl: flag('ctrl'), alt: flag('alt'),
                                         shift: flag('shift'), meta: flag('meta'), display: display() });
      succeeded($('keys-state'), `${item.textContent} gesendet`);
      setTimeout(() => { if ($('keys-state').textContent.endsWith(' gesendet')) said($('keys-state'), ''); }, 4000);
    } catch (err) {
      failed($('keys-state'), item.textContent, err);
    }
  });
}

function stillFrames(reason) {
  if (state.screen === 'frames' || !session) return;
  clearInterval(fallbackTimer);
  frame.hidden = true;
  frame.removeAttribute('src');
  if (state.screen === 'direct') call('stream_stop', {}, 'screen').catch(() => {});
  state.screen = 'frames';
  keyboardState(false);
  screenState('', `Einzelbilder über den Server, etwa zwei je Sekunde (keine Direktverbindung: ${reason})`);
  still.hidden = false;
  let busy = false;
  stillTimer = every(500, async () => {
    if (busy) return;
    busy = true;
    try {
      still.src = `data:image/jpeg;base64,${await checked('screen', 'screen_frame', { display: display(), maxw: '1600' })}`;
    } catch (err) {
      screenState('error', `Einzelbild fehlgeschlagen: ${messageOf(err)}`);
    } finally {
      busy = false;
    }
  });
}
still.addEventListener('click', (ev) => {
  still.focus();
  const r = still.getBoundingClientRect();
  const x = ((ev.clientX - r.left) / r.width).toFixed(5);
  const y = ((ev.clientY - r.top) / r.height).toFixed(5);
  sendInput({ kind: 'click', x, y }, 'Klick');
});

function stopScreen() {
  clearInterval(fallbackTimer);
  clearInterval(stillTimer);
  clearInterval(screenTicker);
  const wasDirect = state.screen === 'direct';
  frame.hidden = true;
  frame.removeAttribute('src');
  still.hidden = true;
  $('screen-idle').hidden = false;
  $('screen-start').hidden = false;
  $('screen-stop').hidden = true;
  keyboardState(false);
  screenState('', 'Bildschirm nicht angezeigt');
  if (state.screen && session) call(wasDirect ? 'stream_stop' : 'screen_end', {}, 'screen').catch(() => {});
  state.screen = '';
}

show('login');
