// The setup guide: permissions, the card service's invite code and the shortcuts.
'use strict';

(function () {
  const { $, post, status } = Vorn;
  const str = Vorn.str;

  function mark(row, ok, n) {
    const m = $(row).querySelector('.mark');
    m.classList.toggle('done', ok);
    m.textContent = ok ? '✓' : String(n);
  }

  function render(state) {
    state = state && typeof state === 'object' ? state : {};
    const ax = state.ax === true;
    const screen = state.screen === true;
    const key = state.key === true;
    mark('row-ax', ax, 1);
    mark('row-screen', screen, 2);
    mark('row-key', key, 3);
    $('ax-state').textContent = ax ? 'Allowed ✓' : 'Not allowed yet';
    $('ax-state').classList.toggle('ok', ax);
    $('req-ax').classList.toggle('hidden', ax);
    $('screen-state').textContent = screen ? 'Allowed ✓' : 'Not allowed yet';
    $('screen-state').classList.toggle('ok', screen);
    $('req-screen').classList.toggle('hidden', screen);
    const label = str(state.key_label);
    $('key-desc').textContent = key
      ? (label || 'Connected ✓')
      : 'Paste the invite code you were given. It is checked with the service and kept in your keyring.';
    $('key-desc').classList.toggle('ok-text', key);
    $('save-code').textContent = key ? 'Replace code' : 'Check code';
    if (!$('server').value && document.activeElement !== $('server')) $('server').value = str(state.server);
    $('hotkey').textContent = str(state.hotkey) || '—';
    $('text_hotkey').textContent = str(state.text_hotkey) || '—';
    const note = str(state.shortcuts_note);
    $('shortcuts-note').textContent = note;
    $('shortcuts-note').classList.toggle('hidden', !note);
    $('shortcuts-settings').classList.toggle('hidden', !!note);
    $('autostart').checked = state.autostart === true;
    renderShortcuts(state.shortcuts && typeof state.shortcuts === 'object' ? state.shortcuts : {});
  }

  // How this desktop has the shortcuts: what the desktop bound, a button that adds them to GNOME,
  // or the lines for the compositor's configuration.
  let gnomeAdded = false;
  function renderShortcuts(sc) {
    const how = str(sc.how);
    const bound = Array.isArray(sc.bound) ? sc.bound : [];
    const box = $('shortcuts-bound');
    Vorn.clear(box);
    for (const b of bound) {
      if (!b || typeof b !== 'object') continue;
      const row = document.createElement('div');
      const k = document.createElement('kbd');
      k.textContent = str(b.trigger);
      row.append(k, ' ', str(b.label));
      box.append(row);
    }
    box.classList.toggle('hidden', how !== 'portal' || !box.children.length);
    const lines = str(sc.lines);
    $('shortcuts-lines').textContent = lines;
    $('shortcuts-lines-box').classList.toggle('hidden', how !== 'lines' || !lines);
    gnomeAdded = sc.gnome_added === true;
    $('gnome-shortcuts').textContent = str(sc.gnome_button);
    $('gnome-shortcuts').classList.toggle('hidden', how !== 'gnome');
    if (how && how !== 'grabbed') $('shortcuts-settings').classList.add('hidden');
  }

  function copyLines() {
    const text = $('shortcuts-lines').textContent;
    const done = () => status('Copied: paste the lines into your compositor\'s configuration');
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(done, () => copyBySelection(text, done));
    } else {
      copyBySelection(text, done);
    }
  }
  function copyBySelection(text, done) {
    const area = document.createElement('textarea');
    area.value = text;
    document.body.append(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    if (ok) done(); else status('Select the lines and copy them with Ctrl+C', true);
  }

  function saveCode() {
    const code = $('code').value;
    if (!code.trim()) {
      status('Paste the invite code first', true);
      $('code').focus();
      return;
    }
    post({ action: 'save_code', code, server: $('server').value });
    status('Checking the code…');
  }

  $('req-ax').addEventListener('click', () => post({ action: 'req_ax' }));
  $('req-screen').addEventListener('click', () => post({ action: 'req_screen' }));
  $('refresh').addEventListener('click', () => post({ action: 'refresh' }));
  $('save-code').addEventListener('click', saveCode);
  $('done').addEventListener('click', () => post({ action: 'done' }));
  $('autostart').addEventListener('change', () => post({ action: 'set_autostart', enabled: $('autostart').checked }));
  $('copy-lines').addEventListener('click', copyLines);
  $('gnome-shortcuts').addEventListener('click', () => post({ action: 'gnome_shortcuts', add: !gnomeAdded }));

  Vorn.keys({
    Esc: () => post({ action: 'cancel' }),
    Enter: (e) => {
      if (e.target.id !== 'code' && e.target.id !== 'server') return false;
      saveCode();
    },
    'Ctrl+R': () => post({ action: 'refresh' }),
  });

  Vorn.legend($('legend'), [['Enter', 'check code'], ['Ctrl+R', 'check again'], ['Esc', 'close']]);

  window.app = {
    init(state) {
      $('code').value = '';
      status('');
      render(state);
      (state && state.key === true ? $('done') : $('code')).focus();
    },
    state(state) {
      render(state);
      if (state && state.key === true) $('code').value = '';
    },
    status(text, isError) {
      status(str(text), isError === true);
    },
  };
})();
