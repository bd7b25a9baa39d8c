// Model-written and file text never runs in any page: it is sanitised or shown as text, and the
// page's Content-Security-Policy stops injected code even past the sanitiser.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { useBrowser, openPage, assertNothingRan, EVIL, PAGES_DIR, PNG_1PX } from './helper.mjs';
import * as F from './fixtures.mjs';

const ctx = useBrowser();
const PAGES = ['panel', 'settings', 'welcome', 'review'];

async function imagesSettled(p) {
  await p.page.waitForFunction(() => [...document.images].every((i) => i.complete));
}

// Feeds every value that comes from a model or a file with EVIL, through each window.app call.
const FEED = {
  async panel(p) {
    await p.call('init', F.initPayload(PNG_1PX, { ctx: EVIL, pinned: [EVIL], taglist: [EVIL] }));
    await p.call('status', EVIL);
    const evilCard = F.card({ section_title: EVIL, text: 'Keep <b>bold</b> {{c1::x}}' + EVIL, answer: EVIL, extra: EVIL + '<br>end',
      tags: [EVIL], rationale: EVIL, framework_tags: [EVIL] });
    await p.call('setCards', F.cardsPayload({ cards: [evilCard, F.card({ kind: 'basic', answer: EVIL })], source_summary: EVIL,
      figures: [{ id: 'f0', label: EVIL, for_cards: [0], thumb: 'javascript:alert(1)' }] }));
    await p.call('replaceCard', 1, F.card({ kind: 'basic', text: EVIL, answer: EVIL }));
    await p.call('reviseFailed', 0, EVIL);
    await p.call('error', EVIL);
    await imagesSettled(p);
    await assertNothingRan(p);
    // Accepting keeps the sanitised formatting and cloze markers, and nothing active.
    await p.page.click('#primary');
    const accept = await p.last();
    assert.equal(accept.action, 'accept');
    const text = accept.cards[0].text;
    assert.ok(text.startsWith('Keep <b>bold</b> {{c1::x}}'), text);
    assert.doesNotMatch(JSON.stringify(accept.cards), /onerror|onclick|onload|<script|<iframe|<form|javascript:|url\(/i);
    assert.ok(accept.cards[0].extra.endsWith('<br>end'));
    assert.equal(await p.page.locator('#ctx').innerText(), EVIL, 'the context line is text');
    await p.call('setMasks', F.masksPayload(PNG_1PX, { masks: [{ label: EVIL, left: 0.1, top: 0.1, width: 0.2, height: 0.2, group: 1 }], header: EVIL, extra: EVIL, tags: [EVIL] }));
    await imagesSettled(p);
    await assertNothingRan(p);
    assert.equal(await p.page.inputValue('#io-header'), EVIL);
  },
  async settings(p) {
    await p.call('init', F.settingsInit({
      cfg: F.config({ domain_notes: EVIL, deck_name: EVIL, tag_vocab: [EVIL] }),
      profiles: [['general', EVIL], [EVIL, EVIL]],
      tags: { count: 3, source: EVIL, imported_at: EVIL, decks: [EVIL] },
      roots: [[EVIL, 3]], anki_profiles: [EVIL], workspace: EVIL,
    }));
    await p.call('preview', [EVIL]);
    await p.call('tags', { count: 1, source: EVIL, imported_at: '', decks: [EVIL] }, [[EVIL, 1]], EVIL);
    await p.call('decks', [EVIL]);
    await p.call('status', EVIL, true);
    await imagesSettled(p);
    await assertNothingRan(p);
    assert.ok((await p.page.locator('#tags-summary').innerText()).includes(EVIL));
  },
  async welcome(p) {
    await p.call('init', F.welcomeState({ key_label: EVIL, hotkey: EVIL, text_hotkey: EVIL }));
    await p.call('state', F.welcomeState({ key_label: EVIL }));
    await p.call('status', EVIL, true);
    await imagesSettled(p);
    await assertNothingRan(p);
    assert.equal(await p.page.locator('#key-desc').innerText(), EVIL);
  },
  async review(p) {
    const evil = F.storedCard({ section_title: EVIL, text: '<b>kept</b> ' + EVIL, answer: EVIL, extra: EVIL, personal_notes: EVIL, tags: [EVIL] });
    const io = F.storedCard({ id: 'ab', kind: 'image_occlusion', text: '[image occlusion]', section_title: EVIL,
      masks: [{ label: EVIL, left: 0, top: 0, width: 1, height: 1, group: 1 }], image_data: 'javascript:alert(1)' });
    await p.call('init', { title: EVIL, cards: [evil, io] });
    await p.call('status', EVIL);
    await imagesSettled(p);
    await assertNothingRan(p);
    assert.equal(await p.page.locator('#title').innerText(), EVIL);
    // Editing shows the sanitised HTML and saving sends nothing active.
    await p.page.click('.rcard >> nth=0 >> [data-act="edit"]');
    await imagesSettled(p);
    await assertNothingRan(p);
    await p.page.click('#edit-text');
    await p.page.keyboard.press('Control+End');
    await p.page.keyboard.type('!');
    await p.page.keyboard.press('Control+Enter');
    const msg = await p.last();
    assert.ok(msg.card.text.startsWith('<b>kept</b> '), msg.card.text);
    assert.doesNotMatch(msg.card.text, /onerror|<script|<iframe|javascript:|url\(/i);
  },
};

describe('model text never runs', () => {
  for (const name of PAGES) {
    test(`${name}: every value from a model or file is sanitised or shown as text`, async () => {
      const p = await openPage(ctx, name);
      try {
        await FEED[name](p);
      } finally {
        await p.close();
      }
    });
  }
});

describe('the policy stops code that got past the sanitiser', () => {
  for (const name of PAGES) {
    test(`${name}: an injected handler and script are refused`, async () => {
      const p = await openPage(ctx, name);
      try {
        const blocked = await p.page.evaluate(() => new Promise((resolve) => {
          const seen = [];
          document.addEventListener('securitypolicyviolation', (e) => {
            seen.push(e.effectiveDirective);
            if (seen.length === 3) resolve(seen.sort());
          });
          const box = document.createElement('div');
          box.innerHTML = '<img src="data:image/png;base64,AAAA" onerror="window.webkit.messageHandlers.vorn.postMessage(\'pwned\')">';
          document.body.append(box);
          const s = document.createElement('script');
          s.textContent = 'window.webkit.messageHandlers.vorn.postMessage("pwned-script")';
          document.body.append(s);
          const img = new Image();
          img.src = 'https://example.invalid/pixel.png';
          document.body.append(img);
        }));
        assert.deepEqual(blocked, ['img-src', 'script-src-attr', 'script-src-elem']);
        const posted = await p.posted();
        assert.ok(!JSON.stringify(posted).includes('pwned'), JSON.stringify(posted));
      } finally {
        await p.close();
      }
    });
  }

  test('each built page allows exactly its one inline script by hash, and nothing from outside', () => {
    for (const name of PAGES) {
      const html = readFileSync(join(PAGES_DIR, name + '.html'), 'utf8');
      const csp = /<meta http-equiv="Content-Security-Policy" content="([^"]+)">/.exec(html);
      assert.ok(csp, `${name} has a policy`);
      assert.ok(html.indexOf(csp[0]) < html.indexOf('<style>'), 'the policy comes before any content');
      const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)];
      assert.equal(scripts.length, 1, `${name} has one inline script`);
      assert.doesNotMatch(html, /<script\s+src|<link\s/i);
      const hash = createHash('sha256').update(scripts[0][1], 'utf8').digest('base64');
      const directives = Object.fromEntries(csp[1].split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v.join(' ')]));
      assert.equal(directives['default-src'], "'none'");
      assert.equal(directives['script-src'], `'sha256-${hash}'`);
      assert.equal(directives['style-src'], "'unsafe-inline'");
      assert.equal(directives['img-src'], 'data:');
      assert.equal(directives['connect-src'], "'none'");
      assert.ok(scripts[0][1].includes('DOMPurify'), 'the sanitiser is inlined');
    }
  });
});

describe('the sanitiser', () => {
  const CASES = [
    ['formatting, line breaks, lists and code stay', '<b>b</b><i>i</i><u>u</u><sub>2</sub><br><ul><li>x</li></ul><ol><li>y</li></ol><code>c</code><pre>p</pre>',
      '<b>b</b><i>i</i><u>u</u><sub>2</sub><br><ul><li>x</li></ul><ol><li>y</li></ol><code>c</code><pre>p</pre>'],
    ['cloze markers and their hints stay', '{{c1::a::hint}} &amp; {{c2::<b>b</b>}}', '{{c1::a::hint}} &amp; {{c2::<b>b</b>}}'],
    ['a data image stays', `<img src="${PNG_1PX}" alt="x">`, `<img src="${PNG_1PX}" alt="x">`],
    ['an image from anywhere else goes', '<img src="https://example.invalid/a.png">a', 'a'],
    ['scripts go', 'a<script>alert(1)</script>b', 'ab'],
    ['event handlers go', '<b onclick="x()" onmouseover="y()">b</b>', '<b>b</b>'],
    ['links keep their text but not their target', '<a href="https://example.invalid/" target="_blank">go</a>', '<a>go</a>'],
    ['javascript links go', '<a href="javascript:alert(1)">go</a>', '<a>go</a>'],
    ['styles that load go, plain styles stay', '<span style="background:url(https://x.invalid/a.png)">a</span><span style="color: red">b</span>',
      '<span>a</span><span style="color: red">b</span>'],
    ['forms and their fields go, their text stays', '<form action="https://x.invalid"><input value="1"><button>b</button></form>t', 'bt'],
    ['frames, objects and embeds go', '<iframe src="https://x.invalid"></iframe><object data="x"></object><embed src="x">t', 't'],
    ['style and link elements go', '<style>body{background:url(x)}</style><link rel="stylesheet" href="x">t', 't'],
    ['svg with handlers goes', '<svg onload="alert(1)"><circle r="1"></circle></svg>t', 't'],
    ['tables keep their spans', '<table><tbody><tr><td colspan="2">a</td></tr></tbody></table>', '<table><tbody><tr><td colspan="2">a</td></tr></tbody></table>'],
  ];

  test('keeps what a card needs and drops what could run or load', async () => {
    const p = await openPage(ctx, 'panel');
    try {
      for (const [name, input, want] of CASES) {
        assert.equal(await p.page.evaluate((html) => window.Vorn.sanitize(html), input), want, name);
      }
      // Media files of accepted cards survive an edit in today's cards, nothing else does.
      const kept = await p.page.evaluate(() => window.Vorn.restoreMedia(window.Vorn.sanitizeKeepingMedia(
        'a<img src="vorn-ab-f0.png"><img src="../../etc/passwd.png"><img src="https://x.invalid/a.png">')));
      assert.equal(kept, 'a<img src="vorn-ab-f0.png">');
    } finally {
      await p.close();
    }
  });
});
