// The page's building blocks: elements, the one line that says how an action goes, and the list
// of results kept with their command and time.

export const $ = (id) => document.getElementById(id);

// An element with properties (and `class`, `text`), and children.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  node.append(...children);
  return node;
}

export const messageOf = (err) => (err && err.message) || String(err);

// `where` says that something runs, ended well, or failed; a failure names what failed.
export function running(where, text) { say(where, 'running', text); }
export function succeeded(where, text) { say(where, 'ok', text); }
export function failed(where, what, err) { say(where, 'error', `${what} fehlgeschlagen: ${messageOf(err)}`); }
export function warned(where, text) { say(where, 'error', text); }
export function said(where, text) { say(where, '', text); }
function say(where, kind, text) {
  where.textContent = text;
  where.className = `status${kind ? ` ${kind}` : ''}`;
}

export const clock = (date = new Date()) => date.toLocaleTimeString('de-DE', { hour12: false });

// Copies `text`, through the clipboard API where the page may use it and by selection otherwise.
async function copyText(text, source) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const range = document.createRange();
    range.selectNodeContents(source);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    const copied = document.execCommand('copy');
    getSelection().removeAllRanges();
    if (!copied) throw new Error('der Browser lässt nicht kopieren');
  }
}

// One result in `list`, on top: what ran and when, how it goes, and its output; foldable, with a
// button that copies the output.
export function historyEntry(list, what) {
  const status = el('span', { class: 'status running', text: 'läuft …' });
  const copy = el('button', { class: 'quiet small', type: 'button', text: 'Kopieren', title: 'Ausgabe kopieren' });
  const summary = el('summary', {}, el('span', { class: 'what', text: what, title: what }), el('time', { text: clock() }),
    status, copy);
  const output = el('pre');
  const entry = el('details', { open: true }, summary, output);
  copy.addEventListener('click', async (ev) => {
    ev.preventDefault();  // a click on the summary would fold the entry
    try {
      await copyText(output.textContent, output);
      copy.textContent = 'Kopiert';
    } catch (err) {
      copy.textContent = 'Nicht kopiert';
      copy.title = messageOf(err);
    }
    setTimeout(() => { copy.textContent = 'Kopieren'; }, 2000);
  });
  list.prepend(entry);
  return {
    entry,
    output,
    running: (text) => running(status, text),
    succeeded: (text) => succeeded(status, text),
    failed: (text) => warned(status, text),
  };
}
