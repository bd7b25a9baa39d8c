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
