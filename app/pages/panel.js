// The capture window: input (image or text, guidance, mode, depth), card review with editing,
// cloze aids and revision, figure offers, image-occlusion mask review, and tags.
'use strict';

(function () {
  const { h, $, post, status, sanitize, Cloze } = Vorn;
  const list = Vorn.list;
  const str = Vorn.str;

  const S = {
    phase: 'input', // 'input' | 'cards' | 'masks'
    textOnly: false,
    busy: false,
    cards: [],      // {data, kind, section_title, text, answer, extra, excluded, revising, note, noteError}
    current: 0,
    figures: [],
    chosenFigures: new Set(),
    masks: [],
    selectedMasks: new Set(),
    taglist: [],
    tags: [],
    pinned: new Set(),
    pagesOffer: null,    // {document, page, label}: the PDF the learner is reading
    pagesProgress: null, // the latest progress of a page-range run
  };

  // --- Small helpers ------------------------------------------------------------------------

  const IMAGE_URL = /^data:image\/[a-z+.-]+;base64,/i;

  function setImage(img, url) {
    if (typeof url === 'string' && IMAGE_URL.test(url)) img.src = url;
    else img.removeAttribute('src');
  }

  function showError(text) {
    const box = $('error');
    box.textContent = str(text);
    box.classList.toggle('hidden', !text);
  }

  function fmtSeconds(x) {
    const n = Number(x);
    if (!isFinite(n)) return '';
    return (n < 10 ? n.toFixed(1) : Math.round(n).toString()) + ' s';
  }

  function setMeta(payload) {
    const parts = [];
    if (payload && payload.latency !== undefined && payload.latency !== null) parts.push(fmtSeconds(payload.latency));
    if (payload && typeof payload.remaining === 'number') parts.push(payload.remaining + ' captures left');
    if (payload && typeof payload.units === 'number' && payload.units > 1) parts.push('used ' + payload.units);
    $('meta').textContent = parts.join(' · ');
  }

  function selectValue(sel, value, fallback) {
    const v = [...sel.options].some((o) => o.value === value) ? value : fallback;
    sel.value = v;
  }

  // --- Phases and layout --------------------------------------------------------------------

  function setPhase(phase) {
    S.phase = phase;
    $('input-view').classList.toggle('hidden', phase !== 'input');
    $('cards-view').classList.toggle('hidden', phase !== 'cards');
    $('masks-view').classList.toggle('hidden', phase !== 'masks');
    $('revise').classList.toggle('hidden', phase !== 'cards');
    if (phase !== 'cards') closeRevise(false);
    updatePrimary();
    updateLegend();
  }

  function updatePrimary() {
    const btn = $('primary');
    const io = $('mode').value === 'image_occlusion';
    if (S.phase === 'input') btn.textContent = io ? 'Find labels' : 'Make cards';
    else if (S.phase === 'cards') {
      const n = S.cards.filter((c) => !c.excluded).length;
      btn.textContent = n === 1 ? 'Accept 1 card' : 'Accept ' + n + ' cards';
    } else btn.textContent = 'Save occlusion card';
    btn.disabled = S.busy;
    $('phase').textContent = S.busy ? (io && S.phase === 'input' ? 'Finding labels…' : 'Working…') : '';
  }

  function updateLegend() {
    const entries = [];
    if (S.phase === 'input') {
      const io = $('mode').value === 'image_occlusion';
      entries.push(['Enter', io ? 'find labels' : 'make cards']);
      if (S.textOnly) entries.push(['Shift+Enter', 'new line']);
      entries.push(['Esc', 'discard'], ['Alt+T', 'tag']);
      if (S.pagesOffer && !pagesRunning()) entries.push(['Alt+P', 'cards for pages']);
    } else if (S.phase === 'cards') {
      entries.push(['Enter', 'accept'], ['Shift+Enter', 'new line'], ['Esc', 'discard'],
        ['Alt+R', 'revise'], ['Alt+A', 'redo all'], ['Alt+↑ / Alt+↓', 'card'], ['Alt+X', 'leave out'],
        ['Alt+C', 'cloze'], ['Alt+1…9', 'cloze N'], ['Alt+U', 'unwrap'], ['Alt+N', 'renumber'], ['Alt+T', 'tag']);
    } else {
      entries.push(['Enter', 'save'], ['Esc', 'discard'], ['Alt+G', 'group same labels'],
        ['Alt+M', 'merge selected'], ['Alt+S', 'split selected'], ['Alt+T', 'tag']);
    }
    Vorn.legend($('legend'), entries);
  }

  function setBusy(busy) {
    S.busy = busy;
    updatePrimary();
  }

  // --- Tags ---------------------------------------------------------------------------------

  function addTag(tag, pin) {
    tag = str(tag).trim();
    if (!tag) return;
    if (!S.tags.includes(tag)) S.tags.push(tag);
    if (pin) S.pinned.add(tag);
    renderTags();
  }

  function removeTag(tag) {
    S.tags = S.tags.filter((t) => t !== tag);
    S.pinned.delete(tag);
    renderTags();
  }

  function renderTags() {
    const box = $('tags');
    Vorn.clear(box);
    for (const tag of S.tags) {
      const pinned = S.pinned.has(tag);
      box.append(h('span', { class: 'chip' + (pinned ? ' pinned' : ''), attrs: { 'data-tag': tag } },
        h('button', {
          class: 'pin', text: pinned ? '★' : '☆',
          attrs: { type: 'button', 'aria-pressed': pinned ? 'true' : 'false', 'aria-label': (pinned ? 'Unpin ' : 'Pin ') + tag, title: pinned ? 'Pinned for today: unpin' : 'Pin for today' },
          on: { click: () => { if (S.pinned.has(tag)) S.pinned.delete(tag); else S.pinned.add(tag); renderTags(); } },
        }),
        h('span', { class: 'chip-text', text: tag }),
        h('button', {
          class: 'remove', text: '×',
          attrs: { type: 'button', 'aria-label': 'Remove tag ' + tag, title: 'Remove' },
          on: { click: () => removeTag(tag) },
        })));
    }
    if (!S.tags.length) box.append(h('span', { class: 'small muted', text: 'none yet' }));
    for (const c of S.cards) renderSuggestions(c);
  }

  function renderTaglist() {
    const dl = $('taglist');
    Vorn.clear(dl);
    for (const t of S.taglist) dl.append(h('option', { attrs: { value: t } }));
  }

  // --- Cards --------------------------------------------------------------------------------

  function cardFromData(data) {
    data = data && typeof data === 'object' ? data : {};
    return {
      data,
      kind: data.kind === 'basic' ? 'basic' : 'cloze',
      section_title: str(data.section_title),
      text: sanitize(data.text),
      answer: sanitize(data.answer),
      extra: sanitize(data.extra),
      excluded: false,
      revising: false,
      note: '',
      noteError: false,
    };
  }

  // The card as the page holds it: what came in, with the learner's edits.
  function cardObject(c) {
    const o = Object.assign({}, c.data);
    o.kind = c.kind;
    o.section_title = sanitize(c.section_title);
    o.text = c.text;
    o.answer = c.answer;
    o.extra = c.extra;
    for (const k of Object.keys(o)) if (o[k] === null || o[k] === undefined) delete o[k];
    return o;
  }

  function editable(c, i, key, label, placeholder) {
    const el = h('div', {
      class: 'field ' + key,
      attrs: {
        contenteditable: 'true', role: 'textbox', 'aria-multiline': 'true',
        'aria-label': 'Card ' + (i + 1) + ' ' + label, 'data-field': key, 'data-placeholder': placeholder || '',
      },
    });
    el.innerHTML = c[key];
    el.addEventListener('input', () => { c[key] = el.innerHTML; });
    el.addEventListener('paste', (e) => {
      e.preventDefault();
      const html = e.clipboardData.getData('text/html');
      const text = e.clipboardData.getData('text/plain');
      const safe = html ? sanitize(html) : Vorn.escape(text).replace(/\r?\n/g, '<br>');
      document.execCommand('insertHTML', false, safe);
      c[key] = el.innerHTML;
    });
    el.addEventListener('drop', (e) => e.preventDefault());
    return el;
  }

  function renderCard(i) {
    const c = S.cards[i];
    const n = i + 1;
    const art = h('article', {
      class: 'card card-box' + (i === S.current ? ' current' : '') + (c.excluded ? ' excluded' : '') + (c.revising ? ' revising' : ''),
      attrs: { 'data-index': i, 'aria-label': 'Card ' + n },
    });
    const kind = h('select', { class: 'kind', attrs: { 'aria-label': 'Card ' + n + ' kind' } },
      h('option', { text: 'Cloze', attrs: { value: 'cloze' } }),
      h('option', { text: 'Basic', attrs: { value: 'basic' } }));
    kind.value = c.kind;
    kind.addEventListener('change', () => { c.kind = kind.value; refreshCard(i, true); });
    const section = h('input', {
      class: 'section',
      attrs: { type: 'text', 'aria-label': 'Card ' + n + ' section title', placeholder: 'Section title' },
    });
    section.value = c.section_title;
    section.addEventListener('input', () => { c.section_title = section.value; });
    const conf = Number(c.data.confidence);
    const head = h('div', { class: 'card-head' },
      h('span', { class: 'num', text: n }),
      kind, section,
      isFinite(conf) ? h('span', {
        class: 'conf' + (conf < 0.6 ? ' low' : ''), text: Math.round(conf * 100) + '%',
        attrs: { title: 'The model\'s confidence' },
      }) : null,
      h('button', {
        class: 'link', text: 'Revise', attrs: { type: 'button', 'data-act': 'revise', 'aria-label': 'Revise card ' + n },
        on: { click: () => { setCurrent(i); openRevise('card'); } },
      }),
      h('button', {
        class: 'link', text: c.excluded ? 'Include' : 'Leave out',
        attrs: { type: 'button', 'data-act': 'exclude', 'aria-pressed': c.excluded ? 'true' : 'false', 'aria-label': (c.excluded ? 'Include card ' : 'Leave out card ') + n },
        on: { click: () => toggleExcluded(i) },
      }));
    art.append(head);
    // A card that repeats an earlier one or a note of the collection: marked, with the match.
    const dup = c.data.duplicate;
    if (dup && typeof dup === 'object') {
      art.append(h('div', { class: 'dup-mark', attrs: { role: 'note', 'aria-label': 'Card ' + n + ': ' + str(dup.label) } },
        h('strong', { text: str(dup.label) }), h('span', { class: 'dup-text', text: str(dup.text) })));
    }
    art.append(editable(c, i, 'text', c.kind === 'cloze' ? 'text' : 'question', c.kind === 'cloze' ? 'Text with {{c1::clozes}}' : 'Question'));
    if (c.kind === 'cloze') {
      const num = h('input', {
        class: 'cloze-no',
        attrs: { type: 'number', min: '1', max: '99', 'aria-label': 'Card ' + n + ' number of the new cloze', title: 'Number of the new cloze' },
      });
      num.value = String(Cloze.nextNumber(art.querySelector('.field.text')));
      art.append(h('div', { class: 'cloze-tools' },
        h('button', {
          text: 'Cloze', attrs: { type: 'button', 'data-act': 'cloze', title: 'Wrap the selected words in a cloze (Alt+C)' },
          on: { mousedown: (e) => e.preventDefault(), click: () => wrapSelection(i, Number(num.value)) },
        }),
        num,
        h('button', {
          text: 'Unwrap', attrs: { type: 'button', 'data-act': 'unwrap', title: 'Remove the cloze at the cursor (Alt+U)' },
          on: { mousedown: (e) => e.preventDefault(), click: () => unwrapSelection(i) },
        }),
        h('button', {
          text: 'Renumber', attrs: { type: 'button', 'data-act': 'renumber', title: 'Number the clozes 1, 2, 3… (Alt+N)' },
          on: { mousedown: (e) => e.preventDefault(), click: () => renumber(i) },
        }),
        h('span', { class: 'muted', text: 'select words, then Cloze' })));
    } else {
      art.append(h('div', { class: 'field-label', text: 'Answer' }));
      art.append(editable(c, i, 'answer', 'answer', 'Answer'));
    }
    art.append(h('div', { class: 'field-label', text: 'Extra' }));
    art.append(editable(c, i, 'extra', 'extra', 'Extra (optional)'));
    const foot = h('div', { class: 'card-foot' });
    if (str(c.data.rationale)) foot.append(h('div', { class: 'rationale', text: str(c.data.rationale) }));
    foot.append(h('div', { class: 'suggest chips' }));
    if (c.revising || c.note) {
      foot.append(h('div', {
        class: 'card-note' + (c.noteError ? ' error' : '') + (c.revising ? ' busy' : ''),
        text: c.revising ? 'Revising…' : c.note,
        attrs: c.noteError ? { role: 'alert' } : {},
      }));
    }
    art.append(foot);
    art.addEventListener('focusin', () => setCurrent(i));
    art.addEventListener('mousedown', () => setCurrent(i));
    renderSuggestions(c, art);
    return art;
  }

  function renderSuggestions(c, art) {
    const i = S.cards.indexOf(c);
    art = art || $('cards').children[i];
    if (!art) return;
    const box = art.querySelector('.suggest');
    Vorn.clear(box);
    const extra = list(c.data.framework_tags).map(str).filter((t) => t && !S.tags.includes(t));
    if (!extra.length) return;
    box.append(h('span', { class: 'small muted', text: 'Suggested:' }));
    for (const t of extra) {
      box.append(h('button', {
        class: 'chip suggested', text: '+ ' + t,
        attrs: { type: 'button', 'aria-label': 'Add tag ' + t, 'data-tag': t },
        on: { click: () => addTag(t) },
      }));
    }
  }

  function refreshCard(i, keepFocus) {
    const old = $('cards').children[i];
    const field = keepFocus && document.activeElement && old && old.contains(document.activeElement)
      ? document.activeElement.getAttribute('data-field') || (document.activeElement.classList.contains('kind') ? 'kind' : null)
      : null;
    const fresh = renderCard(i);
    if (old) old.replaceWith(fresh);
    if (field) {
      const target = field === 'kind' ? fresh.querySelector('select.kind') : fresh.querySelector('[data-field="' + field + '"]');
      if (target) target.focus();
    }
    updatePrimary();
  }

  function renderCards() {
    const box = $('cards');
    Vorn.clear(box);
    S.cards.forEach((_, i) => box.append(renderCard(i)));
    updatePrimary();
  }

  function setCurrent(i) {
    if (i < 0 || i >= S.cards.length || i === S.current) return;
    const box = $('cards');
    if (box.children[S.current]) box.children[S.current].classList.remove('current');
    S.current = i;
    if (box.children[i]) box.children[i].classList.add('current');
    $('scope-card-label').textContent = 'card ' + (i + 1);
  }

  function moveCurrent(delta) {
    if (!S.cards.length) return;
    const i = Math.min(S.cards.length - 1, Math.max(0, S.current + delta));
    setCurrent(i);
    const art = $('cards').children[i];
    const field = art && art.querySelector('.field.text');
    if (field) {
      field.focus();
      art.scrollIntoView({ block: 'nearest' });
    }
  }

  function toggleExcluded(i) {
    S.cards[i].excluded = !S.cards[i].excluded;
    refreshCard(i);
    const btn = $('cards').children[i].querySelector('[data-act="exclude"]');
    if (btn) btn.focus();
  }

  function renderFigures(figures) {
    S.figures = list(figures).filter((f) => f && typeof f === 'object' && str(f.id));
    S.chosenFigures = new Set();
    const box = $('figures');
    Vorn.clear(box);
    $('figures-box').classList.toggle('hidden', !S.figures.length);
    for (const f of S.figures) {
      const id = str(f.id);
      const img = h('img', { attrs: { alt: 'Figure: ' + str(f.label) } });
      setImage(img, f.thumb);
      const check = h('input', { attrs: { type: 'checkbox', 'aria-label': 'Attach figure ' + str(f.label), 'data-figure': id } });
      const cards = list(f.for_cards).map((n) => Number(n) + 1).filter((n) => isFinite(n));
      const offer = h('label', { class: 'figure-offer card-box' },
        img,
        h('span', { class: 'cap' }, check, h('span', { text: str(f.label) })),
        h('span', { class: 'for', text: cards.length ? 'For card ' + cards.join(', ') : 'For every card' }));
      check.addEventListener('change', () => {
        if (check.checked) S.chosenFigures.add(id); else S.chosenFigures.delete(id);
        offer.classList.toggle('chosen', check.checked);
      });
      box.append(offer);
    }
  }

  // --- Cloze aids ---------------------------------------------------------------------------

  function textFieldOf(i) {
    const art = $('cards').children[i];
    return art ? art.querySelector('.field.text') : null;
  }

  // The card whose text field holds the current selection, or -1.
  function selectionCard() {
    const sel = window.getSelection();
    if (!sel || !sel.rangeCount) return -1;
    const node = sel.getRangeAt(0).commonAncestorContainer;
    for (let i = 0; i < S.cards.length; i++) {
      const f = textFieldOf(i);
      if (f && f.contains(node)) return i;
    }
    return -1;
  }

  function afterClozeEdit(i, field) {
    field.normalize();
    S.cards[i].text = field.innerHTML;
    const num = $('cards').children[i].querySelector('.cloze-no');
    if (num) num.value = String(Cloze.nextNumber(field));
  }

  function wrapSelection(i, number) {
    if (i < 0 || selectionCard() !== i) {
      status('Select words in a card\'s text first', true);
      return;
    }
    const field = textFieldOf(i);
    if (!Number.isInteger(number) || number < 1) number = Cloze.nextNumber(field);
    if (!Cloze.wrapSelection(field, number)) {
      status('Select words in a card\'s text first', true);
      return;
    }
    afterClozeEdit(i, field);
    status('Cloze ' + number + ' added');
  }

  function unwrapSelection(i) {
    const field = textFieldOf(i);
    if (!field || selectionCard() !== i) {
      status('Put the cursor in a cloze first', true);
      return;
    }
    if (!Cloze.unwrapSelection(field)) {
      status('Put the cursor in a cloze first', true);
      return;
    }
    afterClozeEdit(i, field);
    status('Cloze removed');
  }

  function renumber(i) {
    const field = textFieldOf(i);
    if (!field) return;
    Cloze.renumber(field);
    afterClozeEdit(i, field);
    status('Clozes renumbered');
  }

  // --- Revision box -------------------------------------------------------------------------

  function openRevise(scope) {
    if (S.phase !== 'cards') return;
    $('scope-card-label').textContent = 'card ' + (S.current + 1);
    $(scope === 'all' ? 'scope-all' : 'scope-card').checked = true;
    $('revise-box').classList.remove('hidden');
    // The box takes room from the cards; keep the card it is about in sight.
    const art = $('cards').children[S.current];
    if (art && scope !== 'all') art.scrollIntoView({ block: 'nearest' });
    $('revise-note').focus();
  }

  function closeRevise(refocus) {
    const box = $('revise-box');
    if (box.classList.contains('hidden')) return;
    box.classList.add('hidden');
    if (refocus) {
      const f = textFieldOf(S.current);
      if (f) f.focus(); else $('main').focus();
    }
  }

  function sendRevision() {
    const note = $('revise-note').value.trim();
    if (!note) {
      status('Write what should change first', true);
      $('revise-note').focus();
      return;
    }
    if ($('scope-all').checked) {
      setBusy(true);
      const msg = { action: 'generate', hint: $('hint').value, note, mode: $('mode').value, depth: $('depth').value };
      if (S.textOnly) msg.text = $('content').value;
      post(msg);
      status('Asking for all cards again…');
    } else {
      const i = S.current;
      const c = S.cards[i];
      if (!c) return;
      c.revising = true;
      c.note = '';
      c.noteError = false;
      refreshCard(i);
      post({ action: 'revise_card', index: i, note, card: cardObject(c), mode: $('mode').value });
      status('Revising card ' + (i + 1) + '…');
    }
    $('revise-note').value = '';
    closeRevise(true);
  }

  // --- Masks --------------------------------------------------------------------------------

  function groupColor(g) {
    return 'hsl(' + ((g * 137) % 360) + ' 65% 45%)';
  }

  // Groups numbered 1, 2, 3... in order of first appearance.
  function compactGroups() {
    const map = new Map();
    for (const m of S.masks) {
      if (!map.has(m.group)) map.set(m.group, map.size + 1);
      m.group = map.get(m.group);
    }
  }

  function renderMasks() {
    const fig = $('io-figure');
    const listBox = $('mask-list');
    fig.querySelectorAll('.mask').forEach((m) => m.remove());
    Vorn.clear(listBox);
    S.masks.forEach((m, i) => {
      const selected = S.selectedMasks.has(i);
      const rect = h('div', {
        class: 'mask' + (selected ? ' selected' : ''),
        attrs: { 'data-mask': i, title: m.label, 'aria-hidden': 'true' },
        on: { click: () => toggleMask(i) },
      }, h('span', { class: 'group-no', text: m.group }));
      rect.style.left = (m.left * 100) + '%';
      rect.style.top = (m.top * 100) + '%';
      rect.style.width = (m.width * 100) + '%';
      rect.style.height = (m.height * 100) + '%';
      rect.style.borderColor = groupColor(m.group);
      rect.firstChild.style.background = groupColor(m.group);
      fig.append(rect);
      const swatch = h('span', { class: 'swatch', text: m.group });
      swatch.style.background = groupColor(m.group);
      listBox.append(h('button', {
        class: 'mask-item',
        attrs: { type: 'button', 'aria-pressed': selected ? 'true' : 'false', 'data-mask': i, 'aria-label': 'Mask ' + m.label + ', group ' + m.group },
        on: { click: () => toggleMask(i) },
      }, swatch, h('span', { class: 'label', text: m.label })));
    });
    const groups = new Set(S.masks.map((m) => m.group)).size;
    $('groups-count').textContent = S.masks.length
      ? S.masks.length + (S.masks.length === 1 ? ' mask' : ' masks') + ' in ' + groups + (groups === 1 ? ' group' : ' groups') + ' · click to select'
      : '';
    $('masks-empty').classList.toggle('hidden', S.masks.length > 0);
  }

  function toggleMask(i) {
    if (S.selectedMasks.has(i)) S.selectedMasks.delete(i); else S.selectedMasks.add(i);
    const focusedMask = document.activeElement && document.activeElement.getAttribute('data-mask');
    renderMasks();
    if (focusedMask !== null && focusedMask !== undefined) {
      const b = $('mask-list').querySelector('[data-mask="' + focusedMask + '"]');
      if (b) b.focus();
    }
  }

  function groupSameLabels() {
    const first = new Map();
    for (const m of S.masks) {
      const key = m.label.trim();
      if (!first.has(key)) first.set(key, m.group);
      else m.group = first.get(key);
    }
    compactGroups();
    renderMasks();
    status('Masks with the same label share a group');
  }

  function mergeSelected() {
    const idx = [...S.selectedMasks].sort((a, b) => a - b);
    if (idx.length < 2) {
      status('Select two or more masks to merge', true);
      return;
    }
    const g = Math.min(...idx.map((i) => S.masks[i].group));
    const merged = new Set(idx.map((i) => S.masks[i].group));
    for (const m of S.masks) if (merged.has(m.group)) m.group = g;
    S.selectedMasks.clear();
    compactGroups();
    renderMasks();
    status(idx.length + ' masks merged into one group');
  }

  function splitSelected() {
    const idx = [...S.selectedMasks];
    if (!idx.length) {
      status('Select masks to split', true);
      return;
    }
    let next = Math.max(0, ...S.masks.map((m) => m.group)) + 1;
    for (const i of idx) S.masks[i].group = next++;
    S.selectedMasks.clear();
    compactGroups();
    renderMasks();
    status('Each selected mask has a group of its own');
  }

  // --- Cards for pages ----------------------------------------------------------------------

  const PAGES_ACTIVE = new Set(['preparing', 'running']);

  function pagesRunning() {
    return !!S.pagesProgress && PAGES_ACTIVE.has(str(S.pagesProgress.state));
  }

  function offerText(o) {
    return str(o.document) + ' · page ' + o.page + (str(o.label) && str(o.label) !== String(o.page) ? ' (p. ' + str(o.label) + ')' : '');
  }

  // The form, the offer or the progress, whichever the state calls for.
  function renderPages(view) {
    const o = S.pagesOffer;
    const p = S.pagesProgress;
    const shown = view || (p ? 'progress' : 'offer');
    $('pages-box').classList.toggle('hidden', !o && !p);
    $('pages-offer').classList.toggle('hidden', shown !== 'offer' || !o);
    $('pages-form').classList.toggle('hidden', shown !== 'form' || !o);
    $('pages-progress').classList.toggle('hidden', shown !== 'progress' || !p);
    renderUnfinished(shown === 'offer' && !pagesRunning() ? o : null);
    if (o) {
      $('pages-where').textContent = offerText(o);
      $('pages-document').textContent = str(o.document);
      $('pages-by-label').disabled = !str(o.label);
    }
    if (!p) return;
    const state = str(p.state);
    const total = Number(p.pages_total) || 0;
    const done = Number(p.pages_done) || 0;
    const range = str(p.range);
    $('pages-range-text').textContent = range ? range[0].toUpperCase() + range.slice(1) : 'Cards for pages';
    $('pages-doc-text').textContent = str(p.document) ? 'of ' + str(p.document) : '';
    const bar = $('pages-bar');
    if (state === 'preparing') bar.removeAttribute('value');
    else { bar.max = Math.max(total, 1); bar.value = Math.min(done, Math.max(total, 1)); }
    const head = { preparing: '', running: '', confirm: 'Not sent yet: ', done: 'Done: ', stopped: 'Stopped: ', failed: 'Stopped: ' }[state] || '';
    $('pages-line').textContent = head + str(p.line);
    const set = (id, text) => { $(id).textContent = text; $(id).classList.toggle('hidden', !text); };
    set('pages-continued', str(p.continued));
    set('pages-notice', str(p.notice));
    set('pages-estimate', state === 'confirm' ? str(p.estimate) + '. Send these requests?' : '');
    set('pages-error', state === 'failed' ? str(p.error) : '');
    $('pages-stop').classList.toggle('hidden', !PAGES_ACTIVE.has(state));
    $('pages-confirm').classList.toggle('hidden', state !== 'confirm');
    $('pages-review').classList.toggle('hidden', !(Number(p.cards) > 0) || PAGES_ACTIVE.has(state) || state === 'confirm');
    $('pages-again').classList.toggle('hidden', PAGES_ACTIVE.has(state) || !o);
    $('pages-again').textContent = state === 'confirm' ? 'Change the pages…' : 'Other pages…';
  }

  // Runs of this book that stopped before the end, each to be continued as it was asked for.
  function renderUnfinished(o) {
    const box = $('pages-left');
    Vorn.clear(box);
    const runs = o ? list(o.unfinished).filter((r) => r && typeof r === 'object' && str(r.range)) : [];
    box.classList.toggle('hidden', runs.length === 0);
    runs.forEach((r, k) => {
      const total = Number(r.total) || 0;
      const done = Number(r.done) || 0;
      box.append(h('div', {},
        h('button', {
          text: 'Continue pages ' + str(r.range),
          attrs: { type: 'button', 'data-left': k, 'aria-label': 'Continue pages ' + str(r.range) + ' of ' + str(o.document) },
          on: { click: () => continueRun(r) },
        }),
        ' ',
        h('span', { class: 'small', text: done + ' of ' + total + ' pages done' + (str(r.hint) ? ' · “' + str(r.hint) + '”' : '') })));
    });
  }

  function continueRun(r) {
    if (pagesRunning()) return;
    showError('');
    const ask = { action: 'pages_run', range: str(r.range), by: 'pages', mode: str(r.mode), depth: str(r.depth), hint: str(r.hint) };
    lastPagesAsk = ask;
    post(ask);
    status('Continuing pages ' + str(r.range) + '…');
  }

  function openPagesForm() {
    if (!S.pagesOffer || pagesRunning()) return;
    const o = S.pagesOffer;
    $('pages-by-number').checked = true;
    $('pages-range').value = String(o.page);
    renderPages('form');
    $('pages-range').focus();
    $('pages-range').select();
  }

  function closePagesForm() {
    renderPages(S.pagesProgress && str(S.pagesProgress.state) !== 'confirm' ? 'progress' : 'offer');
    $('pages-open').focus();
  }

  // The range typed switches with the kind of numbers while it still holds the current page.
  function pagesByChanged() {
    const o = S.pagesOffer;
    if (!o) return;
    const byLabel = $('pages-by-label').checked;
    const v = $('pages-range').value.trim();
    if (v === String(o.page) || v === str(o.label) || !v) $('pages-range').value = byLabel ? str(o.label) : String(o.page);
    $('pages-range').focus();
  }

  let lastPagesAsk = null;

  function startPages(confirmed) {
    if (pagesRunning()) return;
    showError('');
    const ask = confirmed && lastPagesAsk ? Object.assign({}, lastPagesAsk, { confirmed: true }) : {
      action: 'pages_run',
      range: $('pages-range').value,
      by: $('pages-by-label').checked ? 'labels' : 'pages',
      mode: $('mode').value,
      depth: $('depth').value,
      hint: $('hint').value,
    };
    lastPagesAsk = ask;
    post(ask);
    status('Cards for ' + (ask.by === 'labels' ? 'printed pages ' : 'pages ') + str(ask.range).trim() + '…');
  }

  // --- Primary actions ----------------------------------------------------------------------

  function primary() {
    if (S.busy) return;
    showError('');
    if (S.phase === 'input') {
      if ($('mode').value === 'image_occlusion') {
        post({ action: 'io_generate', hint: $('hint').value });
        status('Finding the labels…');
      } else {
        const msg = { action: 'generate', hint: $('hint').value, mode: $('mode').value, depth: $('depth').value };
        if (S.textOnly) msg.text = $('content').value;
        post(msg);
        status('Asking for cards…');
      }
      setBusy(true);
    } else if (S.phase === 'cards') {
      const cards = [];
      S.cards.forEach((c, i) => {
        if (c.excluded) return;
        const conf = Number(c.data.confidence);
        const card = {
          kind: c.kind,
          section_title: sanitize(c.section_title),
          text: sanitize(c.text),
          answer: c.kind === 'basic' ? sanitize(c.answer) : '',
          extra: sanitize(c.extra),
          idx: i,
        };
        if (isFinite(conf) && c.data.confidence !== null && c.data.confidence !== '') card.confidence = conf;
        cards.push(card);
      });
      post({
        action: 'accept',
        tags: S.tags.slice(),
        pinned: S.tags.filter((t) => S.pinned.has(t)),
        mode: $('mode').value,
        figures: S.figures.filter((f) => S.chosenFigures.has(str(f.id))).map((f) => ({ id: str(f.id) })),
        cards,
      });
      status('Saving…');
    } else {
      post({
        action: 'io_accept',
        tags: S.tags.slice(),
        pinned: S.tags.filter((t) => S.pinned.has(t)),
        header: $('io-header').value.trim(),
        extra: $('io-extra').value,
        masks: S.masks.map((m) => ({ label: m.label, left: m.left, top: m.top, width: m.width, height: m.height, group: m.group })),
      });
      status('Saving…');
    }
  }

  function cancel() {
    post({ action: 'cancel' });
  }

  // --- Keys ---------------------------------------------------------------------------------

  // A key of one phase only; in the others it is left to the focused control.
  function inPhase(phase, action) {
    return (e, n) => {
      if (S.phase !== phase) return false;
      action(e, n);
    };
  }

  Vorn.keys({
    Esc: () => {
      if (!$('revise-box').classList.contains('hidden')) closeRevise(true);
      else if (!$('pages-form').classList.contains('hidden')) closePagesForm();
      else cancel();
    },
    Enter: (e) => {
      const t = e.target;
      const inRevise = $('revise-box').contains(t);
      // A focused button presses itself, and a radio button outside the revision box keeps Enter.
      if (t.tagName === 'BUTTON' || (t.tagName === 'INPUT' && t.type === 'radio' && !inRevise)) return false;
      if (inRevise) sendRevision();
      else if (t.id === 'pages-range' || (t.type === 'radio' && t.name === 'pages-by')) startPages(false);
      else if (t.id === 'tag-input' && t.value.trim()) {
        addTag(t.value);
        t.value = '';
      } else primary();
    },
    'Alt+T': () => { $('tag-input').focus(); },
    'Alt+P': inPhase('input', () => openPagesForm()),
    'Alt+R': inPhase('cards', () => openRevise('card')),
    'Alt+A': inPhase('cards', () => openRevise('all')),
    'Alt+ArrowUp': inPhase('cards', () => moveCurrent(-1)),
    'Alt+ArrowDown': inPhase('cards', () => moveCurrent(1)),
    'Alt+C': inPhase('cards', () => {
      const i = selectionCard();
      const num = i >= 0 ? $('cards').children[i].querySelector('.cloze-no') : null;
      wrapSelection(i, num ? Number(num.value) : NaN);
    }),
    'Alt+1…9': inPhase('cards', (e, n) => wrapSelection(selectionCard(), n)),
    'Alt+U': inPhase('cards', () => unwrapSelection(selectionCard())),
    'Alt+N': inPhase('cards', () => renumber(selectionCard() >= 0 ? selectionCard() : S.current)),
    'Alt+X': inPhase('cards', () => toggleExcluded(S.current)),
    'Alt+G': inPhase('masks', groupSameLabels),
    'Alt+M': inPhase('masks', mergeSelected),
    'Alt+S': inPhase('masks', splitSelected),
  }, { skipComposing: true });

  $('primary').addEventListener('click', primary);
  $('cancel').addEventListener('click', cancel);
  $('revise').addEventListener('click', () => openRevise('card'));
  $('revise-send').addEventListener('click', sendRevision);
  $('revise-close').addEventListener('click', () => closeRevise(true));
  $('group-same').addEventListener('click', groupSameLabels);
  $('merge').addEventListener('click', mergeSelected);
  $('split').addEventListener('click', splitSelected);
  $('mode').addEventListener('change', () => { updatePrimary(); updateLegend(); });
  $('pages-open').addEventListener('click', openPagesForm);
  $('pages-again').addEventListener('click', openPagesForm);
  $('pages-close').addEventListener('click', closePagesForm);
  $('pages-start').addEventListener('click', () => startPages(false));
  $('pages-confirm').addEventListener('click', () => startPages(true));
  $('pages-stop').addEventListener('click', () => {
    post({ action: 'pages_stop' });
    status('Stopping after the requests under way…');
  });
  $('pages-review').addEventListener('click', () => post({ action: 'open_review' }));
  $('pages-by-number').addEventListener('change', pagesByChanged);
  $('pages-by-label').addEventListener('change', pagesByChanged);
  $('tag-input').addEventListener('change', (e) => {
    // Picking from the list adds the tag at once.
    if (S.taglist.includes(e.target.value)) {
      addTag(e.target.value);
      e.target.value = '';
    }
  });

  // --- Calls from the application -------------------------------------------------------------

  window.app = {
    init(payload) {
      payload = payload && typeof payload === 'object' ? payload : {};
      const thumb = str(payload.thumb);
      S.textOnly = !thumb;
      S.cards = [];
      S.masks = [];
      S.selectedMasks = new Set();
      S.current = 0;
      S.taglist = [...new Set(list(payload.taglist).map(str).filter(Boolean))];
      S.tags = [...new Set(list(payload.pinned).map(str).filter(Boolean))];
      S.pinned = new Set(S.tags);
      renderTaglist();
      renderTags();
      Vorn.clear($('cards'));
      renderFigures([]);
      $('summary').textContent = '';
      $('hint-warning').classList.add('hidden');
      $('revise-note').value = '';
      $('io-header').value = '';
      $('io-extra').value = '';
      $('meta').textContent = '';

      const ctx = str(payload.ctx);
      $('ctx').textContent = ctx || (S.textOnly ? 'Text-only card' : 'Screen capture');
      $('ctx').classList.toggle('empty', !ctx);
      const url = str(payload.url);
      $('ctx').title = url ? ctx + '\n' + url : ctx;
      setImage($('thumb'), thumb);
      $('thumb-wrap').classList.toggle('hidden', S.textOnly);
      $('content').classList.toggle('hidden', !S.textOnly);
      $('content').value = '';
      $('hint').value = '';
      selectValue($('mode'), str(payload.mode), 'textbook');
      selectValue($('depth'), str(payload.depth), 'standard');
      showError('');
      status(str(payload.status));
      S.busy = false;
      const offer = payload.pages_offer;
      S.pagesOffer = offer && typeof offer === 'object' && Number.isInteger(offer.page) && offer.page > 0 ? offer : null;
      S.pagesProgress = payload.pages_progress && typeof payload.pages_progress === 'object' ? payload.pages_progress : null;
      renderPages();
      setPhase('input');  // also the legend, which names Alt+P when pages are offered
      (S.textOnly ? $('content') : $('hint')).focus();
    },

    // How far the page-range run got: pages and requests done, cards so far, or why it stopped.
    pagesProgress(progress) {
      if (!progress || typeof progress !== 'object') return;
      const first = $('pages-progress').classList.contains('hidden');
      S.pagesProgress = progress;
      renderPages('progress');
      updateLegend();
      if (first) $('pages-progress').scrollIntoView({ block: 'nearest' });
      const state = str(progress.state);
      if (state === 'done') status(Number(progress.cards) > 0 ? 'The cards wait in Today\'s cards' : 'No cards came back for these pages');
      else if (state === 'failed') status('');
      else if (state === 'confirm') { status('A long range: see what it costs, then Send'); $('pages-confirm').focus(); }
      else if (state === 'stopped') status('Stopped; the same pages continue where they stopped');
    },

    setCards(payload) {
      payload = payload && typeof payload === 'object' ? payload : {};
      S.cards = list(payload.cards).map(cardFromData);
      S.current = 0;
      for (const c of S.cards) for (const t of list(c.data.tags)) if (str(t)) addTag(str(t));
      S.busy = false;
      showError('');
      setPhase('cards');
      renderCards();
      renderFigures(payload.figures);
      renderTags();
      const summary = $('summary');
      Vorn.clear(summary);
      const n = S.cards.length;
      summary.append(h('strong', { text: n === 1 ? '1 card' : n + ' cards' }));
      if (str(payload.source_summary)) summary.append(' · ', str(payload.source_summary));
      const warn = $('hint-warning');
      warn.textContent = 'The capture may not answer your guidance; check the cards or press Esc and capture again.';
      warn.classList.toggle('hidden', payload.hint_addressed !== false);
      setMeta(payload);
      status(n ? 'Review the cards, then Enter to accept' : 'No cards came back. Esc to discard, or Alt+A to ask again.');
      $('main').scrollTop = 0;
      if (!document.activeElement || document.activeElement === document.body ||
          document.activeElement.closest('.hidden')) $('main').focus();
    },

    replaceCard(index, card) {
      const i = Math.trunc(Number(index));
      if (!(i >= 0 && i < S.cards.length)) return;
      const fresh = cardFromData(card);
      S.cards[i] = fresh;
      for (const t of list(fresh.data.tags)) if (str(t)) addTag(str(t));
      refreshCard(i);
      status('Card ' + (i + 1) + ' revised');
    },

    reviseFailed(index, message) {
      const i = Math.trunc(Number(index));
      if (!(i >= 0 && i < S.cards.length)) return;
      const c = S.cards[i];
      c.revising = false;
      c.note = str(message) || 'The revision failed';
      c.noteError = true;
      refreshCard(i);
      status('Card ' + (i + 1) + ' was not revised', true);
    },

    setMasks(payload) {
      payload = payload && typeof payload === 'object' ? payload : {};
      S.masks = list(payload.masks).filter((m) => m && typeof m === 'object').map((m, i) => ({
        label: str(m.label),
        left: Number(m.left) || 0,
        top: Number(m.top) || 0,
        width: Number(m.width) || 0,
        height: Number(m.height) || 0,
        group: Number.isInteger(m.group) ? m.group : i + 1,
      }));
      S.selectedMasks = new Set();
      compactGroups();
      const fig = $('io-figure');
      Vorn.clear(fig);
      const img = h('img', { attrs: { alt: 'The figure with its masks' } });
      setImage(img, payload.thumb);
      fig.append(img);
      $('io-header').value = str(payload.header);
      $('io-extra').value = str(payload.extra);
      for (const t of list(payload.tags)) if (str(t)) addTag(str(t));
      S.busy = false;
      showError('');
      setPhase('masks');
      renderMasks();
      setMeta(payload);
      status(S.masks.length ? 'Group the masks, then Enter to save' : '');
      $('main').scrollTop = 0;
      if (!document.activeElement || document.activeElement === document.body ||
          document.activeElement.closest('.hidden')) $('main').focus();
    },

    error(message) {
      S.busy = false;
      showError(str(message));
      status('');
      updatePrimary();
    },

    status(message) {
      status(str(message));
    },
  };

  setPhase('input');
  renderTags();
})();
