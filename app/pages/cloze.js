// The cloze editor of the capture window: adding, removing and renumbering cloze markers
// ({{c1::text}} or {{c1::text::hint}}) in a card's HTML text. A field's visible text is the
// concatenation of its text nodes; markers are found in that text and changed through the text
// nodes, so elements such as <b> and <br> stay untouched.
'use strict';

(function () {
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

  // The learner's selection when it lies inside root, else null.
  function selectionIn(root) {
    const sel = window.getSelection();
    if (!sel || !sel.rangeCount) return null;
    const range = sel.getRangeAt(0);
    return root.contains(range.commonAncestorContainer) ? range : null;
  }

  // Wraps the selected words of root in cloze `number`; false when no words of root are selected.
  Cloze.wrapSelection = function (root, number) {
    return Cloze.wrap(root, selectionIn(root), number);
  };

  // Removes the clozes the selection (or the caret) of root touches; false when there is none.
  Cloze.unwrapSelection = function (root) {
    const range = selectionIn(root);
    if (!range) return false;
    const start = Cloze.positionOf(root, range.startContainer, range.startOffset);
    const end = Cloze.positionOf(root, range.endContainer, range.endOffset);
    return Cloze.unwrap(root, start, end);
  };

  Vorn.Cloze = Cloze;
})();
