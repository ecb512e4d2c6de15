// The agent's folder listings read into entries, and the words the page shows for them.
//
// A listing is one line per entry: its kind ("d" folder, "f" anything else), its size in bytes
// right-aligned, the local date and minute it changed, and its full path; a listing cut at the
// agent's limit ends with "...[N weitere]".

const kLine = /^([df]) +(\d+) (\d{4})-(\d\d)-(\d\d) (\d\d:\d\d) (.+)$/;
const kMore = /^\.\.\.\[(\d+) weitere\]$/;

export function parseListing(text) {
  const entries = [];
  let more = 0;
  for (const line of text.split('\n')) {
    const entry = kLine.exec(line);
    if (entry) {
      const [, kind, size, year, month, day, time, path] = entry;
      entries.push({ folder: kind === 'd', size: Number(size), date: `${day}.${month}.${year} ${time}`, path,
                     name: baseName(path) });
    } else if (kMore.test(line)) {
      more = Number(kMore.exec(line)[1]);
    }
  }
  return { entries, more };
}

export const baseName = (path) => (path === '/' ? '/' : path.replace(/\/+$/, '').split('/').pop());

// The folder above `path`; the root is its own.
export function parentOf(path) {
  const trimmed = path.replace(/\/+$/, '');
  const cut = trimmed.lastIndexOf('/');
  return cut <= 0 ? '/' : trimmed.slice(0, cut);
}

// Sizes the way people read them, in units of 1024.
export function humanSize(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${value.toLocaleString('de-DE', { maximumFractionDigits: digits, minimumFractionDigits: digits })} ${units[unit]}`;
}
