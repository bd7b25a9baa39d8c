// Today's cards: the session's cards, editing, deleting and restoring (each sends the whole card
// back), the export, and sending the day straight into Anki with each card's outcome.
'use strict';

(function () {
  const { h, $, post, status } = Vorn;
  const list = Vorn.list;
  const str = Vorn.str;

  const S = { cards: [], sections: [], editing: -1, anki: {} };  // anki: the last send's outcome by card id
  const HTML_FIELDS = ['text', 'answer', 'extra', 'personal_notes'];

  const IMAGE_URL = /^data:image\/[a-z+.-]+;base64,/i;

  function time(iso) {
    const m = /T(\d\d:\d\d)/.exec(str(iso));
    return m ? m[1] : '';
  }

  // Sanitised HTML for reading: clozes marked, figure files named instead of fetched.
  function readable(el, html) {
    el.innerHTML = Vorn.readableHTML(html);
    const safe = Vorn.sanitizeKeepingMedia(html);
    // Name the figures the card carries (they live beside the session, not in this window).
    const probe = document.createElement('div');
    probe.innerHTML = safe;
    const files = [...probe.querySelectorAll('img[data-file]')].map((i) => i.getAttribute('data-file'));
    for (const f of files) el.append(' ', h('span', { class: 'media-chip', text: '▣ figure ' + f }));
  }

  // The section title is a note field: sanitised HTML, usually plain words.
  function sectionOf(card) {
    const el = h('span', { class: 'section' });
    el.innerHTML = Vorn.sanitize(card.section_title);
    el.title = el.textContent;
    return el;
  }

  function kindLabel(kind) {
    return { cloze: 'Cloze', basic: 'Basic', image_occlusion: 'Occlusion' }[kind] || str(kind);
  }

  function awaiting(card) {
    return card.awaiting_review === true;
  }

  function counts() {
    const kept = S.cards.filter((c) => c.accepted !== false).length;
    const waiting = S.cards.filter(awaiting).length;
    const deleted = S.cards.length - kept - waiting;
    $('count').textContent = (kept === 1 ? '1 card' : kept + ' cards') + (waiting ? ' · ' + waiting + ' for review' : '') +
      (deleted ? ' · ' + deleted + ' deleted' : '');
    $('empty').classList.toggle('hidden', S.cards.length > 0);
  }

  function drawMasks(wrap, card) {
    list(card.masks).forEach((m) => {
      if (!m || typeof m !== 'object') return;
      const rect = h('div', { class: 'mask', attrs: { title: str(m.label) } }, h('span', { class: 'group-no', text: str(m.group) }));
      rect.style.left = (Number(m.left) * 100) + '%';
      rect.style.top = (Number(m.top) * 100) + '%';
      rect.style.width = (Number(m.width) * 100) + '%';
      rect.style.height = (Number(m.height) * 100) + '%';
      wrap.append(rect);
    });
  }

  // The card's outcome of the last send to Anki ("Sent", "Refused", ...), with Anki's reason.
  function ankiBadge(card) {
    const sent = S.anki[str(card.id)];
    if (!sent) return null;
    const label = str(sent.label);
    return h('span', {
      class: 'badge anki ' + str(sent.status),
      text: 'Anki: ' + label,
      attrs: { title: str(sent.reason) || ('Anki: ' + label) },
    });
  }

  // The page of the PDF a card comes from: "p. xii" (its printed label), else "page 12".
  function pageBadge(card) {
    const src = card.source && typeof card.source === 'object' ? card.source : {};
    const page = Number(src.page_index);
    if (!Number.isInteger(page) || page < 1) return null;
    const label = str(src.page_label);
    return h('span', {
      class: 'badge page',
      text: label ? 'p. ' + label : 'page ' + page,
      attrs: { title: [str(src.document), 'page ' + page + (label ? ' (printed ' + label + ')' : ''), str(src.breadcrumb)].filter(Boolean).join(' · ') },
    });
  }

  function renderView(card, i) {
    const waiting = awaiting(card);
    const deleted = card.accepted === false && !waiting;
    const art = h('article', {
      class: 'rcard card-box' + (deleted ? ' deleted' : ''),
      attrs: { 'data-id': str(card.id), 'data-index': i, 'aria-label': (deleted ? 'Deleted card ' : 'Card ') + (i + 1) },
    });
    art.append(h('div', { class: 'rhead' },
      h('span', { class: 'badge', text: kindLabel(card.kind) }),
      pageBadge(card),
      deleted ? h('span', { class: 'badge deleted', text: 'Deleted' }) : null,
      ankiBadge(card),
      sectionOf(card),
      h('span', { class: 'time', text: time(card.created_at) }),
      deleted ? null : h('button', {
        class: 'link', text: 'Edit', attrs: { type: 'button', 'data-act': 'edit', 'aria-label': 'Edit card ' + (i + 1) },
        on: { click: () => startEdit(i) },
      }),
      waiting ? h('button', {
        class: 'link danger', text: 'Leave out',
        attrs: { type: 'button', 'data-act': 'delete', 'aria-label': 'Leave out card ' + (i + 1) },
        on: { click: () => setAccepted(i, false) },
      }) : h('button', {
        class: 'link' + (deleted ? '' : ' danger'), text: deleted ? 'Restore' : 'Delete',
        attrs: { type: 'button', 'data-act': deleted ? 'restore' : 'delete', 'aria-label': (deleted ? 'Restore card ' : 'Delete card ') + (i + 1) },
        on: { click: () => setAccepted(i, deleted) },
      })));
    const body = h('div', { class: 'body' });
    if (card.kind === 'image_occlusion') {
      const wrap = h('div', { class: 'figure-wrap' });
      if (typeof card.image_data === 'string' && IMAGE_URL.test(card.image_data)) {
        const img = h('img', { attrs: { alt: 'Occlusion figure: ' + str(card.section_title) } });
        img.src = card.image_data;
        wrap.append(img);
        drawMasks(wrap, card);
      } else {
        wrap.append(h('span', { class: 'media-chip', text: 'image not found' }));
      }
      body.append(h('div', { class: 'io-figure' }, wrap));
      const labels = list(card.masks).map((m) => str(m && m.label)).filter(Boolean);
      if (labels.length) body.append(h('div', { class: 'small muted', text: labels.length + ' masks: ' + labels.join(', ') }));
    } else {
      const text = h('div', { class: 'text html' });
      readable(text, card.text);
      body.append(text);
      if (card.kind === 'basic' && str(card.answer)) {
        body.append(h('div', { class: 'lab', text: 'Answer' }));
        const ans = h('div', { class: 'answer html' });
        readable(ans, card.answer);
        body.append(ans);
      }
    }
    if (str(card.extra)) {
      const extra = h('div', { class: 'extra html' });
      readable(extra, card.extra);
      body.append(h('div', { class: 'lab', text: 'Extra' }), extra);
    }
    if (str(card.personal_notes)) {
      const notes = h('div', { class: 'notes html' });
      readable(notes, card.personal_notes);
      body.append(h('div', { class: 'lab', text: 'My notes' }), notes);
    }
    art.append(body);
    const sent = S.anki[str(card.id)];
    const why = sent ? [str(sent.reason), str(sent.remark)].filter(Boolean).join('; ') : '';
    if (why) art.append(h('div', { class: 'anki-why small' + (sent.status === 'refused' ? ' error' : ''), text: why }));
    const tags = list(card.tags).map(str).filter(Boolean);
    if (tags.length) art.append(h('div', { class: 'chips rtags' }, tags.map((t) => h('span', { class: 'chip', text: t }))));
    return art;
  }

  function editor(card, i, key, label) {
    const el = h('div', {
      class: 'field', attrs: {
        contenteditable: 'true', role: 'textbox', 'aria-multiline': 'true', 'aria-label': label, 'data-field': key, id: 'edit-' + key,
      },
    });
    el.innerHTML = Vorn.sanitizeKeepingMedia(card[key]);
    el.dataset.initial = el.innerHTML;
    el.addEventListener('paste', (e) => {
      e.preventDefault();
      const html = e.clipboardData.getData('text/html');
      const text = e.clipboardData.getData('text/plain');
      document.execCommand('insertHTML', false, html ? Vorn.sanitize(html) : Vorn.escape(text).replace(/\r?\n/g, '<br>'));
    });
    el.addEventListener('drop', (e) => e.preventDefault());
    return el;
  }

  function renderEdit(card, i) {
    const art = h('article', { class: 'rcard card-box editing', attrs: { 'data-id': str(card.id), 'data-index': i, 'aria-label': 'Editing card ' + (i + 1) } });
    const section = h('input', { attrs: { type: 'text', id: 'edit-section_title', 'aria-label': 'Section title' } });
    section.value = str(card.section_title);
    const tags = h('input', { attrs: { type: 'text', id: 'edit-tags', 'aria-label': 'Tags, separated by spaces or commas' } });
    tags.value = list(card.tags).map(str).join(', ');
    const grid = h('div', { class: 'edit-grid' },
      h('label', { text: 'Section', attrs: { for: 'edit-section_title' } }), section);
    const fields = card.kind === 'image_occlusion'
      ? [['extra', 'Extra']]
      : card.kind === 'basic' ? [['text', 'Question'], ['answer', 'Answer'], ['extra', 'Extra']] : [['text', 'Text'], ['extra', 'Extra']];
    fields.push(['personal_notes', 'My notes']);
    for (const [key, label] of fields) {
      const ed = editor(card, i, key, label);
      grid.append(h('label', { text: label, attrs: { for: 'edit-' + key } }), ed);
    }
    grid.append(h('label', { text: 'Tags', attrs: { for: 'edit-tags' } }), tags);
    art.append(h('div', { class: 'rhead' }, h('span', { class: 'badge', text: kindLabel(card.kind) }), h('span', { class: 'section', text: 'Editing' })));
    art.append(grid);
    art.append(h('div', { class: 'edit-actions' },
      h('button', { text: 'Cancel', attrs: { type: 'button', id: 'edit-cancel' }, on: { click: cancelEdit } }),
      h('button', { class: 'primary', text: 'Save', attrs: { type: 'button', id: 'edit-save' }, on: { click: saveEdit } })));
    return art;
  }

  function rowOf(i) {
    return document.querySelector('article[data-index="' + i + '"]');
  }

  // A section of cards from a page range, to accept or leave out together.
  function renderSection(sec, k) {
    const ids = list(sec.ids).map(str);
    const title = str(sec.section) || 'Before the first chapter';
    const n = ids.length;
    const box = h('section', { class: 'await-section', attrs: { 'aria-label': 'For review: ' + title, 'data-section': k } });
    box.append(h('div', { class: 'await-head' },
      h('div', { class: 'await-title' },
        h('span', { class: 'badge await', text: 'For review' }),
        h('strong', { text: title })),
      h('div', { class: 'await-meta small muted', text: [str(sec.document), str(sec.pages), n === 1 ? '1 card' : n + ' cards'].filter(Boolean).join(' · ') }),
      h('div', { class: 'await-buttons' },
        h('button', {
          text: 'Leave out all', attrs: { type: 'button', 'data-act': 'leave-section', 'aria-label': 'Leave out the ' + n + ' cards of ' + title },
          on: { click: () => decide(ids, false, title) },
        }),
        h('button', {
          class: 'primary', text: 'Accept all', attrs: { type: 'button', 'data-act': 'accept-section', 'aria-label': 'Accept the ' + n + ' cards of ' + title },
          on: { click: () => decide(ids, true, title) },
        }))));
    box.append(h('div', { class: 'list await-list' }));
    return box;
  }

  function decide(ids, accept, title) {
    if (S.editing >= 0) cancelEdit();
    post({ action: 'review_section', ids, accept });
    status((accept ? 'Accepting ' : 'Leaving out ') + 'the cards of ' + title + '…');
  }

  function render() {
    const box = $('list');
    Vorn.clear(box);
    const waitBox = $('awaiting');
    Vorn.clear(waitBox);
    const homes = new Map();
    S.sections.forEach((sec, k) => {
      const el = renderSection(sec, k);
      waitBox.append(el);
      for (const id of list(sec.ids)) homes.set(str(id), el.querySelector('.await-list'));
    });
    waitBox.classList.toggle('hidden', S.sections.length === 0);
    S.cards.forEach((c, i) => {
      const home = awaiting(c) && homes.get(str(c.id)) || box;
      home.append(i === S.editing ? renderEdit(c, i) : renderView(c, i));
    });
    counts();
  }

  function replaceRow(i) {
    const old = rowOf(i);
    const fresh = i === S.editing ? renderEdit(S.cards[i], i) : renderView(S.cards[i], i);
    if (old) old.replaceWith(fresh); else $('list').append(fresh);
    counts();
    return fresh;
  }

  // The card as it goes back: everything as received, without the image data.
  function outgoing(card) {
    const out = Object.assign({}, card);
    delete out.image_data;
    return out;
  }

  function send(card) {
    post({ action: 'update', card: outgoing(card) });
  }

  function setAccepted(i, accepted) {
    if (S.editing >= 0) cancelEdit();
    // A card left out (or restored) on its own is no longer waiting for its section.
    const change = { accepted };
    if (awaiting(S.cards[i])) change.awaiting_review = false;
    S.cards[i] = Object.assign({}, S.cards[i], change);
    send(S.cards[i]);
    const row = replaceRow(i);
    const btn = row.querySelector('[data-act="' + (accepted ? 'delete' : 'restore') + '"]');
    if (btn) btn.focus();
    status(accepted ? 'Restoring…' : 'Deleting…');
  }

  function startEdit(i) {
    if (S.editing >= 0 && S.editing !== i) cancelEdit();
    S.editing = i;
    const row = replaceRow(i);
    const first = row.querySelector('.field');
    if (first) first.focus();
    status('Editing: Ctrl+Enter saves, Esc cancels');
  }

  function cancelEdit() {
    const i = S.editing;
    if (i < 0) return;
    S.editing = -1;
    const row = replaceRow(i);
    const btn = row.querySelector('[data-act="edit"]');
    if (btn) btn.focus();
    status('');
  }

  function saveEdit() {
    const i = S.editing;
    if (i < 0) return;
    const card = Object.assign({}, S.cards[i]);
    const row = rowOf(i);
    const section = row.querySelector('#edit-section_title').value;
    if (section !== str(card.section_title)) card.section_title = Vorn.sanitize(section);
    card.tags = row.querySelector('#edit-tags').value.split(/[,\s]+/).map((t) => t.trim()).filter(Boolean);
    for (const key of HTML_FIELDS) {
      const ed = row.querySelector('[data-field="' + key + '"]');
      if (!ed || ed.innerHTML === ed.dataset.initial) continue;
      card[key] = Vorn.restoreMedia(Vorn.sanitizeKeepingMedia(ed.innerHTML));
    }
    S.cards[i] = card;
    S.editing = -1;
    send(card);
    const fresh = replaceRow(i);
    const btn = fresh.querySelector('[data-act="edit"]');
    if (btn) btn.focus();
    status('Saving…');
  }

  function exportNow(open) {
    post({ action: 'export', open });
    status(open ? 'Exporting and opening Anki…' : 'Exporting…');
  }

  function sendToAnki() {
    post({ action: 'send' });
    $('send-anki').disabled = true;
    status('Sending to Anki…');
  }

  $('send-anki').addEventListener('click', sendToAnki);
  $('export').addEventListener('click', () => exportNow(false));
  $('export-open').addEventListener('click', () => exportNow(true));

  Vorn.keys({
    Esc: () => {
      if (S.editing >= 0) cancelEdit(); else post({ action: 'cancel' });
    },
    'Ctrl+Enter': () => {
      if (S.editing < 0) return false;
      saveEdit();
    },
    'Ctrl+E': () => exportNow(false),
    'Ctrl+Shift+E': () => exportNow(true),
  });

  Vorn.legend($('legend'), [['Tab', 'move'], ['Enter', 'press button'], ['Ctrl+Enter', 'save edit'], ['Esc', 'cancel edit / close'],
    ['Ctrl+E', 'export'], ['Ctrl+Shift+E', 'export and open']]);

  window.app = {
    init(payload) {
      payload = payload && typeof payload === 'object' ? payload : {};
      S.cards = list(payload.cards).filter((c) => c && typeof c === 'object');
      S.sections = list(payload.sections).filter((sec) => sec && typeof sec === 'object' && list(sec.ids).length);
      S.editing = -1;
      S.anki = {};
      $('anki-notice').classList.add('hidden');
      $('title').textContent = str(payload.title) || "Today's cards";
      render();
      status('');
      $('main').scrollTop = 0;
    },
    status(text) {
      status(str(text));
    },
    // The outcome of a send: each card's status, the note ids the cards now carry, one line.
    sent(result) {
      result = result && typeof result === 'object' ? result : {};
      $('send-anki').disabled = false;
      for (const c of list(result.cards)) {
        if (!c || typeof c !== 'object') continue;
        S.anki[str(c.id)] = c;
        const card = S.cards.find((x) => str(x.id) === str(c.id));
        if (card && typeof c.note_id === 'number') card.anki_note_id = c.note_id;
      }
      if (S.editing < 0) render();
      // Anki out of reach: the whole advice above the cards, a short line below.
      const away = result.offer_export === true;
      $('anki-notice').textContent = away ? str(result.text) : '';
      $('anki-notice').classList.toggle('hidden', !away);
      status(away ? 'Anki is not reachable: nothing was sent' : str(result.text), result.error === true);
      if (away) $('export-open').focus();
    },
  };
})();
