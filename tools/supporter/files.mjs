// The files tab: a folder as a table, the starting points, and transfers both ways.
import * as e2e from './crypto.mjs';
import { baseName, humanSize, parentOf, parseListing } from './listing.mjs';
import { checked, link, state } from './session.mjs';
import { $, el, failed, messageOf, running, said, succeeded } from './ui.mjs';

const kChunk = 1048576;  // the agent's limit for one file chunk
const kLanes = 4;        // chunks in flight

let roots = [];

export async function openFolder(path) {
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
  const pool = link.lanes;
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
  const pool = link.lanes;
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
