// The screen: the viewer's direct stream or single frames through the relay, and the keyboard.
import { call, checked, every, link, state } from './session.mjs';
import { $, el, failed, messageOf, running, said, succeeded } from './ui.mjs';

const kDirectWait = 15000;  // before the screen falls back to single frames through the relay
const kScreenTick = 500;    // how often the screen's state line is brought up to date
const kReleaseKey = 'ControlRight';  // gives the keyboard back to this computer

let stillTimer = null;
let fallbackTimer = null;
let screenTicker = null;
let fit = 'fit';  // 'fit': the picture fits the screen area; 'actual': its own size, scrolled
const display = () => $('display').value || '0';
const frame = $('screen-frame');
const still = $('screen-still');

// The customer's displays, the primary one first, each with its size.
export async function loadDisplays() {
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
  if (state.screen === 'frames' || !link.session) return;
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

export function stopScreen() {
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
  if (state.screen && link.session) call(wasDirect ? 'stream_stop' : 'screen_end', {}, 'screen').catch(() => {});
  state.screen = '';
}
