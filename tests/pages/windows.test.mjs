// The settings, setup-guide and today's-cards pages, driven as the application drives them.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage } from './helper.mjs';
import * as F from './fixtures.mjs';

let fig;
const ctx = useBrowser(async (c) => { fig = await F.makeFigure(c.browser, { width: 240, height: 150 }); });

async function withPage(name, fn) {
  const p = await openPage(ctx, name);
  try {
    await fn(p);
    assert.deepEqual(p.problems, [], 'no script or console error');
  } finally {
    await p.close();
  }
}

describe('settings', () => {
  test('the local model choice lists the server\'s models and saves the one picked', () => withPage('settings', async (p) => {
    await p.call('init', F.settingsInit());
    assert.equal(await p.visible('#pane-local'), false);
    await p.page.click('#provider-local');
    assert.equal(await p.visible('#pane-local'), true);
    await p.page.fill('#local_base_url', 'http://127.0.0.1:8080/v1');
    await p.page.click('#find-models');
    assert.deepEqual(await p.last(), { action: 'list_models', base_url: 'http://127.0.0.1:8080/v1' });
    await p.call('setModels', [{ id: 'llava:7b', images: true }, { id: 'llama3.2:3b', images: false }, { id: 'x', images: null }],
      '3 models at http://127.0.0.1:8080/v1.');
    assert.deepEqual(await p.page.locator('#local_model option').allInnerTexts(),
      ['llava:7b — reads images', 'llama3.2:3b — text only', 'x']);
    assert.equal(await p.text('#local_model-state'), '3 models at http://127.0.0.1:8080/v1.');
    await p.page.selectOption('#local_model', 'llama3.2:3b');
    await p.page.keyboard.press('Control+s');
    const saved = await p.last();
    assert.equal(saved.action, 'save');
    assert.equal(saved.cfg.provider, 'local');
    assert.equal(saved.cfg.local_model, 'llama3.2:3b');
    assert.equal(saved.cfg.local_base_url, 'http://127.0.0.1:8080/v1');
  }));

  test('init fills the form; saving unchanged sends the configuration back exactly as given', () => withPage('settings', async (p) => {
    await p.call('init', F.settingsInit());
    assert.equal(await p.page.locator('#profile option').count(), 9);
    assert.equal(await p.page.inputValue('#profile'), 'medicine');
    assert.equal(await p.page.inputValue('#deck_name'), 'Tavrin Inbox');
    assert.equal(await p.page.inputValue('#tag_vocab'), 'Cardio, Pulm, GI, Renal');
    assert.equal(await p.page.inputValue('#hotkey'), 'Ctrl+Alt+S');
    assert.equal(await p.page.inputValue('#tag_framework_root'), 'Step1');
    assert.match(await p.text('#tags-summary'), /^1834 tags from Anki \(User 1\), imported 2026-12-01 18:22$/);
    assert.ok(await p.page.isChecked('#provider-hosted'));
    assert.equal(await p.visible('#dev-section'), false);
    // The page asks for the preview of the chosen root.
    assert.deepEqual(await p.last(), { action: 'preview_root', root: 'Step1' });
    await p.clearPosted();
    await p.page.click('#save');
    assert.deepEqual(await p.last(), { action: 'save', cfg: F.config(), workspace: '' });
  }));

  test('secrets are never shown, only whether one is stored; typed ones go out, empty ones stay out', () => withPage('settings', async (p) => {
    await p.call('init', F.settingsInit({ has_key: true, has_code: false, workspace: 'wrkspc_01' }));
    for (const id of ['#invite', '#api_key', '#openai_key']) assert.equal(await p.page.inputValue(id), '');
    assert.equal(await p.page.getAttribute('#api_key', 'type'), 'password');
    await p.page.check('#provider-anthropic');
    assert.equal(await p.text('#api_key-state'), 'An Anthropic key is saved ✓ — leave the field empty to keep it');
    assert.equal(await p.text('#invite-state'), 'No invite code saved yet');
    assert.equal(await p.text('#openai_key-state'), 'No API key saved yet');
    assert.equal(await p.page.inputValue('#workspace'), 'wrkspc_01');
    await p.page.fill('#api_key', '  sk-ant-new  ');
    await p.page.fill('#workspace', '');
    await p.clearPosted();
    await p.page.keyboard.press('Control+s');
    const msg = await p.last();
    assert.equal(msg.api_key, 'sk-ant-new');
    assert.equal(msg.workspace, '');
    assert.equal('invite' in msg, false);
    assert.equal('openai_key' in msg, false);
    assert.equal(msg.cfg.provider, 'anthropic');
  }));

  test('Anki: sending on accept, the AnkiConnect address and its key', () => withPage('settings', async (p) => {
    await p.call('init', F.settingsInit({ has_anki_key: false }));
    assert.equal(await p.page.isChecked('#send_to_anki'), false);
    assert.equal(await p.page.inputValue('#anki_connect_url'), 'http://127.0.0.1:8765');
    assert.equal(await p.text('#ankiconnect_key-state'), 'No AnkiConnect key saved yet');
    await p.page.check('#send_to_anki');
    await p.page.fill('#anki_connect_url', 'http://127.0.0.1:8766');
    await p.page.fill('#ankiconnect_key', ' k3y ');
    await p.clearPosted();
    await p.page.click('#save');
    const msg = await p.last();
    assert.deepEqual(msg.cfg, F.config({ send_to_anki: true, anki_connect_url: 'http://127.0.0.1:8766' }));
    assert.equal(msg.ankiconnect_key, 'k3y');
  }));

  test('edited fields replace only their keys; a shortcut is captured by pressing it', () => withPage('settings', async (p) => {
    await p.call('init', F.settingsInit({ dev: true }));
    assert.ok(await p.visible('#dev-section'));
    await p.page.fill('#deck_name', 'Cardio deck');
    await p.page.fill('#resource_fields', 'Source, Book');
    await p.page.fill('#resource_match', 'Book: Gray, netter');
    await p.page.fill('#max_image_px', '2000');
    await p.page.click('#text_hotkey');
    await p.page.keyboard.press('Control+Shift+KeyY');
    await p.page.click('#deck_name');
    await p.clearPosted();
    await p.page.keyboard.press('Enter');
    const msg = await p.last();
    assert.deepEqual(msg.cfg, F.config({
      deck_name: 'Cardio deck', resource_fields: ['Source', 'Book'], resource_match: { Book: ['gray', 'netter'] },
      max_image_px: 2000, text_hotkey: '<ctrl>+<shift>+y',
    }));
    assert.deepEqual(Object.keys(msg.cfg), Object.keys(F.config()));
  }));

  test('applying a profile asks the application and takes the profile keys it returns, keeping other edits', () => withPage('settings', async (p) => {
    await p.call('init', F.settingsInit());
    await p.page.fill('#deck_name', 'Kept');
    await p.clearPosted();
    await p.page.selectOption('#profile', 'law');
    assert.deepEqual(await p.last(), { action: 'apply_profile', key: 'law' });
    await p.call('profileApplied', F.config({ profile: 'law', tag_vocab: ['Contracts', 'Torts'], domain_notes: 'Rules and elements.' }));
    assert.equal(await p.page.inputValue('#tag_vocab'), 'Contracts, Torts');
    assert.equal(await p.text('#status'), 'Profile applied. Save to keep it.');
    await p.clearPosted();
    await p.page.click('#save');
    const msg = await p.last();
    assert.equal(msg.cfg.profile, 'law');
    assert.deepEqual(msg.cfg.tag_vocab, ['Contracts', 'Torts']);
    assert.equal(msg.cfg.deck_name, 'Kept');
  }));

  test('the start-at-login switch shows the init payload and changes at once', () => withPage('settings', async (p) => {
    await p.call('init', F.settingsInit({ autostart: true }));
    assert.ok(await p.page.isChecked('#autostart'));
    await p.clearPosted();
    await p.page.click('#autostart');
    assert.deepEqual(await p.last(), { action: 'set_autostart', enabled: false });
    await p.call('init', F.settingsInit());
    assert.equal(await p.page.isChecked('#autostart'), false);
    await p.page.click('#autostart');
    assert.deepEqual(await p.last(), { action: 'set_autostart', enabled: true });
    // Not part of the configuration: saving leaves it out.
    await p.page.click('#save');
    const saved = await p.last();
    assert.equal(saved.action, 'save');
    assert.equal('autostart' in saved.cfg, false);
  }));

  test('tag imports, root preview, decks and status with the error flag', () => withPage('settings', async (p) => {
    await p.call('init', F.settingsInit({ tags: { count: 0, source: '', imported_at: '', decks: [] }, roots: [], cfg: F.config({ tag_framework_root: '' }) }));
    assert.match(await p.text('#tags-summary'), /No tags imported yet/);
    await p.page.click('#import-anki');
    await p.page.click('#import-apkg');
    await p.page.click('#refresh-tags');
    assert.deepEqual(await p.waitPosted(3), [{ action: 'import_anki' }, { action: 'import_apkg' }, { action: 'refresh_tags' }]);
    await p.call('decks', ['Default', 'Step 1']);
    assert.deepEqual(await p.page.locator('#deck-list option').evaluateAll((os) => os.map((o) => o.value)), ['Default', 'Step 1']);
    await p.call('tags', { count: 12, source: 'deck.apkg', imported_at: '2026-12-14T10:00:00', decks: ['Default'] }, [['Med', 10], ['Med::Cardio', 4]], '');
    await p.call('status', 'Imported 12 tags from deck.apkg.');
    assert.equal(await p.text('#status'), 'Imported 12 tags from deck.apkg.');
    assert.equal(await p.page.locator('#tag_framework_root option').count(), 3);
    await p.clearPosted();
    await p.page.selectOption('#tag_framework_root', 'Med');
    assert.deepEqual(await p.last(), { action: 'preview_root', root: 'Med' });
    await p.call('preview', ['Cardio', 'Renal']);
    assert.deepEqual(await p.page.locator('#preview .chip').allInnerTexts(), ['Cardio', 'Renal']);
    await p.call('status', 'The two shortcuts must be different.', true);
    assert.ok(await p.page.locator('#status').evaluate((el) => el.classList.contains('error')));
    await p.page.keyboard.press('Escape');
    assert.deepEqual(await p.last(), { action: 'close' });
    await p.page.click('#close');
    assert.deepEqual((await p.waitPosted(3)).slice(1), [{ action: 'close' }, { action: 'close' }]);
  }));

  test('Enter saves from a field; on a switch, a list or a choice it stays with the control', () => withPage('settings', async (p) => {
    const enter = { key: 'Enter', code: 'Enter' };
    await p.call('init', F.settingsInit());
    await p.clearPosted();
    assert.equal(await p.keydown('#autostart', enter), false);
    assert.equal(await p.keydown('#profile', enter), false);
    assert.equal(await p.keydown('#provider-openai', enter), false);
    assert.deepEqual(await p.posted(), []);
    assert.equal(await p.keydown('#deck_name', enter), true);
    assert.equal((await p.last()).action, 'save');
  }));

  test('a refused shortcut is marked and brought into view until it is changed', () => withPage('settings', async (p) => {
    await p.call('init', F.settingsInit({ cfg: F.config({ hotkey: '<ctrl>+<alt>+s', text_hotkey: 'q' }) }));
    const marked = () => p.page.locator('.shortcut.invalid').evaluateAll((els) => els.map((e) => e.id));
    const inView = (id) => p.page.locator('#' + id).evaluate((el) => {
      const r = el.getBoundingClientRect();
      const main = document.getElementById('main').getBoundingClientRect();
      return r.top >= main.top && r.bottom <= main.bottom;
    });
    assert.equal(await inView('text_hotkey'), false);
    // the text quotes the combination: only its field
    await p.call('status', 'Shortcut \u201Cq\u201D is not valid. Click the field and press the key combination you want.', true);
    assert.deepEqual(await marked(), ['text_hotkey']);
    assert.equal(await p.page.locator('#text_hotkey').getAttribute('aria-invalid'), 'true');
    assert.ok(await inView('text_hotkey'));
    // both fields; a text that is no error clears the marks
    await p.call('status', 'The two shortcuts must be different.', true);
    assert.deepEqual(await marked(), ['hotkey', 'text_hotkey']);
    await p.call('status', 'Imported 3 tags from deck.apkg.');
    assert.deepEqual(await marked(), []);
    // pressing a new combination in the field clears them
    await p.call('status', 'The two shortcuts must be different.', true);
    await p.page.focus('#text_hotkey');
    await p.page.keyboard.press('Control+Alt+T');
    assert.deepEqual(await marked(), []);
    assert.equal(await p.page.locator('#hotkey').getAttribute('aria-invalid'), null);
    // an error about something else marks nothing
    await p.call('status', 'No Anki collection found on this computer.', true);
    assert.deepEqual(await marked(), []);
  }));
});

describe('setup guide', () => {
  test('init and state show each row; the buttons send their actions', () => withPage('welcome', async (p) => {
    await p.call('init', F.welcomeState({ ax: false, screen: false, key: false, key_label: '' }));
    assert.equal(await p.text('#ax-state'), 'Not allowed yet');
    assert.ok(await p.visible('#req-ax'));
    assert.equal(await p.text('#hotkey'), '\u2303\u2325S');
    await p.page.click('#req-ax');
    await p.page.click('#req-screen');
    await p.page.click('#refresh');
    await p.page.keyboard.press('Control+r');
    assert.deepEqual(await p.waitPosted(4), [{ action: 'req_ax' }, { action: 'req_screen' }, { action: 'refresh' }, { action: 'refresh' }]);
    await p.call('state', F.welcomeState());
    assert.equal(await p.text('#ax-state'), 'Allowed ✓');
    assert.equal(await p.visible('#req-ax'), false);
    assert.equal(await p.text('#key-desc'), 'Active \u2713 \u00b7 200 captures left');
  }));

  test('where shortcuts cannot be taken the note says what to bind; the login switch posts', () => withPage('welcome', async (p) => {
    await p.call('init', F.welcomeState());
    assert.equal(await p.visible('#shortcuts-note'), false);
    assert.ok(await p.visible('#shortcuts-settings'));
    const note = 'Add two in its keyboard settings: tavrin --capture-region and tavrin --text-card.';
    await p.call('state', F.welcomeState({ shortcuts_note: note, autostart: true }));
    assert.equal(await p.text('#shortcuts-note'), note);
    assert.equal(await p.visible('#shortcuts-settings'), false);
    assert.ok(await p.page.isChecked('#autostart'));
    await p.clearPosted();
    await p.page.click('#autostart');
    assert.deepEqual(await p.last(), { action: 'set_autostart', enabled: false });
  }));

  test('the invite code goes out with Enter as typed; status shows errors', () => withPage('welcome', async (p) => {
    await p.call('init', F.welcomeState({ key: false, key_label: '' }));
    await p.page.keyboard.type('  INV-123  ');
    await p.page.keyboard.press('Enter');
    assert.deepEqual(await p.last(), { action: 'save_code', code: '  INV-123  ', server: '' });
    await p.call('status', 'Could not reach the Tavrin server. Check your internet connection.', true);
    assert.ok(await p.page.locator('#status').evaluate((el) => el.classList.contains('error')));
    assert.equal(await p.page.locator('#status').getAttribute('role'), 'alert');
    await p.call('status', 'Welcome, Ada! 200 captures available.');
    assert.equal(await p.text('#status'), 'Welcome, Ada! 200 captures available.');
    await p.page.click('#done');
    await p.page.keyboard.press('Escape');
    const all = await p.waitPosted(3);
    assert.deepEqual(all.slice(1), [{ action: 'done' }, { action: 'cancel' }]);
  }));

  test('Enter on a button presses it rather than checking the code', () => withPage('welcome', async (p) => {
    await p.call('init', F.welcomeState({ key: false, key_label: '' }));
    await p.page.keyboard.type('INV-9');
    await p.page.focus('#done');
    await p.page.keyboard.press('Enter');
    assert.deepEqual(await p.waitPosted(1), [{ action: 'done' }]);
  }));

  test('the server address the learner was given goes out with the code', () => withPage('welcome', async (p) => {
    await p.call('init', F.welcomeState({ key: false, key_label: '', server: 'https://cards.school.example' }));
    assert.equal(await p.page.inputValue('#server'), 'https://cards.school.example');
    await p.page.fill('#server', 'https://tavrin.group.example/');
    await p.page.fill('#code', 'tvr_abc');
    await p.page.press('#server', 'Enter');
    assert.deepEqual(await p.last(), { action: 'save_code', code: 'tvr_abc', server: 'https://tavrin.group.example/' });
    // A state sent later does not overwrite what the learner typed.
    await p.call('state', F.welcomeState({ key: true, key_label: 'Active ✓ · 30 captures left', server: '' }));
    assert.equal(await p.page.inputValue('#server'), 'https://tavrin.group.example/');
  }));
});

describe("today's cards", () => {
  test('init lists the cards with title, cloze marks, figures and drawn masks', () => withPage('review', async (p) => {
    await p.call('init', F.reviewInit(fig));
    assert.equal(await p.text('#title'), 'Cards for 2026-12-14');
    assert.equal(await p.text('#count'), '3 cards · 1 deleted');
    assert.equal(await p.page.locator('.rcard').count(), 4);
    assert.deepEqual(await p.page.locator('.rcard').first().locator('.cloze').allInnerTexts(), ['1left ventricle', '2aorta']);
    assert.match(await p.text('.rcard >> nth=0'), /figure vorn-3f2a9c01d4e5b6a7-f0\.png/);
    assert.equal(await p.page.locator('.rcard >> nth=2').locator('.mask').count(), 6);
    assert.ok(await p.page.locator('.rcard >> nth=3').evaluate((el) => el.classList.contains('deleted')));
    await p.call('status', 'Saved');
    assert.equal(await p.text('#status'), 'Saved');
  }));

  test('editing sends the whole card back with the change, keeping untouched fields and figures', () => withPage('review', async (p) => {
    const init = F.reviewInit(fig);
    await p.call('init', init);
    await p.page.click('.rcard >> nth=0 >> [data-act="edit"]');
    await p.page.click('#edit-extra');
    await p.page.keyboard.press('Control+Home');
    await p.page.keyboard.type('Note: ');
    await p.page.fill('#edit-tags', 'Anatomy::Heart Cardio, Exam');
    await p.page.keyboard.press('Control+Enter');
    const msg = await p.last();
    assert.equal(msg.action, 'update');
    const want = Object.assign({}, init.cards[0], {
      extra: 'Note: Its wall is about <b>three times</b> thicker.<br><img src="vorn-3f2a9c01d4e5b6a7-f0.png"><div class="source">Heart, frontal view</div>',
      tags: ['Anatomy::Heart', 'Cardio', 'Exam'],
    });
    assert.deepEqual(msg.card, want);
    assert.match(await p.text('.rcard >> nth=0'), /Note: Its wall/);
  }));

  test('delete, restore and Esc while editing; an occlusion card goes back without its image data', () => withPage('review', async (p) => {
    const init = F.reviewInit(fig);
    await p.call('init', init);
    await p.page.click('.rcard >> nth=2 >> [data-act="delete"]');
    let msg = await p.last();
    const io = Object.assign({}, init.cards[2], { accepted: false });
    delete io.image_data;
    assert.deepEqual(msg, { action: 'update', card: io });
    assert.equal(await p.text('#count'), '2 cards · 2 deleted');
    await p.page.click('.rcard >> nth=3 >> [data-act="restore"]');
    msg = await p.last();
    assert.deepEqual(msg.card, Object.assign({}, init.cards[3], { accepted: true }));
    await p.page.click('.rcard >> nth=1 >> [data-act="edit"]');
    await p.page.keyboard.type('changed ');
    await p.page.keyboard.press('Escape');
    assert.equal((await p.posted()).length, 2, 'Esc while editing cancels the edit only');
    assert.equal(await p.page.locator('.editing').count(), 0);
    await p.page.keyboard.press('Escape');
    assert.deepEqual(await p.last(), { action: 'cancel' });
  }));

  test('Ctrl+Enter is taken only while a card is edited', () => withPage('review', async (p) => {
    const ctrlEnter = { key: 'Enter', code: 'Enter', ctrlKey: true };
    await p.call('init', F.reviewInit(fig));
    assert.equal(await p.keydown('#list', ctrlEnter), false);
    assert.deepEqual(await p.posted(), []);
    await p.page.click('.rcard >> nth=1 >> [data-act="edit"]');
    assert.equal(await p.keydown('#edit-text', ctrlEnter), true);
    assert.equal((await p.last()).action, 'update');
  }));

  test('Send to Anki: each card shows its outcome and remembers its note; Anki out of reach offers the package', () => withPage('review', async (p) => {
    const init = F.reviewInit(fig);
    await p.call('init', init);
    await p.page.click('#send-anki');
    assert.deepEqual(await p.last(), { action: 'send' });
    assert.ok(await p.page.locator('#send-anki').isDisabled(), 'one send at a time');
    await p.call('sent', F.ankiSent());
    assert.ok(!(await p.page.locator('#send-anki').isDisabled()));
    assert.deepEqual(await p.page.locator('.badge.anki').allInnerTexts(),
      ['ANKI: SENT', 'ANKI: REFUSED', 'ANKI: SENT', 'ANKI: KEPT IN ANKI']);
    assert.equal(await p.text('.rcard >> nth=1 >> .anki-why'), 'cannot create note because it is a duplicate');
    assert.equal(await p.text('#status'), 'Sent to Anki: 2 sent, 1 refused, 1 kept in Anki');
    assert.ok(await p.page.locator('#status').evaluate((el) => el.classList.contains('error')));
    assert.ok(!(await p.visible('#anki-notice')));
    // An edit after the send goes back with the note the card became.
    await p.page.click('.rcard >> nth=0 >> [data-act="edit"]');
    await p.page.keyboard.press('Control+Enter');
    assert.equal((await p.last()).card.anki_note_id, 1765700000001);

    await p.page.click('#send-anki');
    await p.call('sent', { ok: false, error: true, offer_export: true, cards: [],
      text: 'Anki is not reachable at http://127.0.0.1:8765. Start Anki and keep it open.' });
    assert.ok(await p.visible('#anki-notice'));
    assert.match(await p.text('#anki-notice'), /Start Anki and keep it open/);
    assert.equal(await p.text('#status'), 'Anki is not reachable: nothing was sent');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'export-open');
  }));

  test('export with the buttons and the keys', () => withPage('review', async (p) => {
    await p.call('init', { cards: [], title: 'Cards for 2026-12-14' });
    assert.ok(await p.visible('#empty'));
    await p.page.click('#export');
    await p.page.click('#export-open');
    await p.page.keyboard.press('Control+e');
    await p.page.keyboard.press('Control+Shift+E');
    assert.deepEqual(await p.waitPosted(4), [
      { action: 'export', open: false }, { action: 'export', open: true }, { action: 'export', open: false }, { action: 'export', open: true },
    ]);
    await p.call('status', 'No cards to export');
    assert.equal(await p.text('#status'), 'No cards to export');
  }));
});

describe('every window fits its size', () => {
  const STATES = [
    ['panel', (p) => p.call('setCards', F.cardsPayload({ figures: [{ id: 'f0', label: 'A figure with a rather long caption that must wrap', for_cards: [], thumb: fig }] }))],
    ['panel', (p) => p.call('setMasks', F.masksPayload(fig))],
    ['panel', (p) => p.call('init', F.initPayload(fig, { pages_offer: F.pagesOffer(), pages_progress: F.pagesProgress({ notice: 'pages 137-139: the service is busy (429); trying again in 2 s (1 of 3)' }) }))],
    ['settings', (p) => p.call('init', F.settingsInit({ dev: true }))],
    ['welcome', (p) => p.call('init', F.welcomeState({ ax: false, screen: false, key: false, key_label: '' }))],
    ['review', (p) => p.call('init', F.reviewInit(fig))],
    ['review', (p) => p.call('init', F.reviewPagesInit())],
    ['review', async (p) => { await p.call('init', F.reviewInit(fig)); await p.call('sent', F.ankiSent({ offer_export: true })); }],
  ];
  for (const [name, reach] of STATES) {
    test(`${name}: no horizontal scrolling, text readable`, () => withPage(name, async (p) => {
      if (name === 'panel') await p.call('init', F.initPayload(fig));
      await reach(p);
      const fit = await p.page.evaluate(() => ({
        page: document.documentElement.scrollWidth <= window.innerWidth,
        main: document.querySelector('main').scrollWidth <= document.querySelector('main').clientWidth,
        smallest: Math.min(...[...document.querySelectorAll('body *')].filter((e) => e.offsetParent && e.childNodes.length &&
          [...e.childNodes].some((n) => n.nodeType === 3 && n.data.trim())).map((e) => parseFloat(getComputedStyle(e).fontSize))),
      }));
      assert.deepEqual(fit.page && fit.main, true, JSON.stringify(fit));
      assert.ok(fit.smallest >= 10, `smallest text ${fit.smallest}px`);
    }));
  }
});

describe("today's cards from pages", () => {
  test('cards of a page range wait by section, marked with their pages; a section is accepted or left out together', () => withPage('review', async (p) => {
    await p.call('init', F.reviewPagesInit());
    assert.equal(await p.text('#count'), '1 card · 3 for review');
    const sections = p.page.locator('.await-section');
    assert.equal(await sections.count(), 2);
    assert.equal(await sections.nth(0).locator('.await-title strong').innerText(), 'Heart - 1.1 Valves - Mitral valve');
    assert.equal(await sections.nth(0).locator('.await-meta').innerText(), 'Cardiology.pdf · pages 134-135 (p. 112-113) · 2 cards');
    assert.deepEqual(await sections.nth(0).locator('.badge.page').allInnerTexts(), ['p. 112', 'p. 113']);
    assert.deepEqual(await sections.nth(1).locator('.badge.page').allInnerTexts(), ['p. 116']);
    // The card of an ordinary capture stays in the list below.
    assert.equal(await p.page.locator('#list > article').count(), 1);
    await sections.nth(0).locator('[data-act="accept-section"]').click();
    assert.deepEqual(await p.last(), { action: 'review_section', ids: ['a000000000000001', 'a000000000000002'], accept: true });
    await sections.nth(1).locator('[data-act="leave-section"]').click();
    assert.deepEqual(await p.last(), { action: 'review_section', ids: ['a000000000000003'], accept: false });
    // One card left out on its own is no longer waiting.
    await sections.nth(0).locator('[data-act="delete"]').first().click();
    const sent = await p.last();
    assert.equal(sent.action, 'update');
    assert.equal(sent.card.accepted, false);
    assert.equal(sent.card.awaiting_review, false);
    // The application answers with the cards as they now are: nothing waits.
    const after = F.reviewPagesInit();
    after.cards = after.cards.map((c) => Object.assign({}, c, { awaiting_review: false, accepted: c.id !== 'a000000000000003' }));
    after.sections = [];
    await p.call('init', after);
    assert.equal(await p.visible('#awaiting'), false);
    assert.equal(await p.text('#count'), '3 cards · 1 deleted');
  }));
});
