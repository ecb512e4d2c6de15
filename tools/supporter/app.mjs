// The supporter's page: the claim, the end and the tabs; each of its tools has a module of its own.
//
// The page claims a session through the relay, shows the safety code before the customer answers,
// and then is the supporter's workplace: the customer's screen in the middle, the agent's tools in
// tabs beside it, over the sealed channel. Served by tarnu-console from the supporter's machine, it
// names the relay's WebSocket in a meta element; the relay's own copy speaks to where it came from
// and says that it trusts the relay.
import { startChat, unread } from './chat.mjs';
import { openFolder } from './files.mjs';
import { forgetJob } from './jobs.mjs';
import { Channel, Lanes, Relay, claim, fromRelay } from './relay.mjs';
import { loadDisplays, stopScreen } from './screen.mjs';
import { link, state, stopPolls } from './session.mjs';
import './system.mjs';
import { $, el, failed, messageOf, running, said, succeeded, warned } from './ui.mjs';

const endpoint = document.querySelector('meta[name="tarnu-relay"]')?.content;
state.servedBy = endpoint ? 'console' : 'relay';
$('relay-copy').hidden = Boolean(endpoint);
const relayUrl = () => endpoint ?? `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/console/connect`;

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
    link.relay = await Relay.connect(relayUrl());
    link.relay.onclose = () => { if (state.phase === 'work') end('Die Verbindung zum Vermittlungsserver ist beendet.', true); };
    link.relay.onnotice = relayNotice;
    running($('login-state'), `Frage die Sitzung ${code} an …`);
    const result = await claim(link.relay, code, name, (sas) => {
      state.sas = sas;
      $('sas-code').textContent = sas;
      show('sas');
    });
    if (!result.allowed) throw new Error('Der Kunde hat den Zugriff nicht erlaubt.');
    link.session = result.session;
    const channel = () => new Channel(link.relay, link.session);
    link.channels = Object.fromEntries(['ui', 'small', 'chat', 'job', 'screen'].map((name) => [name, channel()]));
    link.lanes = new Lanes(link.relay, link.session);
    $('who').textContent = `${name} · Sitzung ${code} · Code ${result.sas}`;
    said($('login-state'), '');
    show('work');
    startChat();
    loadDisplays();
  } catch (err) {
    link.relay?.close();
    link.relay = null;
    state.error = messageOf(err);
    show('login');
    failed($('login-state'), 'Verbinden', err);
  } finally {
    $('claim').disabled = false;
  }
});

// Releasing ends everything: polls, transfers, the job view and the screen.
function end(message = 'Sitzung beendet.', error = false) {
  stopPolls();
  stopScreen();
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  link.relay?.send({ type: 'release' });
  link.relay?.close();
  link.relay = null;
  link.session = null;
  link.channels = null;
  link.lanes = null;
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
  forgetJob();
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

show('login');
