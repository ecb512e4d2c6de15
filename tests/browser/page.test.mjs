// The desktop page in headless Chromium against the fake runtime, with the page's clock paused at T0.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { T0, calls, emit, launch, openPage, screenshot, snapshot } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(() => browser?.close());

// Opens the page, runs body, and fails on any script error the page threw.
async function withPage(options, body) {
  const { page, context, failures } = await openPage(browser, options);
  try {
    await body(page);
    assert.deepEqual(failures.map(String), []);
  } finally {
    await context.close();
  }
}

const visibleViews = (page) =>
  page.$$eval('.view', (views) => views.filter((v) => getComputedStyle(v).display !== 'none').map((v) => v.id));
const text = (page, selector) => page.locator(selector).first().textContent();
const shown = (page, selector) => page.locator(selector).first().isVisible();
const questionOpen = async (page) => (await page.getAttribute('#overlay', 'aria-hidden')) === 'false';
const barFraction = (page) => page.evaluate(() =>
  document.getElementById('q-bar').getBoundingClientRect().width /
  document.querySelector('.countdown').getBoundingClientRect().width);
const setResult = (page, method, value) =>
  page.evaluate(([m, v]) => window.fake.setResult(m, v), [method, value]);

const kCode = '482913075';
const activeState = (extra = {}) => ({ phase: 'active', code: kCode, operator: 'Anna Keller', since: T0 - 754000,
                                       sas: '123 456', ...extra });

describe('views', () => {
  const cases = [
    { phase: 'connecting', state: { phase: 'connecting' }, view: 'view-connecting',
      texts: { '#connecting-msg': 'Verbinde mit Tarnu …' } },
    { phase: 'ready', state: { phase: 'ready', code: kCode }, view: 'view-ready',
      texts: { '#code': '482913075', '#copy-label': 'Code kopieren' } },
    { phase: 'active', state: activeState({ viewing: true, locked: true }), view: 'view-active',
      texts: { '#view-active h1': 'Verbunden mit Anna Keller', '#w-name': 'Anna Keller',
               '#session-no': '482 913 075', '.banner .sas': '123 456', '.w-meta .sas': '123 456',
               '#elapsed': '12:34', '#feed': 'Noch keine Aktionen.' } },
    { phase: 'active without operator or safety code', state: { phase: 'active', code: kCode },
      view: 'view-active',
      texts: { '#view-active h1': 'Verbunden mit Tarnu', '#w-name': 'Tarnu Support', '.banner .sas': '–',
               '.w-meta .sas': '–', '#elapsed': '00:00' } },
    { phase: 'ended', state: { phase: 'ended', message: 'Sitzung beendet.' }, view: 'view-ended',
      texts: { '#ended-title': 'Sitzung beendet',
               '#ended-msg': 'Ihr Supporter hat keinen Zugriff mehr. Sie können das Fenster schliessen.' } },
    { phase: 'error with message', state: { phase: 'error', message: 'Verbindung unterbrochen.' },
      view: 'view-ended',
      texts: { '#ended-title': 'Keine Verbindung',
               '#ended-msg': 'Verbindung unterbrochen. Neuer Versuch in wenigen Sekunden …' } },
  ];
  for (const c of cases) {
    test(`${c.phase} from the snapshot and from a state event`, async () => {
      for (const viaEvent of [false, true]) {
        const start = viaEvent ? snapshot() : snapshot({ state: c.state });
        await withPage({ snapshot: start }, async (page) => {
          if (viaEvent) await emit(page, 'state', c.state);
          assert.deepEqual(await visibleViews(page), [c.view]);
          for (const [selector, want] of Object.entries(c.texts)) {
            assert.equal((await text(page, selector)).trim(), want, selector);
          }
        });
      }
    });
  }

  test('the ready view shows the code in three groups', async () => {
    await withPage({ snapshot: snapshot({ state: { phase: 'ready', code: kCode } }) }, async (page) => {
      assert.deepEqual(await page.locator('#code span').allTextContents(), ['482', '913', '075']);
      await screenshot(page, 'ready');
    });
  });

  test('flags follow the state', async () => {
    await withPage({ snapshot: snapshot({ state: activeState({ viewing: true }) }) }, async (page) => {
      const flags = async () => ({
        viewing: await shown(page, '#view-active [data-flag=viewing]'),
        control: await shown(page, '#view-active [data-flag=control]'),
        locked: await shown(page, '#view-active [data-flag=locked]'),
      });
      assert.deepEqual(await flags(), { viewing: true, control: false, locked: false });
      await emit(page, 'state', activeState({ control: true, locked: true }));
      assert.deepEqual(await flags(), { viewing: false, control: true, locked: true });
      assert.equal(await text(page, '#view-active [data-flag=locked]'), 'Eingaben gesperrt');
    });
  });

  test('the compact widget replaces the window content and follows the compact event', async () => {
    const snap = snapshot({ compact: true, state: activeState({ viewing: true, control: true }) });
    await withPage({ snapshot: snap, compact: true }, async (page) => {
      assert.equal(await shown(page, '.widget'), true);
      assert.equal(await shown(page, '.topbar'), false);
      assert.equal(await shown(page, 'footer'), false);
      await emit(page, 'activity', { time: '2024-03-05T13:05:00Z', operator: 'Anna Keller',
                                     text: 'liest Systeminformationen' });
      await screenshot(page, 'compact-widget');
      await emit(page, 'compact', false);
      assert.equal(await shown(page, '.widget'), false);
      assert.deepEqual(await visibleViews(page), ['view-active']);
    });
  });

  test('the body carries the operating system and the footer the version', async () => {
    for (const [os, radius] of [['darwin', '18px'], ['windows', '8px']]) {
      await withPage({ snapshot: snapshot({ os }) }, async (page) => {
        assert.equal(await page.evaluate(() => document.body.className), `os-${os}`);
        assert.equal(await page.$eval('.shell', (s) => getComputedStyle(s).borderTopLeftRadius), radius);
        assert.equal(await text(page, 'footer'), 'Tarnu Fernwartung 0.5.7');
      });
    }
  });
});

// The lock and the copy sign are inline SVG drawings, so that they look the same on a machine without
// an emoji font (where the font glyphs came out as empty bars).
describe('symbols', () => {
  const symbolsIn = (page, selector) => page.$eval(selector, (el) => ({
    text: el.textContent,
    drawn: [...el.querySelectorAll('svg use')].map((use) => {
      const box = use.getBBox();
      return { href: use.getAttribute('href'), width: box.width, height: box.height,
               shown: use.ownerSVGElement.getBoundingClientRect().width > 0 };
    }),
  }));
  const cases = [
    { where: 'the copy button', selector: '#copy', icon: '#i-copy',
      open: { snapshot: snapshot({ state: { phase: 'ready', code: kCode } }) } },
    { where: 'the banner of the active view', selector: '.banner-line', icon: '#i-lock',
      open: { snapshot: snapshot({ state: activeState() }) } },
    { where: 'the compact widget', selector: '.w-meta', icon: '#i-lock',
      open: { snapshot: snapshot({ compact: true, state: activeState() }), compact: true } },
    { where: 'the safety code of the access question', selector: '.sas-box', icon: '#i-lock',
      open: { snapshot: snapshot({ state: { phase: 'ready', code: kCode }, question: {
        id: 'a1b2c3d4e5f60718', kind: 'access', operator: 'Anna Keller', sas: '123 456',
        deadline: T0 + 110000 } }) } },
  ];
  for (const c of cases) {
    test(`${c.where} draws its symbol as SVG, not as a font glyph`, async () => {
      await withPage(c.open, async (page) => {
        const { text: shownText, drawn } = await symbolsIn(page, c.selector);
        assert.doesNotMatch(shownText, /[\p{Extended_Pictographic}\u29c9]/u);
        assert.equal(drawn.length, 1, c.where);
        assert.equal(drawn[0].href, c.icon);
        assert.ok(drawn[0].width > 0 && drawn[0].height > 0, `${c.icon} has something to draw`);
        assert.ok(drawn[0].shown, `${c.icon} takes room on the page`);
      });
    });
  }
});

describe('questions', () => {
  // Clicks and key presses in the panel's first second are ignored.
  const kArmMs = 1000;
  const q = (extra = {}) => ({ id: 'a1b2c3d4e5f60718', kind: 'access', operator: 'Anna Keller',
                               sas: '123 456', deadline: T0 + 110000, ...extra });

  test('opens on the event, closes only for its own id', async () => {
    await withPage({}, async (page) => {
      assert.equal(await questionOpen(page), false);
      await emit(page, 'question', q());
      assert.equal(await questionOpen(page), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'q-allow');
      await emit(page, 'question:closed', '00000000000000ff');
      assert.equal(await questionOpen(page), true);
      await emit(page, 'question:closed', 'a1b2c3d4e5f60718');
      assert.equal(await questionOpen(page), false);
      assert.deepEqual(await calls(page, 'Answer'), []);
    });
  });

  test('Escape answers false exactly once, and does nothing without a question', async () => {
    await withPage({}, async (page) => {
      await page.keyboard.press('Escape');
      assert.deepEqual(await calls(page, 'Answer'), []);
      await emit(page, 'question', q());
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
      assert.deepEqual(await calls(page, 'Answer'), [['a1b2c3d4e5f60718', false]]);
      assert.equal(await questionOpen(page), false);
    });
  });

  test('the buttons answer and close the panel at once', async () => {
    await withPage({}, async (page) => {
      await emit(page, 'question', q({ id: 'one' }));
      await page.clock.runFor(kArmMs);
      await page.click('#q-allow');
      assert.equal(await questionOpen(page), false);
      await emit(page, 'question', q({ id: 'two' }));
      await page.clock.runFor(kArmMs);
      await page.click('#q-deny');
      assert.deepEqual(await calls(page, 'Answer'), [['one', true], ['two', false]]);
    });
  });

  test('a key press or double click in the first second does not answer', async () => {
    await withPage({ snapshot: snapshot({ state: { phase: 'ready', code: kCode } }) }, async (page) => {
      await emit(page, 'question', q());
      await page.keyboard.press('Enter');
      await page.keyboard.press(' ');
      await page.click('#q-allow');
      await page.dblclick('#q-deny');
      await page.clock.runFor(kArmMs - 1);
      await page.click('#q-allow');
      assert.deepEqual(await calls(page, 'Answer'), []);
      assert.equal(await questionOpen(page), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'q-allow');
      await page.clock.runFor(1);
      await page.keyboard.press('Enter');
      assert.deepEqual(await calls(page, 'Answer'), [['a1b2c3d4e5f60718', true]]);
    });
  });

  test('a new question starts its own first second', async () => {
    await withPage({}, async (page) => {
      await emit(page, 'question', q({ id: 'one' }));
      await page.clock.runFor(kArmMs + 500);
      await emit(page, 'question', q({ id: 'two' }));
      await page.click('#q-allow');
      assert.deepEqual(await calls(page, 'Answer'), []);
      await page.clock.runFor(kArmMs);
      await page.click('#q-allow');
      assert.deepEqual(await calls(page, 'Answer'), [['two', true]]);
    });
  });

  test('a question opens without scrolling the window', async () => {
    for (const state of [{ phase: 'ready', code: kCode }, activeState()]) {
      await withPage({ snapshot: snapshot({ state }) }, async (page) => {
        const topbar = () => page.$eval('.topbar', (bar) => bar.getBoundingClientRect().top);
        const before = await topbar();
        await page.evaluate(() => {
          window.__focusOptions = [];
          const focus = HTMLElement.prototype.focus;
          HTMLElement.prototype.focus = function (options) {
            window.__focusOptions.push(options);
            return focus.call(this, options);
          };
        });
        await emit(page, 'question', q());
        // The slide-in runs on the compositor's own clock.
        await page.waitForFunction(() =>
          getComputedStyle(document.querySelector('.panel')).transform === 'none', null, { polling: 20 });
        const scrolled = await page.evaluate(() =>
          [document.scrollingElement, ...document.querySelectorAll('*')]
            .filter((e) => e.scrollTop !== 0 || e.scrollLeft !== 0)
            .map((e) => e.id || e.className || e.tagName));
        assert.deepEqual(scrolled, []);
        assert.equal(await topbar(), before, 'the title bar stays in place');
        const gap = await page.$eval('.panel', (p) =>
          p.parentElement.getBoundingClientRect().bottom - p.getBoundingClientRect().bottom);
        assert.equal(gap, 14, 'the panel sits 14 pixels above the bottom edge');
        // WebKit, unlike Chromium, scrolls the window's content to a focused button below the edge.
        assert.deepEqual(await page.evaluate(() => window.__focusOptions), [{ preventScroll: true }]);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'q-allow');
      });
    }
  });

  test('kinds from the object prototype are commands', async () => {
    for (const kind of ['toString', '__proto__', 'constructor', 'hasOwnProperty', 'valueOf']) {
      await withPage({}, async (page) => {
        await emit(page, 'question', q({ kind, command: 'ls /', sas: undefined }));
        assert.equal(await text(page, '#q-title'), 'Befehl ausführen?', kind);
        assert.equal(await text(page, '#q-allow'), 'Ausführen', kind);
        assert.equal(await text(page, '.cmd'), 'ls /', kind);
      });
    }
  });

  const kinds = [
    { kind: 'access', committed: true, title: 'Anna Keller möchte helfen.', allow: 'Zugriff erlauben',
      body: ['Darf Tarnu auf diesen Computer zugreifen, um Ihnen zu helfen?',
             'Bildschirm sehen und Maus/Tastatur bedienen',
             'Systeminfos, Fehlerprotokolle und Dateien prüfen, Befehle ausführen',
             'Alles sehen Sie live unten rechts – «Beenden» stoppt sofort',
             'Sicherheitscode 123 456',
             'Ende-zu-Ende verschlüsselt. Erlauben Sie nur, wenn Ihr Supporter Ihnen genau diesen Code vorliest.'] },
    // A console that shows its key at once learns the code only from the answer.
    { kind: 'access', label: 'access (key shown at once)', title: 'Anna Keller möchte helfen.',
      allow: 'Zugriff erlauben',
      body: ['Sicherheitscode 123 456',
             'Ende-zu-Ende verschlüsselt. Ihr Supporter sieht diesen Code erst, nachdem Sie erlaubt haben.'] },
    // A claim while another supporter holds access says so before anything else.
    { kind: 'access', label: 'access (replaces the current supporter)', committed: true,
      notice: 'Achtung: Anna hat gerade Zugriff. Wenn Sie erlauben, übernimmt <Ben>.',
      title: 'Anna Keller möchte helfen.', allow: 'Zugriff erlauben',
      body: ['Achtung: Anna hat gerade Zugriff. Wenn Sie erlauben, übernimmt <Ben>.',
             'Darf Tarnu auf diesen Computer zugreifen, um Ihnen zu helfen?',
             'Erlauben Sie nur, wenn Ihr Supporter Ihnen genau diesen Code vorliest.'] },
    { kind: 'screen', title: 'Bildschirm teilen?', allow: 'Bildschirm teilen',
      body: ['Anna Keller möchte Ihren Bildschirm sehen, um das Problem besser zu verstehen.',
             'Nur ansehen, keine Steuerung', 'Oben im Fenster sehen Sie, solange jemand zuschaut',
             '«Beenden» stoppt alles sofort'] },
    { kind: 'control', title: 'Steuerung erlauben?', allow: 'Steuerung erlauben',
      body: ['Anna Keller möchte Ihre Maus und Tastatur bedienen.', 'Sie können jederzeit selbst eingreifen',
             '«Beenden» stoppt die Steuerung sofort'] },
    { kind: 'lock', title: 'Eingaben sperren?', allow: 'Sperren erlauben',
      body: ['Anna Keller möchte Ihre Maus und Tastatur kurz sperren, damit nichts dazwischenkommt (z.B. bei Updates).',
             'Mit Strg+Alt+Entf heben Sie die Sperre jederzeit auf',
             'Die Sperre endet automatisch nach spätestens 15 Minuten'] },
    { kind: 'run_script', command: 'rm -rf ~/Caches && echo "<ok>"', reason: 'Speicher <frei> machen',
      title: 'Befehl ausführen?', allow: 'Ausführen',
      body: ['Anna Keller möchte diesen Befehl auf Ihrem Computer ausführen:', 'rm -rf ~/Caches && echo "<ok>"',
             'Grund: Speicher <frei> machen'] },
  ];
  for (const k of kinds) {
    test(`a "${k.label ?? k.kind}" question shows its texts`, async () => {
      await withPage({ snapshot: snapshot({ state: { phase: 'ready', code: kCode } }) }, async (page) => {
        const { label, title, allow, body, ...fields } = k;
        await emit(page, 'question', q({ ...fields, sas: k.kind === 'access' ? '123 456' : undefined }));
        assert.equal(await text(page, '#q-title'), title);
        assert.equal(await text(page, '#q-allow'), allow);
        assert.equal(await text(page, '#q-deny'), 'Ablehnen');
        const shownBody = (await text(page, '#q-body')).replace(/\s+/g, ' ');
        for (const line of body) assert.ok(shownBody.includes(line), `${line} in ${shownBody}`);
        if (k.committed) await screenshot(page, 'access-question');
      });
    });
  }

  test('an access question without safety code has no code box', async () => {
    await withPage({}, async (page) => {
      await emit(page, 'question', q({ sas: undefined }));
      assert.equal(await page.locator('.sas-box').count(), 0);
    });
  });

  test('a notice comes first in its question, and only with one', async () => {
    await withPage({}, async (page) => {
      const notice = 'Achtung: Anna hat gerade Zugriff. Wenn Sie erlauben, übernimmt Ben.';
      await emit(page, 'question', q({ notice }));
      assert.equal(await text(page, '#q-body > :first-child.q-notice'), notice);
      await emit(page, 'question:closed', undefined);
      await emit(page, 'question', q({}));
      assert.equal(await page.locator('.q-notice').count(), 0);
    });
  });

  test('a question in the snapshot is shown again and runs out at its deadline', async () => {
    const snap = snapshot({ state: { phase: 'ready', code: kCode }, question: q({ deadline: T0 + 60000 }) });
    await withPage({ snapshot: snap }, async (page) => {
      assert.equal(await questionOpen(page), true);
      assert.ok(Math.abs((await barFraction(page)) - 1) < 0.01);
      await page.clock.runFor(30000);
      assert.ok(Math.abs((await barFraction(page)) - 0.5) < 0.01);
      await page.clock.runFor(29950);
      assert.ok((await barFraction(page)) < 0.01);
      await page.clock.runFor(100);  // past the deadline: animation frames come every 16 ms
      assert.equal(await barFraction(page), 0);
      await page.clock.runFor(5000);
      assert.equal(await questionOpen(page), true, 'the controller closes it, not the page');
    });
  });

  test('an expired deadline shows an empty bar and stays open', async () => {
    await withPage({}, async (page) => {
      await emit(page, 'question', q({ deadline: T0 - 5000 }));
      assert.equal(await barFraction(page), 0);
      await page.clock.runFor(2000);
      assert.equal(await questionOpen(page), true);
    });
  });

  test('"ended" and "error" close an open question', async () => {
    for (const state of [{ phase: 'ended' }, { phase: 'error' }]) {
      await withPage({}, async (page) => {
        await emit(page, 'question', q());
        await emit(page, 'state', state);
        assert.equal(await questionOpen(page), false);
        assert.deepEqual(await calls(page, 'Answer'), []);
      });
    }
  });
});

describe('feed and chat', () => {
  const hostile = '<img src=x onerror="window.pwned=1"><b>fett</b> & \'zitat\'';

  test('markup from the supporter is shown literally', async () => {
    await withPage({ snapshot: snapshot({ state: activeState({ operator: '<i>Eve</i>' }) }) }, async (page) => {
      await emit(page, 'activity', { time: '2024-03-05T13:05:00Z', operator: '<i>Eve</i>', text: hostile,
                                     detail: '<script>window.pwned=2</script>' });
      await emit(page, 'chat', { time: '2024-03-05T13:05:30Z', from: 'supporter', name: '<u>Eve</u>', text: hostile });
      await emit(page, 'question', { id: 'x', kind: 'access', operator: '<i>Eve</i>', sas: '<b>1</b>',
                                     deadline: T0 + 1000 });
      const rows = await page.locator('#feed .row').allTextContents();
      assert.equal(rows.length, 2);
      assert.ok(rows[0].includes(`<u>Eve</u>: ${hostile}`), rows[0]);
      assert.ok(rows[1].includes(`<i>Eve</i> ${hostile}`), rows[1]);
      assert.ok(rows[1].includes('<script>window.pwned=2</script>'), rows[1]);
      assert.equal(await text(page, '#q-title'), '<i>Eve</i> möchte helfen.');
      assert.ok((await text(page, '.sas-box')).includes('<b>1</b>'));
      assert.equal(await text(page, '#view-active h1'), 'Verbunden mit <i>Eve</i>');
      assert.equal(await text(page, '#w-last'), `💬 ${hostile}`);
      assert.equal(await page.locator('#feed img, #feed script, #feed i, #feed u, #q-title i').count(), 0);
      assert.equal(await page.evaluate(() => window.pwned), undefined);
    });
  });

  test('activities: de-CH clock, newest on top, snapshot order, last-action line', async () => {
    const activities = [
      { time: '2024-03-05T07:03:00.123456789+00:00', operator: 'Anna', text: 'hat die Sitzung übernommen',
        detail: 'Sicherheitscode 123 456' },
      { time: '2024-03-05T23:59:59Z', operator: 'Anna', text: 'liest Systeminformationen' },
    ];
    await withPage({ snapshot: snapshot({ state: activeState(), activities }) }, async (page) => {
      assert.deepEqual(await page.locator('#feed .row time').allTextContents(), ['00:59', '08:03']);
      assert.equal(await page.locator('#feed .row.enter').count(), 0, 'snapshot rows come without animation');
      assert.equal(await page.locator('#feed .placeholder').count(), 0);
      assert.equal(await text(page, '#w-last'), 'liest Systeminformationen');
      await emit(page, 'activity', { time: '2024-03-05T13:05:09.5+00:00', operator: 'Anna',
                                     text: 'lädt eine Datei hoch', detail: '/tmp/a.txt' });
      assert.equal(await text(page, '#feed .row time'), '14:05');
      assert.equal(await text(page, '#feed .row .detail'), '/tmp/a.txt');
      assert.equal(await text(page, '#w-last'), 'lädt eine Datei hoch: /tmp/a.txt');
    });
  });

  test('chat lines of both sides', async () => {
    await withPage({ snapshot: snapshot({ state: activeState() }) }, async (page) => {
      await emit(page, 'chat', { time: '2024-03-05T13:04:00Z', from: 'supporter', name: 'Anna', text: 'Hallo!' });
      await emit(page, 'chat', { time: '2024-03-05T13:05:00Z', from: 'customer', name: 'Sie', text: 'Danke' });
      assert.deepEqual(await page.locator('#feed .row p').allTextContents(), ['Sie: Danke', 'Anna: Hallo!']);
      assert.equal(await page.locator('#feed .row.supporter').count(), 1);
      assert.equal(await text(page, '#w-last'), '💬 Hallo!', 'own lines leave the last action alone');
    });
  });

  test('a chat field of spaces sends nothing; a line is trimmed, sent and cleared', async () => {
    await withPage({ snapshot: snapshot({ state: activeState() }) }, async (page) => {
      await page.fill('#chat-text', '   ');
      await page.press('#chat-text', 'Enter');
      await page.click('#chat button');
      assert.deepEqual(await calls(page, 'SendChat'), []);
      assert.equal(await page.inputValue('#chat-text'), '   ');
      await page.fill('#chat-text', '  Geht wieder  ');
      await page.press('#chat-text', 'Enter');
      await page.fill('#chat-text', 'Danke');
      await page.click('#chat button');
      assert.deepEqual(await calls(page, 'SendChat'), [['Geht wieder'], ['Danke']]);
      assert.equal(await page.inputValue('#chat-text'), '');
    });
  });

  test('a new session empties the feed and connects', async () => {
    const activities = [{ time: '2024-03-05T13:00:00Z', operator: 'Anna', text: 'hat die Sitzung beendet' }];
    await withPage({ snapshot: snapshot({ state: { phase: 'ended' }, activities }) }, async (page) => {
      await page.getByRole('button', { name: 'Neue Sitzung starten', exact: true }).click();
      assert.equal(await text(page, '#feed'), 'Noch keine Aktionen.');
      assert.deepEqual(await calls(page, 'Connect'), [[]]);
    });
  });
});

describe('time', () => {
  const elapsed = [
    { since: T0 - 59000, want: '00:59', after1s: '01:00' },
    { since: T0 - 3600000, want: '1:00:00', after1s: '1:00:01' },
    { since: T0 - 36005999, want: '10:00:05', after1s: '10:00:06' },
    { since: T0 + 5000, want: '00:00', after1s: '00:00' },
  ];
  for (const c of elapsed) {
    test(`elapsed time ${T0 - c.since} ms shows ${c.want}`, async () => {
      await withPage({ snapshot: snapshot({ state: activeState({ since: c.since }) }) }, async (page) => {
        assert.equal(await text(page, '#elapsed'), c.want);
        await page.clock.runFor(1000);
        assert.equal(await text(page, '#elapsed'), c.after1s);
      });
    });
  }

  test('"error" without message, then Connect 4 seconds later; a new error restarts the wait', async () => {
    await withPage({}, async (page) => {
      await emit(page, 'state', { phase: 'error' });
      assert.deepEqual(await visibleViews(page), ['view-ended']);
      assert.equal(await text(page, '#ended-title'), 'Keine Verbindung');
      assert.equal(await text(page, '#ended-msg'),
                   'Bitte prüfen Sie Ihre Internetverbindung. Neuer Versuch in wenigen Sekunden …');
      await page.clock.runFor(3999);
      assert.deepEqual(await calls(page, 'Connect'), []);
      await page.clock.runFor(1);
      assert.deepEqual(await calls(page, 'Connect'), [[]]);

      await emit(page, 'state', { phase: 'error' });
      await page.clock.runFor(3000);
      await emit(page, 'state', { phase: 'error', message: 'Server nicht erreichbar.' });
      await page.clock.runFor(3999);
      assert.equal((await calls(page, 'Connect')).length, 1);
      await page.clock.runFor(1);
      assert.equal((await calls(page, 'Connect')).length, 2);
    });
  });

  test('"Code kopieren" reads "Kopiert ✓" for 1600 ms', async () => {
    await withPage({ snapshot: snapshot({ state: { phase: 'ready', code: kCode } }) }, async (page) => {
      await page.click('#copy');
      assert.deepEqual(await calls(page, 'CopyCode'), [[]]);
      assert.equal(await text(page, '#copy-label'), 'Kopiert ✓');
      await page.clock.runFor(1599);
      assert.equal(await text(page, '#copy-label'), 'Kopiert ✓');
      await page.clock.runFor(1);
      assert.equal(await text(page, '#copy-label'), 'Code kopieren');
    });
  });
});

describe('updating', () => {
  test('shows the version, and "" restores the phase from a fresh snapshot', async () => {
    await withPage({ snapshot: snapshot({ state: activeState() }) }, async (page) => {
      await emit(page, 'updating', '0.6.0');
      assert.deepEqual(await visibleViews(page), ['view-connecting']);
      assert.equal(await text(page, '#connecting-msg'), 'Wird aktualisiert auf Version 0.6.0 …');
      await setResult(page, 'GetSnapshot', snapshot({ state: { phase: 'ready', code: '111222333' } }));
      await emit(page, 'updating', '');
      await page.waitForFunction(() => document.getElementById('view-ready').classList.contains('on'));
      assert.deepEqual(await visibleViews(page), ['view-ready']);
      assert.equal(await text(page, '#code'), '111222333');
      assert.equal(await text(page, '#connecting-msg'), 'Verbinde mit Tarnu …');
    });
  });

  test('"" with a snapshot without phase keeps the connecting view', async () => {
    await withPage({}, async (page) => {
      await emit(page, 'updating', '0.6.0');
      await setResult(page, 'GetSnapshot', snapshot({ state: { phase: '' } }));
      await emit(page, 'updating', '');
      await page.waitForFunction(() => window.fake.callsOf('GetSnapshot').length === 2);
      assert.deepEqual(await visibleViews(page), ['view-connecting']);
      assert.equal(await text(page, '#connecting-msg'), 'Verbinde mit Tarnu …');
    });
  });
});

describe('controls', () => {
  test('buttons call their operations', async () => {
    const clicks = [
      ['.topbar [title=Minimieren]', 'Minimise', []],
      ['.topbar [title=Schliessen]', 'Quit', []],
      ['button >> text=Als kleines Fenster anzeigen', 'SetCompact', [true]],
      ['button >> text=Sitzung beenden', 'End', []],
    ];
    await withPage({ snapshot: snapshot({ state: activeState() }) }, async (page) => {
      for (const [selector, method, args] of clicks) {
        await page.click(selector);
        assert.deepEqual(await calls(page, method), [args], selector);
      }
    });
    const widgetClicks = [
      ['.w-head [title=Minimieren]', 'Minimise', []],
      ['.w-head [title=Beenden]', 'Quit', []],
      ['.w-actions >> text=Details', 'SetCompact', [false]],
      ['.w-actions >> text=Beenden', 'End', []],
    ];
    await withPage({ snapshot: snapshot({ compact: true, state: activeState() }), compact: true }, async (page) => {
      for (const [selector, method, args] of widgetClicks) {
        await page.click(selector);
        assert.deepEqual(await calls(page, method), [args], selector);
      }
    });
  });
});

describe('permissions', () => {
  test('panel, flags and the guided flow through both steps', async () => {
    const results = { Permissions: { screen: false, control: false } };
    await withPage({ snapshot: snapshot({ state: activeState() }), results }, async (page) => {
      await page.waitForFunction(() => !document.getElementById('perm').hidden);
      assert.equal(await page.innerText('#perm p'), 'Damit Tarnu Ihren Bildschirm sehen und bedienen kann:');
      assert.equal(await shown(page, '#view-active [data-flag=perm]'), true);
      assert.equal(await page.getAttribute('#view-active [data-flag=perm]', 'title'), 'Klicken zum Beheben');
      assert.equal(await shown(page, '#perm-step'), false);

      await page.click('#guide');
      await page.waitForFunction(() => window.fake.callsOf('OpenPrivacy').length === 1);
      assert.deepEqual(await calls(page, 'OpenPrivacy'), [['control']]);
      await page.waitForFunction(() => !document.getElementById('perm-step').hidden);
      assert.equal(await text(page, '#perm-step'), 'Schritt 1 von 2: Bedienungshilfen einschalten …');

      await setResult(page, 'Permissions', { screen: false, control: true });
      await page.clock.runFor(1500);
      await page.waitForFunction(() => window.fake.callsOf('OpenPrivacy').length === 2);
      assert.deepEqual(await calls(page, 'OpenPrivacy'), [['control'], ['screen']]);
      assert.equal(await text(page, '#perm-step'),
                   'Schritt 2 von 2: Bildschirmaufnahme einschalten, danach «App neu starten».');
      assert.equal(await page.innerText('#perm p'), 'Damit Tarnu Ihren Bildschirm sehen kann:');

      await page.getByRole('button', { name: 'App neu starten', exact: true }).click();
      assert.deepEqual(await calls(page, 'Relaunch'), [[]]);

      await setResult(page, 'Permissions', { screen: true, control: true });
      await page.clock.runFor(1500);
      await page.waitForFunction(() => document.getElementById('perm').hidden);
      assert.equal(await text(page, '#perm-step'), 'Fertig ✓');
      assert.equal(await shown(page, '[data-flag=perm]'), false);
      assert.equal((await calls(page, 'OpenPrivacy')).length, 2);
    });
  });

  test('the guided flow starts at the screen step when control is granted', async () => {
    const results = { Permissions: { screen: false, control: true } };
    await withPage({ snapshot: snapshot({ state: activeState() }), results }, async (page) => {
      await page.click('#guide');
      await page.waitForFunction(() => window.fake.callsOf('OpenPrivacy').length === 1);
      assert.deepEqual(await calls(page, 'OpenPrivacy'), [['screen']]);
    });
  });

  test('the missing-permission flag in the widget opens the full window', async () => {
    const results = { Permissions: { screen: false, control: true } };
    const snap = snapshot({ compact: true, state: activeState() });
    await withPage({ snapshot: snap, results, compact: true }, async (page) => {
      await page.click('.widget [data-flag=perm]');
      assert.deepEqual(await calls(page, 'SetCompact'), [[false]]);
    });
  });
});

describe('admin area', () => {
  const cases = [
    { name: 'hidden on macOS', os: 'darwin', status: { os: 'darwin', elevated: true, service: false },
      want: null },
    { name: 'service', os: 'windows', status: { os: 'windows', elevated: true, service: true },
      want: '🛡 Tarnu-Dienst aktiv – Admin-Dialoge und Neustarts werden unterstützt.' },
    { name: 'elevated with service installed', os: 'windows', status: { os: 'windows', elevated: true },
      service: { installed: true }, want: '🛡 Administratorrechte aktiv' },
    { name: 'elevated without service', os: 'windows', status: { os: 'windows', elevated: true },
      service: { installed: false }, want: '🛡 Administratorrechte aktivDienst installieren' },
    { name: 'ordinary user', os: 'windows', status: { os: 'windows', elevated: false, service: false },
      want: '🛡 Ohne Administratorrechte.Mit Admin-Rechten neu starten' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const results = { AdminStatus: c.status, ServiceStatus: c.service ?? null };
      await withPage({ snapshot: snapshot({ os: c.os, state: activeState() }), results }, async (page) => {
        await page.waitForFunction(() => window.fake.callsOf('AdminStatus').length === 1);
        if (c.want === null) {
          assert.equal(await shown(page, '#admin'), false);
        } else {
          await page.waitForFunction((w) => document.getElementById('admin').textContent === w, c.want);
        }
      });
    });
  }

  test('installing the service, and the errors shown', async () => {
    const results = { AdminStatus: { os: 'windows', elevated: true }, ServiceStatus: { installed: false } };
    await withPage({ snapshot: snapshot({ os: 'windows', state: activeState() }), results }, async (page) => {
      await page.evaluate(() => window.fake.hold('InstallService'));
      await page.getByRole('button', { name: 'Dienst installieren', exact: true }).click();
      const button = page.locator('#admin button');
      assert.equal(await button.textContent(), 'Installiere …');
      assert.equal(await button.isDisabled(), true);
      await page.evaluate(() => window.fake.release('InstallService', 'Zugriff verweigert'));
      await page.waitForFunction(() => document.getElementById('admin').textContent === '⚠ Zugriff verweigert');
      assert.deepEqual(await calls(page, 'InstallService'), [[]]);
    });
    const relaunch = { AdminStatus: { os: 'windows', elevated: false } };
    await withPage({ snapshot: snapshot({ os: 'windows', state: activeState() }), results: relaunch,
                     errors: { RelaunchAdmin: 'abgebrochen' } }, async (page) => {
      await page.getByRole('button', { name: 'Mit Admin-Rechten neu starten', exact: true }).click();
      await page.waitForFunction(() => document.getElementById('admin').textContent === '⚠ abgebrochen');
    });
  });

  test('a successful install renders the area again', async () => {
    const results = { AdminStatus: { os: 'windows', elevated: true }, ServiceStatus: { installed: false } };
    await withPage({ snapshot: snapshot({ os: 'windows', state: activeState() }), results }, async (page) => {
      await setResult(page, 'ServiceStatus', { installed: true });
      await page.getByRole('button', { name: 'Dienst installieren', exact: true }).click();
      await page.waitForFunction(() => document.getElementById('admin').textContent === '🛡 Administratorrechte aktiv');
      assert.equal((await calls(page, 'AdminStatus')).length, 2);
    });
  });
});

describe('content policy', () => {
  test('the page runs only its own script files; a script written into it is refused', async () => {
    await withPage({}, async (page) => {
      // A script element runs as it is inserted, when it runs at all.
      const ran = await page.evaluate(() => {
        const script = document.createElement('script');
        script.textContent = 'window.inlineRan = true;';
        document.head.append(script);
        return window.inlineRan === true;
      });
      assert.equal(ran, false);
      const policy = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
      assert.match(policy, /script-src 'self';/);
      assert.doesNotMatch(policy, /script-src[^;]*unsafe-inline/);
      // The page's own file did run under the same policy.
      assert.equal(await text(page, 'footer'), 'Tarnu Fernwartung 0.5.7');
    });
  });
});
