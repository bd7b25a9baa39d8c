// What the application sends the pages in the tests and the screenshots: a real PNG figure
// rendered by the browser, and payloads shaped as the windows receive them.

// Renders a small labelled figure (a textbook-style diagram) and returns it as a PNG data URL.
export async function makeFigure(browser, { width = 480, height = 300 } = {}) {
  const page = await browser.newPage({ viewport: { width, height }, deviceScaleFactor: 1 });
  await page.setContent(`<!doctype html><body style="margin:0;background:#fff;font:15px DejaVu Sans,sans-serif">
    <div style="position:relative;width:${width}px;height:${height}px">
      <div style="position:absolute;left:150px;top:40px;width:180px;height:220px;border-radius:90px 90px 70px 70px;background:#f3c7c0;border:3px solid #b5534a"></div>
      <div style="position:absolute;left:205px;top:70px;width:70px;height:90px;border-radius:35px;background:#e99b90"></div>
      <div style="position:absolute;left:185px;top:175px;width:110px;height:60px;border-radius:30px;background:#d97a6e"></div>
      <div style="position:absolute;left:20px;top:60px">Right atrium</div>
      <div style="position:absolute;left:360px;top:60px">Left atrium</div>
      <div style="position:absolute;left:20px;top:200px">Right ventricle</div>
      <div style="position:absolute;left:360px;top:200px">Left ventricle</div>
      <div style="position:absolute;left:200px;top:10px">Aorta</div>
      <div style="position:absolute;left:196px;top:270px">Apex</div>
      <div style="position:absolute;left:120px;top:78px;width:80px;border-top:1px solid #333"></div>
      <div style="position:absolute;left:280px;top:78px;width:75px;border-top:1px solid #333"></div>
    </div></body>`);
  const png = await page.screenshot({ type: 'png' });
  await page.close();
  return 'data:image/png;base64,' + png.toString('base64');
}

export const TAGLIST = ['Anatomy', 'Anatomy::Heart', 'Anatomy::Thorax', 'Cardio', 'Cardio::Valves', 'Physio', 'Physio::Cardiac_cycle'];

export function initPayload(thumb, overrides = {}) {
  return Object.assign({
    thumb,
    ctx: 'Document Viewer · Gray\u2019s Anatomy.pdf · p.134 · Thorax - Mediastinum',
    pinned: ['Anatomy::Heart'],
    mode: 'textbook',
    taglist: TAGLIST,
    status: '',
    depth: 'standard',
  }, overrides);
}

export const TEXT_ONLY_STATUS = 'Text-only card: paste or type the material, add guidance if you like, then Enter';

export function card(overrides = {}) {
  return Object.assign({
    kind: 'cloze',
    section_title: 'Thorax - Mediastinum',
    text: 'The {{c1::left ventricle}} pumps blood into the {{c2::aorta}}.',
    answer: '',
    extra: 'Its wall is about <b>three times</b> thicker than the right ventricle\u2019s.',
    tags: ['Cardio'],
    confidence: 0.92,
    rationale: 'A core fact about the heart\u2019s outflow.',
  }, overrides);
}

export function cardsPayload(overrides = {}) {
  return Object.assign({
    cards: [
      card(),
      card({
        kind: 'basic',
        text: 'Which valve separates the <i>left atrium</i> from the left ventricle?',
        answer: 'The <b>mitral</b> (bicuspid) valve',
        extra: '',
        tags: ['Cardio::Valves'],
        confidence: 0.81,
        rationale: 'Valve names are often confused.',
        framework_tags: ['Anatomy::Heart::Valves', 'Cardio::Valves'],
      }),
      card({
        text: 'The {{c1::apex}} of the heart lies at the <b>fifth</b> intercostal space.<br>It points {{c2::anteriorly and to the left}}.',
        extra: '<ul><li>Midclavicular line</li><li>Apex beat</li></ul>',
        confidence: 0.55,
        rationale: '',
        framework_tags: ['Anatomy::Thorax::Surface'],
      }),
    ],
    source_summary: 'A labelled diagram of the heart\u2019s chambers.',
    hint_addressed: true,
    figures: [],
    latency: 4.2,
    remaining: 57,
    units: 1,
  }, overrides);
}

export function masksPayload(thumb, overrides = {}) {
  const boxes = [
    ['Aorta', 0.41, 0.02, 0.12, 0.07],
    ['Right atrium', 0.03, 0.19, 0.22, 0.07],
    ['Left atrium', 0.74, 0.19, 0.2, 0.07],
    ['Right ventricle', 0.03, 0.66, 0.27, 0.07],
    ['Left ventricle', 0.74, 0.66, 0.26, 0.07],
    ['Apex', 0.4, 0.89, 0.1, 0.07],
  ];
  return Object.assign({
    thumb,
    masks: boxes.map(([label, left, top, width, height], i) => ({ label, left, top, width, height, group: i + 1 })),
    header: 'Chambers of the heart',
    extra: 'Frontal view',
    tags: ['Anatomy::Heart'],
    latency: 6.8,
    remaining: 56,
    units: 1,
  }, overrides);
}

export function config(overrides = {}) {
  return Object.assign({
    profile: 'medicine',
    deck_name: 'Tavrin Inbox',
    resource_fields: ['Source'],
    resource_match: {},
    domain_notes: 'Board-style: favor \'most common\', \'next best step\', mechanisms, and numeric thresholds.',
    model: 'claude-opus-5',
    effort: 'low',
    tag_vocab: ['Cardio', 'Pulm', 'GI', 'Renal'],
    max_image_px: 1600,
    default_depth: 'standard',
    provider: 'hosted',
    hosted_server: 'https://cards.tavrin.example',
    openai_base_url: 'https://api.openai.example/v1',
    openai_model: '',
    tag_framework_root: 'Step1',
    saved_profiles: { 'custom: general': { resource_fields: ['Source'], resource_match: {}, tag_vocab: [], domain_notes: '', tag_framework_root: '' } },
    hotkey: '<ctrl>+<alt>+s',
    text_hotkey: '<ctrl>+<alt>+t',
    anki_connect_url: 'http://127.0.0.1:8765',
    send_to_anki: false,
    onboarded: true,
  }, overrides);
}

export const PROFILES = [
  ['general', 'General (any subject)'], ['medicine', 'Medicine (med school, boards)'],
  ['radiology', 'Radiology (CORE / residency)'], ['nursing', 'Nursing (NCLEX)'],
  ['law', 'Law (bar exam, law school)'], ['language', 'Language learning'],
  ['finance', 'Finance / accounting (CFA, CPA)'], ['science', 'Science / engineering coursework'],
];

export function settingsInit(overrides = {}) {
  return Object.assign({
    cfg: config(),
    profiles: PROFILES.concat([['custom: general', 'custom: general']]),
    tags: { count: 1834, source: 'Anki (User 1)', imported_at: '2026-12-01T18:22:05', decks: ['Default', 'Step 1'] },
    roots: [['Step1', 1210], ['Step1::Cardio', 212], ['Pharm', 160]],
    has_key: false,
    has_openai_key: false,
    has_code: true,
    anki_profiles: ['User 1'],
    dev: false,
    workspace: '',
  }, overrides);
}

export function welcomeState(overrides = {}) {
  return Object.assign({
    ax: true,
    screen: false,
    key: true,
    key_label: 'Active \u2713 \u00b7 200 captures left',
    hotkey: '\u2303\u2325S',
    text_hotkey: '\u2303\u2325T',
  }, overrides);
}

function source(overrides = {}) {
  return Object.assign({
    app: 'Document Viewer', document: 'Gray\u2019s Anatomy.pdf', page_index: 150, page_label: '134', url: '',
    breadcrumb: 'Thorax - Mediastinum', captured_at: '2026-12-14T09:26:53', image: 'media/3f2a9c01d4e5b6a7.png', resource_field: '',
  }, overrides);
}

export function storedCard(overrides = {}) {
  return Object.assign({
    id: '3f2a9c01d4e5b6a7',
    kind: 'cloze',
    section_title: 'Thorax - Mediastinum',
    text: 'The {{c1::left ventricle}} pumps blood into the {{c2::aorta}}.',
    answer: '',
    extra: 'Its wall is about <b>three times</b> thicker.<br><img src="vorn-3f2a9c01d4e5b6a7-f0.png"><div class="source">Heart, frontal view</div>',
    personal_notes: '',
    tags: ['Anatomy::Heart', 'Cardio'],
    mode: 'textbook',
    source: source(),
    hint: '',
    media: ['media/vorn-3f2a9c01d4e5b6a7-f0.png'],
    masks: [],
    created_at: '2026-12-14T09:27:10',
    accepted: true,
  }, overrides);
}

export function reviewInit(figure) {
  return {
    title: 'Cards for 2026-12-14',
    cards: [
      storedCard(),
      storedCard({
        id: '81b0c2d3e4f5a6b7', kind: 'basic', text: 'Which valve separates the <i>left atrium</i> from the left ventricle?',
        answer: 'The <b>mitral</b> (bicuspid) valve', extra: '', tags: ['Cardio::Valves'], media: [], created_at: '2026-12-14T09:31:02',
      }),
      storedCard({
        id: 'c0ffee0011223344', kind: 'image_occlusion', section_title: 'Chambers of the heart', text: '[image occlusion]',
        extra: 'Frontal view', tags: ['Anatomy::Heart'], mode: 'image_occlusion', media: [],
        masks: masksPayload(figure).masks.map((m, i) => Object.assign({}, m, { group: i < 2 ? 1 : i })),
        created_at: '2026-12-14T09:40:44', image_data: figure,
      }),
      storedCard({
        id: 'deadbeef00112233', text: 'The {{c1::sinoatrial node}} sets the heart rate.', extra: '', media: [],
        tags: ['Physio'], created_at: '2026-12-14T09:45:00', accepted: false,
      }),
    ],
  };
}

// What the application answers after "Send to Anki" for the cards of reviewInit.
export function ankiSent(overrides) {
  return Object.assign({
    ok: false,
    text: 'Sent to Anki: 2 sent, 1 refused, 1 kept in Anki',
    error: true,
    offer_export: false,
    cards: [
      { id: '3f2a9c01d4e5b6a7', status: 'sent', label: 'sent', note_id: 1765700000001, reason: '', remark: '' },
      { id: '81b0c2d3e4f5a6b7', status: 'refused', label: 'refused', note_id: null, reason: 'cannot create note because it is a duplicate', remark: '' },
      { id: 'c0ffee0011223344', status: 'sent', label: 'sent', note_id: 1765700000002, reason: '', remark: '' },
      { id: 'deadbeef00112233', status: 'kept_in_anki', label: 'kept in Anki', note_id: 1765600000000, reason: 'deleted in Tavrin; its note stays in Anki with its review history', remark: '' },
    ],
  }, overrides);
}

// cardsPayload with the first two cards marked as repeats, as the application marks them.
export function duplicateCardsPayload() {
  const payload = cardsPayload();
  payload.cards[0].duplicate = { label: 'Already in your collection', text: 'The left ventricle pumps blood into the aorta.', exact: true, similarity: 1 };
  payload.cards[1].duplicate = { label: 'Already filed on 2026-12-09', text: 'Which valve lies between the left atrium and the left ventricle?', exact: false, similarity: 0.83 };
  return payload;
}

// "Cards for pages…": the PDF the learner is reading, as the capture window's init carries it.
export function pagesOffer(overrides = {}) {
  return Object.assign({ document: 'Cardiology.pdf', page: 134, label: '112' }, overrides);
}

// A page-range run's progress as the application sends it (pagesProgress).
export function pagesProgress(overrides = {}) {
  return Object.assign({
    state: 'running',
    document: 'Cardiology.pdf',
    range: 'pages 134-141 (p. 112-119)',
    pages_total: 8,
    pages_done: 3,
    requests_total: 3,
    requests_done: 1,
    cards: 7,
    line: '3 of 8 pages done \u00b7 1 of 3 requests \u00b7 7 cards so far',
    continued: '',
    estimate: '',
    notice: '',
    error: '',
  }, overrides);
}

// Today's cards with two sections of a page range waiting for review, and one card of a capture.
export function reviewPagesInit() {
  const fromPage = (id, page, label, crumb, text, at) => storedCard({
    id, text, extra: '', media: [], tags: ['Cardio'], created_at: at, accepted: false, awaiting_review: true,
    section_title: crumb.split(' - ').pop(),
    source: source({ document: 'Cardiology.pdf', page_index: page, page_label: label, breadcrumb: crumb }),
  });
  const valves = 'Heart - 1.1 Valves - Mitral valve';
  const vessels = 'Heart - 1.2 Vessels - Coronaries';
  return {
    title: 'Cards for 2026-12-14',
    cards: [
      storedCard({ extra: '', media: [] }),
      fromPage('a000000000000001', 134, '112', valves, 'The {{c1::mitral}} valve has two cusps.', '2026-12-14T10:02:11'),
      fromPage('a000000000000002', 135, '113', valves, 'Its cusps are held by {{c1::chordae tendineae}}.', '2026-12-14T10:02:11'),
      fromPage('a000000000000003', 138, '116', vessels, 'The {{c1::left coronary artery}} arises from the left aortic sinus.', '2026-12-14T10:02:15'),
    ],
    sections: [
      { document: 'Cardiology.pdf', section: valves, pages: 'pages 134-135 (p. 112-113)', ids: ['a000000000000001', 'a000000000000002'] },
      { document: 'Cardiology.pdf', section: vessels, pages: 'page 138 (p. 116)', ids: ['a000000000000003'] },
    ],
  };
}
