// Renders the SVG sources in this folder to the PNGs the page ships (../img), with Debian's
// Chromium through the browser tests' playwright-core. Run after changing a source:
//   node src/ui/img-src/render.mjs
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../../../tests/browser/package.json'));
const { chromium } = require('playwright-core');

const images = [
  { name: 'tarnu-icon', width: 256, height: 256 },
  { name: 'tarnu-icon-hell', width: 256, height: 256 },
  { name: 'tarnu-logo', width: 1032, height: 109 },
];

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  for (const { name, width, height } of images) {
    const page = await browser.newPage({ viewport: { width, height } });
    const svg = await readFile(join(here, `${name}.svg`), 'utf8');
    await page.setContent(`<style>html,body{margin:0;background:transparent}svg{display:block}</style>${svg}`);
    await page.screenshot({ path: join(here, '../img', `${name}.png`), omitBackground: true });
    await page.close();
  }
} finally {
  await browser.close();
}
