// The capture window's page, driven as the application drives it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage } from './helper.mjs';
import * as F from './fixtures.mjs';

let fig;
const ctx = useBrowser(async (c) => { fig = await F.makeFigure(c.browser); });

async function withPanel(fn) {
  const p = await openPage(ctx, 'panel');
  try {
    await fn(p);
    assert.deepEqual(p.problems, [], 'no script or console error');
  } finally {
    await p.close();
  }
}

// The host's focus script after showing the window.
const FOCUS_SCRIPT = `setTimeout(function(){var c=document.getElementById('content');
  if(c&&!c.classList.contains('hidden')){c.focus();}else{var h=document.getElementById('hint');if(h){h.focus();}}},120)`;

async function reviewing(p, payload = F.cardsPayload()) {
  await p.call('init', F.initPayload(fig));
  await p.call('setCards', payload);
}

describe('input', () => {
  test('init with an image shows it, hides the text box and focuses the hint; typing then Enter asks for cards', () => withPanel(async (p) => {
    await p.call('init', F.initPayload(fig, { mode: 'missed_question', depth: 'core' }));
    await p.page.evaluate(FOCUS_SCRIPT);
    await p.page.waitForFunction(() => document.activeElement && document.activeElement.id === 'hint');
    assert.ok(await p.page.locator('#content').evaluate((el) => el.classList.contains('hidden')));
    assert.ok(await p.visible('#thumb'));
    assert.equal(await p.page.locator('#thumb').getAttribute('src'), fig);
    assert.equal(await p.text('#ctx'), 'Document Viewer · Gray\u2019s Anatomy.pdf · p.134 · Thorax - Mediastinum');
    assert.equal(await p.page.locator('#ctx').getAttribute('title'), 'Document Viewer · Gray\u2019s Anatomy.pdf · p.134 · Thorax - Mediastinum');
    assert.equal(await p.page.inputValue('#mode'), 'missed_question');
    assert.equal(await p.page.inputValue('#depth'), 'core');
    assert.deepEqual(await p.page.locator('#tags .chip-text').allInnerTexts(), ['Anatomy::Heart']);
    assert.equal(await p.page.locator('#taglist option').count(), F.TAGLIST.length);
    await p.page.keyboard.type('Focus on the chambers');
    await p.page.keyboard.press('Enter');
    assert.deepEqual(await p.last(), { action: 'generate', hint: 'Focus on the chambers', mode: 'missed_question', depth: 'core' });
    assert.equal(await p.text('#phase'), 'Working…');
  }));

  test('a capture from a web page shows its site, and the whole address when the line is pointed at', () => withPanel(async (p) => {
    const line = 'Firefox ESR · Krebs cycle · en.example.org';
    await p.call('init', F.initPayload(fig, { ctx: line, url: 'https://en.example.org/wiki/Krebs_cycle' }));
    assert.equal(await p.text('#ctx'), line);
    assert.equal(await p.page.locator('#ctx').getAttribute('title'), line + '\nhttps://en.example.org/wiki/Krebs_cycle');
  }));

  test('a text-only capture focuses the text box; Shift+Enter makes a line, Enter sends the text', () => withPanel(async (p) => {
    await p.call('init', F.initPayload('', { status: F.TEXT_ONLY_STATUS, ctx: '' }));
    await p.page.evaluate(FOCUS_SCRIPT);
    await p.page.waitForFunction(() => document.activeElement && document.activeElement.id === 'content');
    assert.equal(await p.text('#status'), F.TEXT_ONLY_STATUS);
    assert.equal(await p.visible('#thumb-wrap'), false);
    await p.page.keyboard.type('Line one');
    await p.page.keyboard.press('Shift+Enter');
    await p.page.keyboard.type('Line two \u00e9\u2013\ud83d\ude00');
    assert.deepEqual(await p.posted(), []);
    await p.page.keyboard.press('Enter');
    assert.deepEqual(await p.last(), { action: 'generate', hint: '', mode: 'textbook', depth: 'standard', text: 'Line one\nLine two \u00e9\u2013\ud83d\ude00' });
    const legend = await p.text('#legend');
    for (const k of ['Enter', 'Shift+Enter', 'Esc']) assert.ok(legend.includes(k), legend);
  }));

  test('unknown mode and depth fall back to textbook and standard; the button asks as Enter does', () => withPanel(async (p) => {
    await p.call('init', F.initPayload(fig, { mode: 'weird', depth: '' }));
    await p.page.click('#primary');
    assert.deepEqual(await p.last(), { action: 'generate', hint: '', mode: 'textbook', depth: 'standard' });
  }));

  test('in image occlusion mode Enter asks for masks with the hint only', () => withPanel(async (p) => {
    await p.call('init', F.initPayload(fig));
    await p.page.selectOption('#mode', 'image_occlusion');
    assert.equal(await p.text('#primary'), 'Find labels');
    await p.page.click('#hint');
    await p.page.keyboard.type('label the chambers');
    await p.page.keyboard.press('Enter');
    assert.deepEqual(await p.last(), { action: 'io_generate', hint: 'label the chambers' });
  }));

  test('Esc and the Discard button cancel', () => withPanel(async (p) => {
    await p.call('init', F.initPayload(fig));
    await p.page.keyboard.press('Escape');
    await p.page.click('#cancel');
    assert.deepEqual(await p.waitPosted(2), [{ action: 'cancel' }, { action: 'cancel' }]);
  }));

  test('error and status are shown where the learner looks; error ends the wait', () => withPanel(async (p) => {
    await p.call('init', F.initPayload('', { status: F.TEXT_ONLY_STATUS }));
    await p.page.keyboard.press('Enter');
    assert.equal(await p.page.locator('#primary').isDisabled(), true);
    await p.call('error', 'Paste or type the material first');
    assert.equal(await p.text('#error'), 'Paste or type the material first');
    assert.equal(await p.page.locator('#error').getAttribute('role'), 'alert');
    assert.equal(await p.page.locator('#primary').isDisabled(), false);
    await p.call('status', 'Accept or discard the current cards first (Enter / Esc)');
    assert.equal(await p.text('#status'), 'Accept or discard the current cards first (Enter / Esc)');
    await p.call('error', '<b>not markup</b>');
    assert.equal(await p.text('#error'), '<b>not markup</b>');
  }));
});

describe('card review', () => {
  test('setCards shows every card, the summary and the generation details, without moving the frame', () => withPanel(async (p) => {
    await p.call('init', F.initPayload(fig));
    const frame = async () => ({ main: await p.page.locator('main').boundingBox(), footer: await p.page.locator('footer').boundingBox() });
    const before = await frame();
    await p.call('setCards', F.cardsPayload({ hint_addressed: false, units: 2 }));
    assert.deepEqual(await frame(), before, 'header, middle and footer keep their place');
    assert.equal(await p.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, 'no horizontal scrolling');
    assert.equal(await p.page.locator('#cards .card').count(), 3);
    assert.equal(await p.page.locator('#cards .card').nth(0).locator('.field.text').innerHTML(),
      'The {{c1::left ventricle}} pumps blood into the {{c2::aorta}}.');
    assert.equal(await p.page.locator('#cards .card').nth(1).locator('.field.answer').innerHTML(), 'The <b>mitral</b> (bicuspid) valve');
    assert.equal(await p.page.inputValue('#cards .card:nth-child(2) select.kind'), 'basic');
    assert.match(await p.text('#summary'), /3 cards · A labelled diagram/);
    assert.equal(await p.text('#meta'), '4.2 s · 57 captures left · used 2');
    assert.ok(await p.visible('#hint-warning'));
    assert.equal(await p.text('#primary'), 'Accept 3 cards');
    assert.deepEqual(await p.page.locator('#cards .card:nth-child(2) .suggested').allInnerTexts(), ['+ Anatomy::Heart::Valves']);
  }));

  test('a card that repeats an earlier one is marked with the match, and may still be accepted', () => withPanel(async (p) => {
    await reviewing(p, F.duplicateCardsPayload());
    const marks = p.page.locator('#cards .card .dup-mark');
    assert.equal(await marks.count(), 2);
    assert.equal(await p.page.locator('#cards .card').nth(2).locator('.dup-mark').count(), 0);
    assert.equal(await marks.nth(0).locator('strong').innerText(), 'Already in your collection');
    assert.equal(await marks.nth(0).locator('.dup-text').innerText(), 'The left ventricle pumps blood into the aorta.');
    assert.equal(await marks.nth(1).locator('strong').innerText(), 'Already filed on 2026-12-09');
    assert.equal(await marks.nth(1).getAttribute('role'), 'note');
    await p.page.locator('main').focus();
    await p.page.keyboard.press('Enter');
    const msg = await p.last();
    assert.equal(msg.action, 'accept');
    assert.equal(msg.cards.length, 3);
  }));

  test('Enter accepts with the edited cards, tags, pinned tags, mode and chosen figures', () => withPanel(async (p) => {
    await reviewing(p, F.cardsPayload({ figures: [
      { id: 'f0', label: 'Heart', for_cards: [0], thumb: fig },
      { id: 'f1', label: 'Valves', for_cards: [], thumb: fig },
    ] }));
    // Edit card 2's answer, leave card 3 out, add a suggested tag, unpin the pinned one, choose f1.
    await p.page.click('#cards .card:nth-child(2) .field.answer');
    await p.page.keyboard.press('End');
    await p.page.keyboard.type(' (two cusps)');
    await p.page.click('#cards .card:nth-child(3) [data-act="exclude"]');
    await p.page.click('#cards .card:nth-child(2) .suggested');
    await p.page.click('#tags [data-tag="Anatomy::Heart"] .pin');
    await p.page.click('#tag-input');
    await p.page.keyboard.type('Exam::Block2');
    await p.page.keyboard.press('Enter');
    await p.page.click('#tags [data-tag="Exam::Block2"] .pin');
    await p.page.check('[data-figure="f1"]');
    assert.deepEqual(await p.posted(), []);
    await p.page.click('#cards .card:nth-child(1) .field.extra');
    await p.page.keyboard.press('Enter');
    const msg = await p.last();
    assert.deepEqual(msg, {
      action: 'accept',
      tags: ['Anatomy::Heart', 'Cardio', 'Cardio::Valves', 'Anatomy::Heart::Valves', 'Exam::Block2'],
      pinned: ['Exam::Block2'],
      mode: 'textbook',
      figures: [{ id: 'f1' }],
      cards: [
        { kind: 'cloze', section_title: 'Thorax - Mediastinum', text: 'The {{c1::left ventricle}} pumps blood into the {{c2::aorta}}.',
          answer: '', extra: 'Its wall is about <b>three times</b> thicker than the right ventricle\u2019s.', idx: 0, confidence: 0.92 },
        { kind: 'basic', section_title: 'Thorax - Mediastinum', text: 'Which valve separates the <i>left atrium</i> from the left ventricle?',
          answer: 'The <b>mitral</b> (bicuspid) valve (two cusps)', extra: '', idx: 1, confidence: 0.81 },
      ],
    });
  }));

  test('the Accept button, kind switch and section title edits reach the accepted card', () => withPanel(async (p) => {
    await reviewing(p, F.cardsPayload({ cards: [F.card()] }));
    await p.page.selectOption('#cards .card:nth-child(1) select.kind', 'basic');
    await p.page.fill('#cards .card:nth-child(1) input.section', 'Heart');
    await p.page.click('#primary');
    const msg = await p.last();
    assert.equal(msg.cards[0].kind, 'basic');
    assert.equal(msg.cards[0].section_title, 'Heart');
    assert.equal(msg.cards[0].text, 'The {{c1::left ventricle}} pumps blood into the {{c2::aorta}}.');
  }));

  test('replaceCard changes only that card, also with an index written 2.0', () => withPanel(async (p) => {
    await reviewing(p);
    await p.page.click('#cards .card:nth-child(1) .field.text');
    await p.page.keyboard.press('End');
    await p.page.keyboard.type(' Edited.');
    const before = await p.page.locator('#cards .card').evaluateAll((els) => els.map((e) => e.querySelector('.field.text').innerHTML));
    await p.page.evaluate('window.app.replaceCard(2.0, {"kind": "basic", "section_title": "New", "text": "Where is the <b>apex</b>?", "answer": "Fifth space", "extra": "", "tags": ["Anatomy::Thorax"], "confidence": 0.7, "rationale": ""})');
    const after = await p.page.locator('#cards .card').evaluateAll((els) => els.map((e) => e.querySelector('.field.text').innerHTML));
    assert.deepEqual(after.slice(0, 2), before.slice(0, 2));
    assert.equal(after[2], 'Where is the <b>apex</b>?');
    assert.equal(await p.page.inputValue('#cards .card:nth-child(3) input.section'), 'New');
    assert.equal(await p.text('#cards .card:nth-child(3) .field.answer'), 'Fifth space');
    assert.ok((await p.page.locator('#tags .chip-text').allInnerTexts()).includes('Anatomy::Thorax'));
  }));

  test('reviseFailed shows the message on that card only', () => withPanel(async (p) => {
    await reviewing(p);
    await p.call('reviseFailed', 1, 'Rate limited by the AI service. Wait a few seconds and press Enter again.');
    assert.equal(await p.text('#cards .card:nth-child(2) .card-note'), 'Rate limited by the AI service. Wait a few seconds and press Enter again.');
    assert.equal(await p.page.locator('.card-note').count(), 1);
  }));

  test('the revision box sends revise_card for the current card, or generate with a note for all', () => withPanel(async (p) => {
    await reviewing(p);
    await p.page.click('#cards .card:nth-child(2) .field.text');
    await p.page.keyboard.press('Alt+R');
    assert.ok(await p.visible('#revise-box'));
    assert.equal(await p.text('#scope-card-label'), 'card 2');
    await p.page.keyboard.type('make it shorter');
    await p.page.keyboard.press('Enter');
    const revise = await p.last();
    assert.equal(revise.action, 'revise_card');
    assert.equal(revise.index, 1);
    assert.equal(revise.note, 'make it shorter');
    assert.equal(revise.mode, 'textbook');
    assert.equal(revise.card.text, 'Which valve separates the <i>left atrium</i> from the left ventricle?');
    assert.deepEqual(revise.card.framework_tags, ['Anatomy::Heart::Valves', 'Cardio::Valves']);
    assert.equal(await p.visible('#revise-box'), false);
    assert.equal(await p.text('#cards .card:nth-child(2) .card-note'), 'Revising…');

    await p.page.keyboard.press('Alt+A');
    assert.ok(await p.page.isChecked('#scope-all'));
    await p.page.keyboard.type('all basic');
    await p.page.click('#revise-send');
    assert.deepEqual(await p.last(), { action: 'generate', hint: '', note: 'all basic', mode: 'textbook', depth: 'standard' });

    // Esc closes an open box without cancelling; a second Esc cancels.
    await p.page.click('#revise');
    await p.page.keyboard.press('Escape');
    assert.equal(await p.visible('#revise-box'), false);
    assert.equal((await p.posted()).length, 2);
    await p.page.keyboard.press('Escape');
    assert.deepEqual(await p.last(), { action: 'cancel' });
  }));

  test('init after a finished review returns to input with nothing left over', () => withPanel(async (p) => {
    await reviewing(p);
    await p.page.keyboard.press('Enter');
    await p.call('init', F.initPayload('', { status: F.TEXT_ONLY_STATUS, pinned: [] }));
    assert.ok(await p.visible('#input-view'));
    assert.equal(await p.visible('#cards-view'), false);
    assert.equal(await p.page.locator('#cards .card').count(), 0);
    assert.ok(await p.visible('#content'));
    assert.equal(await p.page.inputValue('#content'), '');
    assert.equal(await p.text('#meta'), '');
    assert.deepEqual(await p.page.locator('#tags .chip-text').allInnerTexts(), []);
    assert.equal(await p.text('#primary'), 'Make cards');
    await p.page.keyboard.type('fresh');
    await p.page.keyboard.press('Enter');
    assert.deepEqual(await p.last(), { action: 'generate', hint: '', mode: 'textbook', depth: 'standard', text: 'fresh' });
  }));

  test('Alt+↓ and Alt+↑ move between cards, Alt+X leaves the current one out, Alt+T goes to the tags', () => withPanel(async (p) => {
    await reviewing(p);
    await p.page.click('#cards .card:nth-child(1) .field.text');
    await p.page.keyboard.press('Alt+ArrowDown');
    await p.page.keyboard.press('Alt+ArrowDown');
    await p.page.keyboard.press('Alt+ArrowUp');
    assert.equal(await p.page.evaluate(() => document.activeElement.closest('.card').dataset.index), '1');
    await p.page.keyboard.press('Alt+X');
    assert.equal(await p.text('#primary'), 'Accept 2 cards');
    await p.page.keyboard.press('Alt+T');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'tag-input');
    await p.page.keyboard.press('Enter');
    const msg = await p.last();
    assert.deepEqual(msg.cards.map((c) => c.idx), [0, 2]);
  }));

  test('keys the page does not use stay with the input method, the focused button or the other phase', () => withPanel(async (p) => {
    const enter = { key: 'Enter', code: 'Enter' };
    await p.call('init', F.initPayload(fig));
    // An input method confirming its text with Enter keeps the key.
    assert.equal(await p.keydown('#hint', Object.assign({ isComposing: true }, enter)), false);
    // The keys of the card review are not taken before there are cards.
    assert.equal(await p.keydown('#hint', { key: 'r', code: 'KeyR', altKey: true }), false);
    assert.equal(await p.keydown('#hint', { key: '3', code: 'Digit3', altKey: true }), false);
    assert.deepEqual(await p.posted(), []);
    assert.equal(await p.keydown('#hint', enter), true);
    assert.equal((await p.last()).action, 'generate');

    await p.call('setCards', F.cardsPayload());
    // Enter on a focused button presses that button instead of accepting the cards.
    const pin = '#tags [data-tag="Anatomy::Heart"] .pin';
    await p.page.focus(pin);
    await p.page.keyboard.press('Enter');
    assert.equal(await p.page.locator(pin).getAttribute('aria-pressed'), 'false');
    assert.equal((await p.posted()).length, 1);
    // Alt+1…9 is a key of the card review; the mask keys are not.
    assert.equal(await p.keydown('#main', { key: '3', code: 'Digit3', altKey: true }), true);
    assert.equal(await p.text('#status'), 'Select words in a card\'s text first');
    assert.equal(await p.keydown('#main', { key: 'g', code: 'KeyG', altKey: true }), false);
  }));

  test('every key in use is in the legend', () => withPanel(async (p) => {
    await reviewing(p);
    const legend = await p.text('#legend');
    for (const k of ['Enter', 'Shift+Enter', 'Esc', 'Alt+R', 'Alt+A', 'Alt+↑', 'Alt+↓', 'Alt+X', 'Alt+C', 'Alt+1…9', 'Alt+U', 'Alt+N', 'Alt+T']) {
      assert.ok(legend.includes(k), `${k} in ${legend}`);
    }
  }));
});

describe('cloze aids keep the HTML', () => {
  // Each case: the card text, what to select (the visible words), the key, and the result.
  const CASES = [
    { name: 'wrap a word inside bold with the next number', text: 'The <b>left ventricle</b> pumps.<br>Line {{c1::two}}',
      select: 'ventricle', key: 'Alt+C', want: 'The <b>left {{c2::ventricle}}</b> pumps.<br>Line {{c1::two}}' },
    { name: 'wrap across bold and a line break with a chosen number', text: 'A <b>bold</b> word<br>next line',
      select: 'bold word\nnext', key: 'Alt+3', want: 'A <b>{{c3::bold</b> word<br>next}} line' },
    { name: 'surrounding spaces stay outside the new cloze', text: 'one <b>two</b> three',
      select: ' two ', key: 'Alt+1', want: 'one <b>{{c1::two}}</b> three' },
    { name: 'unwrap the cloze at the cursor', text: 'The {{c1::<b>left</b> ventricle}} and {{c2::aorta}}<br>end',
      caret: 'ventricle', key: 'Alt+U', want: 'The <b>left</b> ventricle and {{c2::aorta}}<br>end' },
    { name: 'unwrap a cloze with a hint', text: '{{c1::aorta::vessel}} <i>big</i>',
      caret: 'aorta', key: 'Alt+U', want: 'aorta <i>big</i>' },
    { name: 'renumber in order of appearance, shared numbers stay shared', text: '{{c3::a}} <b>{{c5::b}}</b><br>{{c3::c}} {{c2::d::h}}',
      caret: 'a', key: 'Alt+N', want: '{{c1::a}} <b>{{c2::b}}</b><br>{{c1::c}} {{c3::d::h}}' },
  ];

  // Selects the visible text `needle` (or puts the caret at its start) inside the first card's text.
  async function selectIn(p, needle, caret) {
    await p.page.evaluate(({ needle, caret }) => {
      const root = document.querySelector('#cards .card .field.text');
      const { Cloze } = window.Vorn;
      const text = Cloze.textOf(root);
      const at = root.innerText.replace(/\n/g, '') === text.value ? text.value.indexOf(needle.replace(/\n/g, '')) : -1;
      const start = at >= 0 ? at : text.value.indexOf(needle.replace(/\n/g, ''));
      const end = caret ? start : start + needle.replace(/\n/g, '').length;
      const a = Cloze.locate(text, start, true);
      const b = Cloze.locate(text, end, false);
      const r = document.createRange();
      r.setStart(a.node, a.offset);
      r.setEnd(b.node, b.offset);
      root.focus();
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(r);
    }, { needle, caret });
  }

  for (const c of CASES) {
    test(c.name, () => withPanel(async (p) => {
      await reviewing(p, F.cardsPayload({ cards: [F.card({ text: c.text })] }));
      await selectIn(p, c.select || c.caret, !!c.caret);
      await p.page.keyboard.press(c.key);
      assert.equal(await p.page.locator('#cards .card .field.text').innerHTML(), c.want);
      await p.page.keyboard.press('Enter');
      const msg = await p.last();
      assert.equal(msg.cards[0].text, c.want);
    }));
  }

  test('the Cloze button wraps a stretch selected with Shift+arrows, using the number box', () => withPanel(async (p) => {
    await reviewing(p, F.cardsPayload({ cards: [F.card({ text: '<b>Mitral</b> valve<br>two cusps' })] }));
    await p.page.click('#cards .card .field.text');
    await p.page.keyboard.press('Control+Home');
    for (let i = 0; i < 6; i++) await p.page.keyboard.press('Shift+ArrowRight');
    await p.page.fill('#cards .card .cloze-no', '4');
    // Filling the number box moved the focus; select again and press the button.
    await p.page.click('#cards .card .field.text');
    await p.page.keyboard.press('Control+Home');
    for (let i = 0; i < 6; i++) await p.page.keyboard.press('Shift+ArrowRight');
    await p.page.click('#cards .card [data-act="cloze"]');
    assert.equal(await p.page.locator('#cards .card .field.text').innerHTML(), '<b>{{c4::Mitral}}</b> valve<br>two cusps');
    await p.page.click('#cards .card [data-act="renumber"]');
    assert.equal(await p.page.locator('#cards .card .field.text').innerHTML(), '<b>{{c1::Mitral}}</b> valve<br>two cusps');
  }));

  test('with nothing selected the aids say so and change nothing', () => withPanel(async (p) => {
    await reviewing(p);
    await p.page.click('#cards .card:nth-child(1) input.section');
    await p.page.keyboard.press('Alt+C');
    assert.equal(await p.text('#status'), 'Select words in a card\'s text first');
    assert.equal(await p.page.locator('#status').getAttribute('role'), 'alert');
    await p.call('status', 'Card 1 revised');
    assert.equal(await p.page.locator('#status').getAttribute('role'), 'status');
    assert.equal(await p.page.locator('#cards .card .field.text').first().innerHTML(), 'The {{c1::left ventricle}} pumps blood into the {{c2::aorta}}.');
  }));
});

describe('mask review', () => {
  test('setMasks draws the masks over the figure and fills header, extra and tags', () => withPanel(async (p) => {
    await p.call('init', F.initPayload(fig, { mode: 'image_occlusion' }));
    const footer = await p.page.locator('footer').boundingBox();
    await p.call('setMasks', F.masksPayload(fig));
    assert.deepEqual(await p.page.locator('footer').boundingBox(), footer, 'the footer keeps its place');
    assert.equal(await p.page.locator('#io-figure .mask').count(), 6);
    assert.equal(await p.page.inputValue('#io-header'), 'Chambers of the heart');
    assert.equal(await p.page.inputValue('#io-extra'), 'Frontal view');
    assert.equal(await p.text('#meta'), '6.8 s · 56 captures left');
    const box = await p.page.locator('#io-figure .mask').nth(1).boundingBox();
    const img = await p.page.locator('#io-figure img').boundingBox();
    assert.ok(Math.abs(box.x - (img.x + 0.03 * img.width)) < 2, 'mask placed by fraction of the image');
    assert.equal(await p.text('#groups-count'), '6 masks in 6 groups · click to select');
  }));

  test('grouping keys and Enter send io_accept with six members per mask', () => withPanel(async (p) => {
    const payload = F.masksPayload(fig);
    payload.masks.push({ label: 'Aorta', left: 0.6, top: 0.02, width: 0.1, height: 0.05, group: 7 });
    await p.call('init', F.initPayload(fig, { mode: 'image_occlusion' }));
    await p.call('setMasks', payload);
    await p.page.keyboard.press('Alt+G');
    await p.page.click('#io-figure .mask >> nth=3');
    await p.page.click('#mask-list [data-mask="4"]');
    await p.page.keyboard.press('Alt+M');
    await p.page.fill('#io-header', '   ');
    await p.page.fill('#io-extra', 'Seen from the front');
    await p.page.click('#tag-input');
    await p.page.keyboard.type('Cardio');
    await p.page.keyboard.press('Enter');
    await p.page.click('#main');
    await p.page.keyboard.press('Enter');
    const msg = await p.last();
    assert.equal(msg.action, 'io_accept');
    assert.equal(msg.header, '');
    assert.equal(msg.extra, 'Seen from the front');
    assert.deepEqual(msg.tags, ['Anatomy::Heart', 'Cardio']);
    assert.deepEqual(msg.pinned, ['Anatomy::Heart']);
    assert.deepEqual(msg.masks.map((m) => [m.label, m.group]), [
      ['Aorta', 1], ['Right atrium', 2], ['Left atrium', 3], ['Right ventricle', 4], ['Left ventricle', 4], ['Apex', 5], ['Aorta', 1],
    ]);
    assert.deepEqual(Object.keys(msg.masks[0]).sort(), ['group', 'height', 'label', 'left', 'top', 'width']);
    assert.deepEqual(msg.masks[1], { label: 'Right atrium', left: 0.03, top: 0.19, width: 0.22, height: 0.07, group: 2 });
  }));

  test('split gives selected masks groups of their own; the buttons do what the keys do', () => withPanel(async (p) => {
    await p.call('init', F.initPayload(fig, { mode: 'image_occlusion' }));
    await p.call('setMasks', F.masksPayload(fig));
    await p.page.click('#mask-list [data-mask="0"]');
    await p.page.click('#mask-list [data-mask="5"]');
    await p.page.click('#merge');
    assert.equal(await p.text('#groups-count'), '6 masks in 5 groups · click to select');
    await p.page.click('#mask-list [data-mask="5"]');
    await p.page.keyboard.press('Alt+S');
    assert.equal(await p.text('#groups-count'), '6 masks in 6 groups · click to select');
    await p.page.click('#primary');
    const msg = await p.last();
    assert.deepEqual(msg.masks.map((m) => m.group), [1, 2, 3, 4, 5, 6]);
  }));

  test('an empty mask list still allows accepting an empty card', () => withPanel(async (p) => {
    await p.call('init', F.initPayload(fig, { mode: 'image_occlusion' }));
    await p.call('setMasks', F.masksPayload(fig, { masks: [], tags: [], remaining: null, units: null }));
    assert.ok(await p.visible('#masks-empty'));
    assert.equal(await p.text('#meta'), '6.8 s');
    await p.page.keyboard.press('Enter');
    assert.deepEqual(await p.last(), { action: 'io_accept', tags: ['Anatomy::Heart'], pinned: ['Anatomy::Heart'], header: 'Chambers of the heart', extra: 'Frontal view', masks: [] });
  }));
});

describe('cards for pages', () => {
  test('no offer without a known PDF; with one the current page is filled in and Enter asks for the range', () => withPanel(async (p) => {
    await p.call('init', F.initPayload(fig));
    assert.equal(await p.visible('#pages-box'), false);
    await p.call('init', F.initPayload(fig, { pages_offer: F.pagesOffer() }));
    assert.equal(await p.visible('#pages-open'), true);
    assert.equal(await p.text('#pages-where'), 'Cardiology.pdf · page 134 (p. 112)');
    assert.equal(await p.visible('#pages-form'), false);
    assert.ok((await p.text('#legend')).includes('cards for pages'));
    await p.page.keyboard.press('Alt+P');
    assert.equal(await p.visible('#pages-form'), true);
    assert.equal(await p.page.inputValue('#pages-range'), '134');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pages-range');
    // Printed labels: the current page's label takes the place of its number.
    await p.page.check('#pages-by-label');
    assert.equal(await p.page.inputValue('#pages-range'), '112');
    await p.page.fill('#pages-range', '112-119');
    await p.page.selectOption('#depth', 'core');
    await p.page.fill('#hint', 'mechanisms only');
    await p.page.focus('#pages-range');
    await p.page.keyboard.press('Enter');
    assert.deepEqual(await p.last(), { action: 'pages_run', range: '112-119', by: 'labels', mode: 'textbook', depth: 'core', hint: 'mechanisms only' });
    // Esc closes the form, not the window.
    await p.page.keyboard.press('Escape');
    assert.equal(await p.visible('#pages-form'), false);
    assert.equal(await p.visible('#pages-open'), true);
    assert.deepEqual((await p.posted()).filter((m) => m.action === 'cancel'), []);
  }));

  test('a run of the book that stopped is offered to continue as it was asked for', () => withPanel(async (p) => {
    await p.call('init', F.initPayload(fig, { pages_offer: F.pagesOffer({
      unfinished: [{ range: '130-141, 150', done: 5, total: 13, mode: 'missed_question', depth: 'core', hint: 'mechanisms' }],
    }) }));
    assert.equal(await p.text('#pages-left'), 'Continue pages 130-141, 150 5 of 13 pages done · “mechanisms”');
    await p.page.click('#pages-left [data-left="0"]');
    assert.deepEqual(await p.last(), { action: 'pages_run', range: '130-141, 150', by: 'pages', mode: 'missed_question', depth: 'core', hint: 'mechanisms' });
    // While a run goes on, nothing else is offered.
    await p.call('pagesProgress', F.pagesProgress());
    assert.equal(await p.visible('#pages-left'), false);
  }));

  test('a page without a printed label offers page numbers only', () => withPanel(async (p) => {
    await p.call('init', F.initPayload('', { pages_offer: F.pagesOffer({ page: 7, label: '' }) }));
    assert.equal(await p.text('#pages-where'), 'Cardiology.pdf · page 7');
    await p.page.click('#pages-open');
    assert.equal(await p.visible('#pages-form'), true);
    assert.equal(await p.page.isDisabled('#pages-by-label'), true);
    await p.page.click('#pages-start');
    assert.deepEqual(await p.last(), { action: 'pages_run', range: '7', by: 'pages', mode: 'textbook', depth: 'standard', hint: '' });
  }));

  test('progress counts up with a stop button; the end offers today\'s cards; a failure is told plainly', () => withPanel(async (p) => {
    await p.call('init', F.initPayload(fig, { pages_offer: F.pagesOffer() }));
    await p.call('pagesProgress', F.pagesProgress({ state: 'preparing', range: '', line: 'Reading the pages…', pages_total: 0, pages_done: 0 }));
    assert.equal(await p.visible('#pages-progress'), true);
    assert.equal(await p.text('#pages-line'), 'Reading the pages…');
    await p.call('pagesProgress', F.pagesProgress({ notice: 'pages 137-139: the service is busy (429); trying again in 2 s (1 of 3)' }));
    assert.equal(await p.text('#pages-range-text'), 'Pages 134-141 (p. 112-119)');
    assert.equal(await p.text('#pages-line'), '3 of 8 pages done · 1 of 3 requests · 7 cards so far');
    assert.deepEqual(await p.page.locator('#pages-bar').evaluate((b) => [b.value, b.max]), [3, 8]);
    assert.equal(await p.visible('#pages-notice'), true);
    assert.equal(await p.visible('#pages-review'), false);
    assert.equal(await p.visible('#pages-open'), false);
    await p.page.click('#pages-stop');
    assert.deepEqual(await p.last(), { action: 'pages_stop' });
    // A new capture while the run goes on shows its progress again.
    await p.call('init', F.initPayload(fig, { pages_offer: F.pagesOffer(), pages_progress: F.pagesProgress({ pages_done: 5 }) }));
    assert.equal(await p.visible('#pages-stop'), true);
    assert.deepEqual(await p.page.locator('#pages-bar').evaluate((b) => [b.value, b.max]), [5, 8]);

    await p.call('pagesProgress', F.pagesProgress({ state: 'done', pages_done: 8, requests_done: 3, cards: 19, line: '8 of 8 pages done · 3 of 3 requests · 19 cards' }));
    assert.equal(await p.text('#pages-line'), 'Done: 8 of 8 pages done · 3 of 3 requests · 19 cards');
    assert.equal(await p.visible('#pages-stop'), false);
    assert.equal(await p.text('#status'), "The cards wait in Today's cards");
    await p.page.click('#pages-review');
    assert.deepEqual(await p.last(), { action: 'open_review' });

    await p.call('pagesProgress', F.pagesProgress({ state: 'failed', error: 'Pages 137-139: Your allowance is used up for this month.' }));
    assert.equal(await p.text('#pages-error'), 'Pages 137-139: Your allowance is used up for this month.');
    assert.equal(await p.visible('#pages-again'), true);
    await p.page.click('#pages-again');
    assert.equal(await p.visible('#pages-form'), true);
  }));

  test('a long range shows its cost first and is sent only when the learner agrees', () => withPanel(async (p) => {
    await p.call('init', F.initPayload(fig, { pages_offer: F.pagesOffer() }));
    await p.page.click('#pages-open');
    await p.page.fill('#pages-range', '134-170');
    await p.page.click('#pages-start');
    const asked = await p.last();
    await p.call('pagesProgress', F.pagesProgress({ state: 'confirm', pages_done: 0, pages_total: 37, requests_done: 0, requests_total: 6, cards: 0,
      line: '0 of 37 pages done · 0 of 6 requests · 0 cards', estimate: '37 pages in 6 requests: about 41,200 input tokens and at most 48,000 output tokens; 6 captures of your allowance' }));
    assert.match(await p.text('#pages-estimate'), /^37 pages in 6 requests: .* Send these requests\?$/);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pages-confirm');
    await p.page.keyboard.press('Enter');
    assert.deepEqual(await p.last(), Object.assign({}, asked, { confirmed: true }));
  }));
});
