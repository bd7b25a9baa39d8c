// The settings window: the whole configuration as a form. What the application sent comes back
// whole on save, with only the fields the learner changed replaced. Secrets are never shown.
'use strict';

(function () {
  const { h, $, post, status } = Vorn;
  const list = Vorn.list;
  const str = Vorn.str;

  const SETUP_KEYS = ['profile', 'resource_fields', 'resource_match', 'tag_vocab', 'domain_notes', 'tag_framework_root'];

  const S = {
    base: {},          // the configuration as the application sent it
    dirty: new Set(),  // keys the learner changed
    provider: null,    // the chosen provider when changed
    has: { key: false, openai: false, code: false },
    roots: [],
  };

  const clone = (v) => JSON.parse(JSON.stringify(v === undefined ? null : v));

  // --- Converting between configuration values and form text ----------------------------------

  const commaList = (text) => text.split(/[,\n]/).map((t) => t.trim()).filter(Boolean);

  function matchToText(obj) {
    if (!obj || typeof obj !== 'object' || Array.isArray(obj)) return '';
    return Object.entries(obj).map(([field, needles]) => field + ': ' + list(needles).join(', ')).join('\n');
  }

  function textToMatch(text) {
    const out = {};
    for (const line of text.split('\n')) {
      const at = line.indexOf(':');
      if (at < 0) continue;
      const field = line.slice(0, at).trim();
      if (!field) continue;
      out[field] = commaList(line.slice(at + 1)).map((n) => n.toLowerCase());
    }
    return out;
  }

  const FIELDS = {
    deck_name: { get: (el) => el.value, set: (el, v) => { el.value = str(v); } },
    default_depth: { get: (el) => el.value, set: (el, v) => { el.value = ['core', 'standard', 'exhaustive'].includes(v) ? v : 'standard'; } },
    resource_fields: { get: (el) => commaList(el.value), set: (el, v) => { el.value = list(v).join(', '); } },
    resource_match: { get: (el) => textToMatch(el.value), set: (el, v) => { el.value = matchToText(v); } },
    tag_vocab: { get: (el) => commaList(el.value), set: (el, v) => { el.value = list(v).join(', '); } },
    domain_notes: { get: (el) => el.value, set: (el, v) => { el.value = str(v); } },
    tag_framework_root: { get: (el) => el.value, set: (el, v) => { ensureRootOption(str(v)); el.value = str(v); } },
    model: { get: (el) => el.value.trim(), set: (el, v) => { el.value = str(v); } },
    effort: { get: (el) => el.value, set: (el, v) => { ensureOption(el, str(v) || 'low'); el.value = str(v) || 'low'; } },
    openai_base_url: { get: (el) => el.value.trim(), set: (el, v) => { el.value = str(v); } },
    openai_model: { get: (el) => el.value.trim(), set: (el, v) => { el.value = str(v); } },
    local_base_url: { get: (el) => el.value.trim(), set: (el, v) => { el.value = str(v); } },
    local_model: { get: (el) => el.value, set: (el, v) => { if (str(v)) ensureOption(el, str(v)); el.value = str(v); } },
    hotkey: { get: (el) => el.dataset.combo || '', set: (el, v) => setShortcut(el, str(v)) },
    text_hotkey: { get: (el) => el.dataset.combo || '', set: (el, v) => setShortcut(el, str(v)) },
    hosted_server: { get: (el) => el.value.trim(), set: (el, v) => { el.value = str(v); } },
    max_image_px: {
      get: (el) => { const n = parseInt(el.value, 10); return isFinite(n) && n > 0 ? n : S.base.max_image_px; },
      set: (el, v) => { el.value = v === undefined || v === null ? '' : String(v); },
    },
    developer: { get: (el) => el.checked, set: (el, v) => { el.checked = v === true || v === 1 || v === 'true'; } },
    send_to_anki: { get: (el) => el.checked, set: (el, v) => { el.checked = v === true; } },
    anki_connect_url: { get: (el) => el.value.trim(), set: (el, v) => { el.value = str(v); } },
  };

  function ensureOption(sel, value) {
    if (![...sel.options].some((o) => o.value === value)) sel.append(h('option', { text: value, attrs: { value } }));
  }

  function ensureRootOption(root) {
    const sel = $('tag_framework_root');
    if (root && ![...sel.options].some((o) => o.value === root)) sel.append(h('option', { text: root, attrs: { value: root } }));
  }

  function fill(keys) {
    for (const key of keys) {
      const el = $(key);
      if (el && FIELDS[key]) FIELDS[key].set(el, S.base[key]);
    }
  }

  // --- Shortcuts ------------------------------------------------------------------------------

  const MOD_NAMES = { '<ctrl>': 'Ctrl', '<alt>': 'Alt', '<cmd>': 'Super', '<shift>': 'Shift' };
  const SPECIAL = {
    ' ': '<space>', Enter: '<enter>', Tab: '<tab>', Escape: '<esc>', Backspace: '<backspace>', Delete: '<delete>',
    ArrowUp: '<up>', ArrowDown: '<down>', ArrowLeft: '<left>', ArrowRight: '<right>', Home: '<home>', End: '<end>',
    PageUp: '<page_up>', PageDown: '<page_down>',
  };
  const PUNCT = {
    Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Semicolon: ';', Quote: "'", Comma: ',',
    Period: '.', Slash: '/', Backquote: '`', Backslash: '\\',
  };

  function pretty(combo) {
    if (!combo) return '';
    return combo.split('+').map((p) => p.trim()).filter(Boolean).map((p) => {
      const low = p.toLowerCase();
      if (MOD_NAMES[low]) return MOD_NAMES[low];
      if (/^<f\d+>$/.test(low)) return low.slice(1, -1).toUpperCase();
      if (/^<.+>$/.test(low)) return low.slice(1, 2).toUpperCase() + low.slice(2, -1).replace('_', ' ');
      return p.length === 1 ? p.toUpperCase() : p;
    }).join('+');
  }

  function setShortcut(el, combo) {
    el.dataset.combo = combo;
    el.value = pretty(combo);
  }

  // The notation of a key press, or null for a bare modifier, or '' when no modifier is held.
  function comboOf(e) {
    if (['Control', 'Alt', 'Shift', 'Meta', 'Super', 'Hyper', 'AltGraph', 'OS'].includes(e.key)) return null;
    let key = null;
    if (/^Key[A-Z]$/.test(e.code)) key = e.code.slice(3).toLowerCase();
    else if (/^Digit\d$/.test(e.code)) key = e.code.slice(5);
    else if (/^F([1-9]|1\d|20)$/.test(e.key)) key = '<' + e.key.toLowerCase() + '>';
    else if (SPECIAL[e.key]) key = SPECIAL[e.key];
    else if (PUNCT[e.code]) key = PUNCT[e.code];
    if (!key) return undefined;
    const mods = [];
    if (e.ctrlKey) mods.push('<ctrl>');
    if (e.altKey) mods.push('<alt>');
    if (e.metaKey) mods.push('<cmd>');
    if (e.shiftKey) mods.push('<shift>');
    if (!mods.length) return '';
    return mods.concat([key]).join('+');
  }

  const SHORTCUTS = ['hotkey', 'text_hotkey'];
  for (const id of SHORTCUTS) {
    const el = $(id);
    el.addEventListener('focus', () => { el.classList.add('capturing'); el.value = 'Press the keys…'; });
    el.addEventListener('blur', () => { el.classList.remove('capturing'); el.value = pretty(el.dataset.combo); });
    el.addEventListener('keydown', (e) => {
      if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) return;
      e.preventDefault();
      e.stopPropagation();
      if (e.key === 'Escape' && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey) { el.blur(); return; }
      const combo = comboOf(e);
      if (combo === null) return;
      if (combo === undefined) { status('That key cannot be used in a shortcut', true); return; }
      if (combo === '') { status('Hold Ctrl, Alt, Shift or Super with the key', true); return; }
      el.dataset.combo = combo;
      el.value = pretty(combo);
      markShortcuts([]);
      S.dirty.add(id);
      status(pretty(combo) + ' — save to use it');
    });
  }

  // --- Form -----------------------------------------------------------------------------------

  // Marks the shortcut fields a refused save names (none: clears the marks) and brings the first
  // into view, as they sit far below the field that has the focus.
  function markShortcuts(ids) {
    for (const id of SHORTCUTS) {
      const refused = ids.includes(id);
      $(id).classList.toggle('invalid', refused);
      if (refused) $(id).setAttribute('aria-invalid', 'true');
      else $(id).removeAttribute('aria-invalid');
    }
    if (ids.length) $(ids[0]).scrollIntoView({ block: 'center' });
  }

  // The shortcut fields a refusal is about: the one whose combination the text quotes, or both.
  function refusedShortcuts(text) {
    if (!/shortcut/i.test(text)) return [];
    const quoted = /\u201C([^\u201D]*)\u201D/.exec(text);
    const named = quoted ? SHORTCUTS.filter((id) => str($(id).dataset.combo) === quoted[1]) : [];
    return named.length ? named : SHORTCUTS;
  }

  const PROVIDERS = ['hosted', 'anthropic', 'openai', 'local'];

  function providerOf(cfg) {
    const p = str(cfg.provider || 'hosted');
    return p === 'hosted' || p === 'openai' || p === 'local' ? p : 'anthropic';
  }

  function showProvider(p) {
    $('provider-' + p).checked = true;
    for (const name of PROVIDERS) $('pane-' + name).classList.toggle('hidden', name !== p);
  }

  function secretState(id, present, what) {
    const el = $(id + '-state');
    el.textContent = present ? 'An ' + what + ' is saved ✓ — leave the field empty to keep it' : 'No ' + what + ' saved yet';
    el.classList.toggle('ok', present);
    $(id).placeholder = present ? '••••••••  (saved)' : 'Paste it here';
    $(id).value = '';
  }

  function renderTags(summary, roots, root) {
    summary = summary && typeof summary === 'object' ? summary : {};
    const count = Number(summary.count) || 0;
    const when = str(summary.imported_at).replace('T', ' ').slice(0, 16);
    $('tags-summary').textContent = count
      ? count + ' tags' + (str(summary.source) ? ' from ' + str(summary.source) : '') + (when ? ', imported ' + when : '')
      : 'No tags imported yet. Import your Anki tags so cards get tags from your own hierarchy.';
    setDecks(list(summary.decks));
    S.roots = list(roots).filter((r) => Array.isArray(r) && r.length >= 1);
    const sel = $('tag_framework_root');
    const current = S.dirty.has('tag_framework_root') ? sel.value : str(root);
    Vorn.clear(sel);
    sel.append(h('option', { text: 'None (whole hierarchy)', attrs: { value: '' } }));
    for (const [path, n] of S.roots) sel.append(h('option', { text: str(path) + (n !== undefined ? '  (' + n + ')' : ''), attrs: { value: str(path) } }));
    ensureRootOption(current);
    sel.value = current;
  }

  function setDecks(decks) {
    const dl = $('deck-list');
    Vorn.clear(dl);
    for (const d of decks) dl.append(h('option', { attrs: { value: str(d) } }));
  }

  function configToSave() {
    const cfg = clone(S.base);
    for (const key of S.dirty) {
      const el = $(key);
      if (el && FIELDS[key]) cfg[key] = FIELDS[key].get(el);
    }
    if (S.provider !== null) cfg.provider = S.provider;
    return cfg;
  }

  function save() {
    const msg = { action: 'save', cfg: configToSave() };
    const api = $('api_key').value.trim();
    const invite = $('invite').value.trim();
    const openai = $('openai_key').value.trim();
    if (api) msg.api_key = api;
    if (invite) msg.invite = invite;
    if (openai) msg.openai_key = openai;
    const ankiKey = $('ankiconnect_key').value.trim();
    if (ankiKey) msg.ankiconnect_key = ankiKey;
    msg.workspace = $('workspace').value.trim();
    post(msg);
    status('Saving…');
  }

  function close() {
    post({ action: 'close' });
  }

  // Change tracking: every control with data-key marks its key changed.
  for (const el of document.querySelectorAll('[data-key]')) {
    if (el.classList.contains('shortcut')) continue;
    el.addEventListener(el.tagName === 'SELECT' || el.type === 'checkbox' ? 'change' : 'input', () => S.dirty.add(el.dataset.key));
  }
  for (const name of PROVIDERS) {
    $('provider-' + name).addEventListener('change', () => {
      const original = providerOf(S.base);
      S.provider = name === original ? null : name;
      showProvider(name);
    });
  }
  $('find-models').addEventListener('click', () => {
    post({ action: 'list_models', base_url: $('local_base_url').value.trim() });
    $('local_model-state').textContent = 'Asking the model server…';
  });
  $('profile').addEventListener('change', () => {
    post({ action: 'apply_profile', key: $('profile').value });
    status('Applying the profile…');
  });
  $('tag_framework_root').addEventListener('change', () => {
    post({ action: 'preview_root', root: $('tag_framework_root').value });
  });
  $('import-anki').addEventListener('click', () => { post({ action: 'import_anki' }); status('Importing from Anki…'); });
  $('import-apkg').addEventListener('click', () => post({ action: 'import_apkg' }));
  $('refresh-tags').addEventListener('click', () => post({ action: 'refresh_tags' }));
  // Starting at login is the desktop's, not the configuration's: it changes at once.
  $('autostart').addEventListener('change', () => post({ action: 'set_autostart', enabled: $('autostart').checked }));
  $('save').addEventListener('click', save);
  $('close').addEventListener('click', close);

  // Enter saves from a text field; elsewhere it is the focused control's.
  Vorn.keys({
    Esc: () => close(),
    'Ctrl+S': () => save(),
    Enter: (e) => {
      if (e.target.tagName !== 'INPUT' || ['checkbox', 'radio'].includes(e.target.type)) return false;
      save();
    },
  });

  Vorn.legend($('legend'), [['Enter / Ctrl+S', 'save'], ['Esc', 'close'], ['Tab', 'next field']]);

  // --- Calls from the application -------------------------------------------------------------

  // What the desktop made of the shortcuts where Tavrin cannot take them itself (Wayland).
  function showDesktopShortcuts(sc) {
    const box = $('shortcuts-desktop');
    sc = sc && typeof sc === 'object' ? sc : {};
    const how = str(sc.how);
    const parts = [];
    for (const b of Array.isArray(sc.bound) ? sc.bound : [])
      if (b && typeof b === 'object') parts.push(str(b.label) + ': ' + str(b.trigger));
    let text = str(sc.note);
    if (parts.length) text = 'Bound by the desktop: ' + parts.join(', ') + '. ' + text;
    if (how === 'lines' && str(sc.lines)) text += ' ' + str(sc.lines).trim().split('\n').join('  ·  ');
    box.textContent = text.trim();
    box.classList.toggle('hidden', !how || how === 'grabbed' || !text.trim());
  }

  window.app = {
    init(payload) {
      payload = payload && typeof payload === 'object' ? payload : {};
      S.base = payload.cfg && typeof payload.cfg === 'object' ? clone(payload.cfg) : {};
      S.dirty = new Set();
      S.provider = null;
      const sel = $('profile');
      Vorn.clear(sel);
      for (const p of list(payload.profiles)) {
        if (!Array.isArray(p)) continue;
        sel.append(h('option', { text: str(p[1] !== undefined ? p[1] : p[0]), attrs: { value: str(p[0]) } }));
      }
      ensureOption(sel, str(S.base.profile || 'general'));
      sel.value = str(S.base.profile || 'general');
      renderTags(payload.tags, payload.roots, S.base.tag_framework_root);
      fill(Object.keys(FIELDS));
      showProvider(providerOf(S.base));
      secretState('api_key', payload.has_key === true, 'Anthropic key');
      secretState('openai_key', payload.has_openai_key === true, 'API key');
      secretState('invite', payload.has_code === true, 'invite code');
      secretState('ankiconnect_key', payload.has_anki_key === true, 'AnkiConnect key');
      $('workspace').value = str(payload.workspace);
      $('autostart').checked = payload.autostart === true;
      showDesktopShortcuts(payload.shortcuts);
      const profiles = list(payload.anki_profiles).map(str).filter(Boolean);
      $('anki-profiles').textContent = profiles.length ? 'Anki profile: ' + profiles[0] : 'No Anki collection found';
      $('dev-section').classList.toggle('hidden', payload.dev !== true);
      Vorn.clear($('preview'));
      status('');
      markShortcuts([]);
      $('main').scrollTop = 0;
      if (str(S.base.tag_framework_root)) post({ action: 'preview_root', root: str(S.base.tag_framework_root) });
    },

    // The local server's models: [{id, images}] with images true, false or null (not said).
    setModels(models, note) {
      const sel = $('local_model');
      const current = sel.value || str(S.base.local_model);
      Vorn.clear(sel);
      for (const m of list(models)) {
        if (!m || typeof m !== 'object' || !str(m.id)) continue;
        const how = m.images === true ? ' — reads images' : m.images === false ? ' — text only' : '';
        sel.append(h('option', { text: str(m.id) + how, attrs: { value: str(m.id) } }));
      }
      if (current) ensureOption(sel, current);
      sel.value = current || (sel.options.length ? sel.options[0].value : '');
      if (sel.value !== str(S.base.local_model)) S.dirty.add('local_model');
      $('local_model-state').textContent = str(note);
    },

    profileApplied(cfg) {
      if (!cfg || typeof cfg !== 'object') return;
      const changed = [];
      for (const key of SETUP_KEYS) {
        if (!(key in cfg)) continue;
        if (JSON.stringify(cfg[key]) !== JSON.stringify(S.base[key]) || key !== 'tag_framework_root') {
          S.base[key] = clone(cfg[key]);
          S.dirty.delete(key);
          changed.push(key);
        }
      }
      fill(changed.filter((k) => FIELDS[k]));
      const sel = $('profile');
      ensureOption(sel, str(S.base.profile));
      sel.value = str(S.base.profile);
      status('Profile applied. Save to keep it.');
    },

    preview(names) {
      const box = $('preview');
      Vorn.clear(box);
      const items = list(names).map(str).filter(Boolean);
      if (!items.length) return;
      box.append(h('span', { class: 'small muted', text: 'Topics under it:' }));
      for (const n of items) box.append(h('span', { class: 'chip', text: n }));
    },

    tags(summary, roots, root) {
      renderTags(summary, roots, root);
    },

    decks(names) {
      setDecks(list(names));
    },

    status(text, isError) {
      status(str(text), isError === true);
      markShortcuts(isError === true ? refusedShortcuts(str(text)) : []);
    },
  };
})();
