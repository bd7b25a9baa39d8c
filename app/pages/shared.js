// Helpers every window page uses: posting messages to the application, sanitising HTML that an
// AI model or the learner's files wrote, building elements with text (never HTML), the status
// line, the keys and their legend.
'use strict';

(function () {
  const Vorn = {};

  // --- Messages to the application ---------------------------------------------------------

  // Posts one message object; members that are undefined or null are left out.
  Vorn.post = function (msg) {
    const clean = {};
    for (const [k, v] of Object.entries(msg)) {
      if (v !== undefined && v !== null) clean[k] = v;
    }
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorn;
    if (handler) handler.postMessage(clean);
    else console.log('[vorn] no message handler for', JSON.stringify(clean));
  };

  // --- Sanitising ---------------------------------------------------------------------------

  const TAGS = [
    'b', 'strong', 'i', 'em', 'u', 's', 'strike', 'del', 'ins', 'sub', 'sup', 'small', 'mark', 'big',
    'br', 'hr', 'p', 'div', 'span', 'font', 'blockquote', 'center',
    'ul', 'ol', 'li', 'dl', 'dt', 'dd',
    'code', 'pre', 'kbd', 'samp', 'var', 'tt',
    'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
    'table', 'thead', 'tbody', 'tfoot', 'tr', 'td', 'th', 'caption', 'colgroup', 'col',
    'img', 'a', 'ruby', 'rt', 'rp', 'abbr', 'cite', 'q',
  ];
  const ATTRS = ['class', 'style', 'src', 'alt', 'title', 'colspan', 'rowspan', 'color', 'align', 'width', 'height', 'start', 'dir', 'lang'];
  // Only images carried inside the text; anything that would fetch is dropped.
  const DATA_IMAGE = /^data:image\/(?:png|jpe?g|gif|webp|bmp);base64,[a-z0-9+/=\s]*$/i;
  // A bare media file name beside the session's cards, as accepted cards refer to figure crops.
  const MEDIA_FILE = /^[\w][\w.-]*\.(?:png|jpe?g|gif|webp)$/i;
  // Style values that could load something or run something.
  const RISKY_STYLE = /url\s*\(|@import|expression\s*\(|image-set|image\s*\(|behavior\s*:|-moz-binding|javascript:/i;

  let keepMediaFiles = false;

  function install(purify) {
    purify.addHook('beforeSanitizeAttributes', (node) => {
      if (node.nodeName !== 'IMG' || !node.hasAttribute('src')) return;
      const src = node.getAttribute('src').trim();
      if (DATA_IMAGE.test(src)) return;
      node.removeAttribute('src');
      if (keepMediaFiles && MEDIA_FILE.test(src)) node.setAttribute('data-file', src);
    });
    purify.addHook('uponSanitizeAttribute', (node, data) => {
      if (data.attrName === 'style' && RISKY_STYLE.test(data.attrValue)) data.keepAttr = false;
      if (data.attrName === 'src' && !DATA_IMAGE.test(data.attrValue.trim())) data.keepAttr = false;
    });
    purify.addHook('afterSanitizeAttributes', (node) => {
      if (node.nodeName === 'IMG' && !node.hasAttribute('src') && !node.hasAttribute('data-file')) {
        node.remove();
      }
    });
  }

  const CONFIG = {
    ALLOWED_TAGS: TAGS,
    ALLOWED_ATTR: ATTRS,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    ALLOWED_URI_REGEXP: DATA_IMAGE,
    ADD_DATA_URI_TAGS: ['img'],
    // Plain values (not addresses) of the attributes above; only src is checked as an address.
    ADD_URI_SAFE_ATTR: ['color', 'align', 'width', 'height', 'colspan', 'rowspan', 'start', 'dir', 'lang', 'data-file'],
    FORBID_TAGS: ['style', 'script', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'frame',
      'frameset', 'object', 'embed', 'link', 'meta', 'base', 'svg', 'math', 'video', 'audio', 'source', 'template'],
    WHOLE_DOCUMENT: false,
  };
  const CONFIG_FILES = Object.assign({}, CONFIG, { ALLOWED_ATTR: ATTRS.concat(['data-file']) });

  if (window.DOMPurify && window.DOMPurify.isSupported) install(window.DOMPurify);

  // Returns safe HTML: formatting, line breaks, lists, code and data: images stay; scripts,
  // event handlers, loading styles, forms, frames and link targets go. Never throws.
  Vorn.sanitize = function (html) {
    if (html === undefined || html === null) return '';
    if (!window.DOMPurify || !window.DOMPurify.isSupported) return Vorn.escape(String(html));
    keepMediaFiles = false;
    return window.DOMPurify.sanitize(String(html), CONFIG);
  };

  // As sanitize, but an image that names a media file of the session (a figure crop of an
  // accepted card) is kept as <img data-file="name"> so it survives editing; restoreMedia turns
  // it back into the stored form.
  Vorn.sanitizeKeepingMedia = function (html) {
    if (html === undefined || html === null) return '';
    if (!window.DOMPurify || !window.DOMPurify.isSupported) return Vorn.escape(String(html));
    keepMediaFiles = true;
    try {
      return window.DOMPurify.sanitize(String(html), CONFIG_FILES);
    } finally {
      keepMediaFiles = false;
    }
  };

  Vorn.restoreMedia = function (html) {
    const doc = document.implementation.createHTMLDocument('');
    const box = doc.createElement('div');
    box.innerHTML = html;
    for (const img of box.querySelectorAll('img[data-file]')) {
      const file = img.getAttribute('data-file');
      img.removeAttribute('data-file');
      img.removeAttribute('alt');
      img.setAttribute('src', file);
    }
    return box.innerHTML;
  };

  Vorn.escape = function (text) {
    return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
  };

  // --- Elements -----------------------------------------------------------------------------

  // h('div', {class, text, attrs: {...}, on: {click: fn}}, ...children). Text is always text.
  Vorn.h = function (tag, props, ...children) {
    const el = document.createElement(tag);
    props = props || {};
    if (props.class) el.className = props.class;
    if (props.text !== undefined && props.text !== null) el.textContent = String(props.text);
    if (props.attrs) {
      for (const [k, v] of Object.entries(props.attrs)) {
        if (v === false || v === undefined || v === null) continue;
        el.setAttribute(k, v === true ? '' : String(v));
      }
    }
    if (props.on) {
      for (const [ev, fn] of Object.entries(props.on)) el.addEventListener(ev, fn);
    }
    for (const c of children.flat()) {
      if (c === null || c === undefined || c === false) continue;
      el.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return el;
  };

  Vorn.$ = (id) => document.getElementById(id);

  Vorn.clear = function (el) {
    while (el.firstChild) el.removeChild(el.firstChild);
  };

  // Legend entries: [[keys, what], ...]; keys like "Alt+R" are drawn as key caps.
  Vorn.legend = function (el, entries) {
    Vorn.clear(el);
    for (const [keys, what] of entries) {
      const item = Vorn.h('span');
      keys.split(' / ').forEach((combo, i) => {
        if (i > 0) item.append(' / ');
        item.append(Vorn.h('kbd', { text: combo }));
      });
      item.append(' ' + what);
      el.append(item);
    }
  };

  // The page's status line (#status): plain text, red and read out at once when it reports an
  // error.
  Vorn.status = function (text, isError) {
    const el = Vorn.$('status');
    el.textContent = text === undefined || text === null ? '' : String(text);
    el.title = el.textContent;
    el.classList.toggle('error', !!isError);
    el.setAttribute('role', isError ? 'alert' : 'status');
  };

  // The combination of a key event in the legend's notation: "Alt+Shift+C", "Enter", "Esc".
  Vorn.combo = function (e) {
    const parts = [];
    if (e.ctrlKey) parts.push('Ctrl');
    if (e.altKey) parts.push('Alt');
    if (e.metaKey) parts.push('Meta');
    if (e.shiftKey) parts.push('Shift');
    let key = e.key;
    if (e.code && /^Key[A-Z]$/.test(e.code)) key = e.code.slice(3);
    else if (e.code && /^Digit\d$/.test(e.code)) key = e.code.slice(5);
    else if (key === 'Escape') key = 'Esc';
    else if (key.length === 1) key = key.toUpperCase();
    parts.push(key);
    return parts.join('+');
  };

  // Installs the page's keys. `table` maps combinations as `combo` writes them ("Esc", "Enter",
  // "Ctrl+Shift+E", "Alt+ArrowUp"; "Alt+1…9" stands for each of those digits) to actions, which
  // get the event and, for a range, the digit. A key in the table is the page's: what it would do
  // by default (type, press the focused button) is prevented, unless the action returns false to
  // leave it to the focused control. Other keys are left alone. With `skipComposing`, keys that
  // confirm or edit an input method's composition are left to it.
  Vorn.keys = function (table, { skipComposing = false } = {}) {
    const actions = new Map();
    for (const [keys, action] of Object.entries(table)) {
      const range = /^(.*?)(\d)…(\d)$/.exec(keys);
      if (!range) {
        actions.set(keys, action);
        continue;
      }
      for (let d = Number(range[2]); d <= Number(range[3]); d++) actions.set(range[1] + d, (e) => action(e, d));
    }
    document.addEventListener('keydown', (e) => {
      if (skipComposing && e.isComposing) return;
      const action = actions.get(Vorn.combo(e));
      if (!action) return;
      // A key meant for the page is taken even when its action fails.
      let taken = true;
      try {
        taken = action(e) !== false;
      } finally {
        if (taken) e.preventDefault();
      }
    });
  };

  Vorn.list = (v) => (Array.isArray(v) ? v : []);
  Vorn.str = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));

  // Sanitised HTML for reading, with simple cloze deletions ({{c1::x}} or {{c1::x::hint}} whose
  // inside holds no markup) drawn as numbered marks.
  Vorn.readableHTML = function (html) {
    const safe = Vorn.sanitize(html);
    const marked = safe.replace(/\{\{c(\d+)::([^{}<>]*?)(?:::[^{}<>]*?)?\}\}/g,
      (_, n, body) => '<span class="cloze" title="Cloze ' + n + '"><sup>' + n + '</sup>' + body + '</span>');
    return Vorn.sanitize(marked);
  };

  window.Vorn = Vorn;
})();
