// Helpers every window page uses: posting messages to the application, sanitising HTML that an
// AI model or the learner's files wrote, building elements with text (never HTML), the key
// legend, and cloze editing on HTML text.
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

  // Shows sanitised HTML in an element.
  Vorn.setHTML = function (el, html) {
    el.innerHTML = Vorn.sanitize(html);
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

  // A status line: plain text, red when it reports an error.
  Vorn.showStatus = function (el, text, isError) {
    el.textContent = text === undefined || text === null ? '' : String(text);
    el.title = el.textContent;
    el.classList.toggle('error', !!isError);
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

  Vorn.isTyping = function (el) {
    return !!el && (el.isContentEditable || el.tagName === 'TEXTAREA' ||
      (el.tagName === 'INPUT' && !['checkbox', 'radio', 'button'].includes(el.type)));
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

  // --- Cloze editing on HTML ----------------------------------------------------------------
  // A field's visible text is the concatenation of its text nodes; markers are found in that
  // text and changed through the text nodes, so elements such as <b> and <br> stay untouched.
  const Cloze = {};

  Cloze.textOf = function (root) {
    const nodes = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    let value = '';
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      nodes.push({ node: n, start: value.length });
      value += n.data;
    }
    return { value, nodes };
  };

  // The text node and offset of a position in the concatenated text. At a boundary between two
  // nodes the earlier node wins, unless `after` asks for the later one.
  Cloze.locate = function (text, pos, after) {
    let hit = null;
    for (const entry of text.nodes) {
      const len = entry.node.data.length;
      if (pos >= entry.start && pos <= entry.start + len) {
        hit = { node: entry.node, offset: pos - entry.start };
        if (!after || pos < entry.start + len) return hit;
      }
    }
    return hit;
  };

  // Clozes of a text: [{start, end, number, openLength, closeLength}], outermost first, in order.
  Cloze.find = function (value) {
    const out = [];
    const open = /\{\{c(\d+)::/g;
    let m;
    while ((m = open.exec(value))) {
      // The matching close: nested openings count.
      let depth = 1;
      let i = m.index + m[0].length;
      while (i < value.length && depth > 0) {
        if (value.startsWith('{{', i) && /^\{\{c\d+::/.test(value.slice(i, i + 12))) { depth++; i += 2; continue; }
        if (value.startsWith('}}', i)) { depth--; if (depth === 0) break; i += 2; continue; }
        i++;
      }
      if (depth !== 0) continue;
      // A hint ("::hint") belongs to the closing part.
      const body = value.slice(m.index + m[0].length, i);
      let closeLength = 2;
      const hintAt = topLevelHint(body);
      if (hintAt >= 0) closeLength += body.length - hintAt;
      out.push({ start: m.index, end: i + 2, number: Number(m[1]), openLength: m[0].length, closeLength });
    }
    return out;
  };

  function topLevelHint(body) {
    let depth = 0;
    for (let i = 0; i < body.length; i++) {
      if (/^\{\{c\d+::/.test(body.slice(i, i + 12))) { depth++; i += 1; continue; }
      if (body.startsWith('}}', i)) { depth--; i += 1; continue; }
      if (depth === 0 && body.startsWith('::', i)) return i;
    }
    return -1;
  }

  // Replaces the characters [start, end) of the visible text with `insert`, editing text nodes only.
  Cloze.replace = function (root, start, end, insert) {
    if (start === end) {
      if (insert) insertAt(root, start, insert, false);
      return;
    }
    const text = Cloze.textOf(root);
    let first = true;
    for (const entry of text.nodes) {
      const n = entry.node;
      const a = Math.max(start, entry.start);
      const b = Math.min(end, entry.start + n.data.length);
      if (a >= b) continue;
      n.data = n.data.slice(0, a - entry.start) + (first ? insert : '') + n.data.slice(b - entry.start);
      first = false;
    }
  };

  Cloze.numbers = function (root) {
    return Cloze.find(Cloze.textOf(root).value).map((c) => c.number);
  };

  Cloze.nextNumber = function (root) {
    const nums = Cloze.numbers(root);
    return nums.length ? Math.max(...nums) + 1 : 1;
  };

  // Position of a DOM point (container, offset) in the visible text of root.
  Cloze.positionOf = function (root, container, offset) {
    const range = document.createRange();
    range.selectNodeContents(root);
    range.setEnd(container, offset);
    const frag = range.cloneContents();
    const walker = document.createTreeWalker(frag, NodeFilter.SHOW_TEXT);
    let len = 0;
    for (let n = walker.nextNode(); n; n = walker.nextNode()) len += n.data.length;
    return len;
  };

  // Wraps a range inside root in {{cN:: ... }}. Returns false when the range is empty or
  // outside root.
  Cloze.wrap = function (root, range, number) {
    if (!range || range.collapsed) return false;
    if (!root.contains(range.commonAncestorContainer)) return false;
    const start = Cloze.positionOf(root, range.startContainer, range.startOffset);
    const end = Cloze.positionOf(root, range.endContainer, range.endOffset);
    if (end <= start) return false;
    // Leading and trailing spaces of a selection stay outside the cloze.
    const value = Cloze.textOf(root).value;
    let s = start;
    let e = end;
    while (s < e && /\s/.test(value[s])) s++;
    while (e > s && /\s/.test(value[e - 1])) e--;
    if (e <= s) return false;
    insertAt(root, e, '}}', false);
    insertAt(root, s, '{{c' + number + '::', true);
    return true;
  };

  // Inserts text at a position of the visible text. `forward` puts it at the start of the next
  // text node at a boundary (an opening marker joins the text it opens; a closing marker stays
  // with the text it closes).
  function insertAt(root, pos, str, forward) {
    const text = Cloze.textOf(root);
    const at = Cloze.locate(text, pos, forward);
    if (!at) {
      root.append(document.createTextNode(str));
      return;
    }
    at.node.data = at.node.data.slice(0, at.offset) + str + at.node.data.slice(at.offset);
  }

  // Removes the markers of every cloze that overlaps [start, end) (or holds the caret).
  Cloze.unwrap = function (root, start, end) {
    const found = Cloze.find(Cloze.textOf(root).value)
      .filter((c) => (start === end ? c.start <= start && start <= c.end : c.start < end && start < c.end));
    if (!found.length) return false;
    // Work from the end backwards so earlier positions stay valid.
    const cuts = [];
    for (const c of found) {
      cuts.push([c.end - c.closeLength, c.end]);
      cuts.push([c.start, c.start + c.openLength]);
    }
    cuts.sort((a, b) => b[0] - a[0]);
    for (const [a, b] of cuts) Cloze.replace(root, a, b, '');
    return true;
  };

  // Numbers clozes 1, 2, 3... in order of first appearance; clozes sharing a number keep sharing.
  Cloze.renumber = function (root) {
    const found = Cloze.find(Cloze.textOf(root).value);
    const map = new Map();
    for (const c of found) if (!map.has(c.number)) map.set(c.number, map.size + 1);
    const edits = found.map((c) => ({ start: c.start, end: c.start + c.openLength, text: '{{c' + map.get(c.number) + '::' }));
    edits.sort((a, b) => b.start - a.start);
    let changed = false;
    for (const e of edits) {
      const current = Cloze.textOf(root).value.slice(e.start, e.end);
      if (current !== e.text) {
        Cloze.replace(root, e.start, e.end, e.text);
        changed = true;
      }
    }
    return changed;
  };

  Vorn.Cloze = Cloze;
  window.Vorn = Vorn;
})();
