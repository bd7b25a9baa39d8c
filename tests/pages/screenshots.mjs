// Writes a screenshot of every window state, light and dark, from the built pages:
//   TAVRIN_PAGES_DIR=build/app/pages node tests/pages/screenshots.mjs [docs/screenshots]
// The states are reached the way the page tests reach them: window.app calls and real keys.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { launch, openPage } from './helper.mjs';
import * as F from './fixtures.mjs';

const OUT = resolve(process.argv[2] || 'docs/screenshots');

export const STATES = {
  async 'capture-image'(p, fig) {
    await p.call('init', F.initPayload(fig));
    await p.page.keyboard.type('Focus on the chambers');
  },
  async 'capture-text'(p) {
    await p.call('init', F.initPayload('', { ctx: '', pinned: [], status: F.TEXT_ONLY_STATUS }));
    await p.page.keyboard.type('The sinoatrial node, in the wall of the right atrium, sets the heart rate. ');
    await p.page.keyboard.type('Its cells depolarise on their own.');
  },
  async 'capture-cards'(p, fig) {
    await p.call('init', F.initPayload(fig));
    await p.call('setCards', F.cardsPayload());
    await p.page.click('#cards .card:nth-child(2) .field.text');
    await p.page.keyboard.press('Alt+R');
    await p.page.keyboard.type('Make the answer shorter');
  },
  async 'capture-duplicates'(p, fig) {
    await p.call('init', F.initPayload(fig));
    await p.call('setCards', F.duplicateCardsPayload());
  },
  async 'capture-figures'(p, fig) {
    await p.call('init', F.initPayload(fig));
    await p.call('setCards', F.cardsPayload({
      cards: [F.cardsPayload().cards[1]],
      hint_addressed: false,
      figures: [
        { id: 'f0', label: 'Heart, frontal view', for_cards: [0], thumb: fig },
        { id: 'f1', label: 'Chambers', for_cards: [], thumb: fig },
      ],
    }));
    await p.page.click('#figures .figure-offer:first-child');
  },
  async 'capture-masks'(p, fig) {
    await p.call('init', F.initPayload(fig, { mode: 'image_occlusion' }));
    await p.call('setMasks', F.masksPayload(fig));
    await p.page.click('#mask-list [data-mask="1"]');
    await p.page.click('#mask-list [data-mask="2"]');
    await p.page.keyboard.press('Alt+M');
  },
  async 'capture-pages'(p, fig) {
    await p.call('init', F.initPayload('', { ctx: 'Document Viewer · Cardiology.pdf · p.112 · Heart - 1.1 Valves', pinned: [], status: '',
      pages_offer: F.pagesOffer() }));
    await p.page.click('#pages-open');
    await p.page.fill('#pages-range', '134-141');
    await p.page.click('#pages-start');
    await p.call('pagesProgress', F.pagesProgress({ continued: 'Continuing an earlier run: page 134 done already (2 cards)' }));
  },
  async 'review-pages'(p) {
    await p.call('init', F.reviewPagesInit());
  },
  async settings(p) {
    await p.call('init', F.settingsInit());
    await p.call('preview', ['Cardio', 'Pulm', 'Renal', 'Neuro', 'Endo', 'Heme']);
  },
  async 'settings-local'(p) {
    await p.call('init', F.settingsInit());
    await p.page.click('#provider-local');
    await p.page.fill('#local_base_url', 'http://127.0.0.1:11434/v1');
    await p.call('setModels', [{ id: 'llava:7b', images: true }, { id: 'llama3.2:3b', images: false }],
      '2 models at http://127.0.0.1:11434/v1.');
    await p.page.selectOption('#local_model', 'llava:7b');
  },
  async welcome(p) {
    await p.call('init', F.welcomeState({ screen: false, key: false, key_label: '' }));
  },
  async 'welcome-local'(p) {
    await p.call('init', F.welcomeState({ key_label: 'Local model \u2713 \u00b7 nothing leaves this computer' }));
  },
  async review(p, fig) {
    await p.call('init', F.reviewInit(fig));
    await p.call('status', 'Exported Tavrin-2026-12-14.apkg');
  },
  async 'review-anki'(p, fig) {
    await p.call('init', F.reviewInit(fig));
    await p.call('sent', F.ankiSent());
  },
};

const PAGE_OF = (state) => (state.startsWith('capture') ? 'panel' : state.split('-')[0]);

async function main() {
  mkdirSync(OUT, { recursive: true });
  const browser = await launch();
  const ctx = { browser, ready: Promise.resolve() };
  const fig = await F.makeFigure(browser);
  for (const scheme of ['light', 'dark']) {
    for (const [name, reach] of Object.entries(STATES)) {
      const p = await openPage(ctx, PAGE_OF(name), { scheme });
      await reach(p, fig);
      const file = join(OUT, `${name}-${scheme}.png`);
      await p.page.screenshot({ path: file });
      if (p.problems.length) console.error(name, p.problems);
      await p.close();
      console.log(file);
    }
  }
  await browser.close();
}

await main();
