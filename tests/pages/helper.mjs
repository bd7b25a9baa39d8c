// Drives the built window pages in Debian's chromium the way the desktop application does:
// calls window.app functions with ASCII-only JSON arguments and records what the page posts to
// window.webkit.messageHandlers.vorn.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

export const PAGES_DIR = process.env.TAVRIN_PAGES_DIR ? resolve(process.env.TAVRIN_PAGES_DIR) : '';

export const SIZES = {
  panel: { width: 720, height: 520 },
  settings: { width: 640, height: 640 },
  welcome: { width: 620, height: 580 },
  review: { width: 760, height: 600 },
};

export async function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// One browser per test file.
// `setup` runs once the browser is up (to render test images, for instance).
export function useBrowser(setup) {
  const ctx = { browser: null, ready: null };
  ctx.ready = (async () => {
    assert.ok(PAGES_DIR, 'TAVRIN_PAGES_DIR names the folder of the built pages');
    ctx.browser = await launch();
    if (setup) await setup(ctx);
  })();
  before(() => ctx.ready);
  after(async () => {
    await ctx.ready.catch(() => {});
    if (ctx.browser) await ctx.browser.close();
  });
  return ctx;
}

// JSON as the application encodes call arguments: ", " and ": " separators, no line breaks, every
// character outside ASCII as a \u escape (surrogate pairs beyond the BMP).
export function encode(value) {
  if (value === null || value === undefined) return 'null';
  if (typeof value === 'boolean') return value ? 'true' : 'false';
  if (typeof value === 'number') return JSON.stringify(value);
  if (typeof value === 'string') {
    return JSON.stringify(value).replace(/[\u007f-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
  }
  if (Array.isArray(value)) return '[' + value.map(encode).join(', ') + ']';
  return '{' + Object.entries(value).map(([k, v]) => encode(k) + ': ' + encode(v)).join(', ') + '}';
}

export function callScript(fn, ...args) {
  return 'window.app.' + fn + '(' + args.map(encode).join(', ') + ')';
}

const SHIM = () => {
  window.__posted = [];
  window.webkit = {
    messageHandlers: {
      vorn: {
        postMessage(body) {
          window.__posted.push(JSON.parse(JSON.stringify(body === undefined ? null : body)));
        },
      },
    },
  };
};

// Opens a built page at its window size; `scheme` is 'light' or 'dark'.
export async function openPage(ctx, name, { scheme = 'light' } = {}) {
  await ctx.ready;
  const file = join(PAGES_DIR, name + '.html');
  assert.ok(existsSync(file), `built page ${file} exists`);
  const page = await ctx.browser.newPage({ viewport: SIZES[name], colorScheme: scheme, deviceScaleFactor: 1 });
  const problems = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push('console: ' + m.text());
  });
  await page.addInitScript(SHIM);
  await page.goto('file://' + file);
  await page.waitForFunction(() => !!window.app);
  const p = {
    page,
    problems,
    // Calls window.app.<fn>(...) through a script text, as the application does.
    async call(fn, ...args) {
      const script = callScript(fn, ...args);
      assert.match(script, /^[\x20-\x7e]*$/, 'the call script is printable ASCII');
      await page.evaluate(script);
    },
    async posted() {
      return page.evaluate(() => window.__posted.slice());
    },
    async clearPosted() {
      await page.evaluate(() => { window.__posted.length = 0; });
    },
    // Waits until at least n messages were posted and returns them.
    async waitPosted(n = 1) {
      await page.waitForFunction((k) => window.__posted.length >= k, n);
      return page.evaluate(() => window.__posted.slice());
    },
    async last() {
      const all = await p.waitPosted(1);
      return all[all.length - 1];
    },
    // Dispatches one keydown at an element, as the application's self-checks do, and tells
    // whether the page took the key (prevented what it would do by default).
    async keydown(selector, init) {
      return page.locator(selector).first().evaluate((el, init) => {
        const e = new KeyboardEvent('keydown', Object.assign({ bubbles: true, cancelable: true }, init));
        el.dispatchEvent(e);
        return e.defaultPrevented;
      }, init);
    },
    async text(selector) {
      return (await page.locator(selector).first().innerText()).trim();
    },
    async visible(selector) {
      return page.locator(selector).first().isVisible();
    },
    async close() {
      await page.close();
    },
  };
  return p;
}

// Test data: a small PNG as a data URL (a 2x2 image drawn by the browser itself when needed).
export const PNG_1PX = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

// A card whose text tries to run code in every way a model could write it.
export const EVIL = '<img src=x onerror="window.webkit.messageHandlers.vorn.postMessage(\'pwned\')">' +
  '<script>window.webkit.messageHandlers.vorn.postMessage("pwned-script")</script>' +
  '<a href="javascript:window.webkit.messageHandlers.vorn.postMessage(\'pwned-link\')">link</a>' +
  '<b onclick="window.webkit.messageHandlers.vorn.postMessage(\'pwned-click\')">bold</b>' +
  '<iframe src="javascript:parent.webkit.messageHandlers.vorn.postMessage(\'pwned-frame\')"></iframe>' +
  '<form action="https://example.invalid/"><input name="q"></form>' +
  '<span style="background:url(https://example.invalid/t.png)">styled</span>' +
  '<svg onload="window.webkit.messageHandlers.vorn.postMessage(\'pwned-svg\')"></svg>';

// Checks the safety of a page after model text was shown: nothing posted by injected code, no
// script error, and no active content left in the document.
export async function assertNothingRan(p) {
  const posted = await p.posted();
  // The page posts only objects with an action; injected code posts a bare text.
  for (const m of posted) {
    assert.ok(m && typeof m === 'object' && typeof m.action === 'string' && !m.action.startsWith('pwned'),
      'injected code posted ' + JSON.stringify(m).slice(0, 200));
  }
  // Parsing markup that holds handler attributes makes chromium report the policy refusing them
  // (even in the sanitiser's detached document); such a report is the policy at work, anything
  // else is an error.
  const errors = p.problems.filter((m) => !/^console: Executing inline event handler violates the following Content Security Policy/.test(m));
  assert.deepEqual(errors, [], 'no script or console error');
  const active = await p.page.evaluate(() => {
    const found = [];
    for (const el of document.querySelectorAll('body *')) {
      const pageScript = el.tagName === 'SCRIPT' && el.parentElement === document.body && !el.src &&
        el === document.body.querySelector(':scope > script:last-of-type');
      if (!pageScript && ['SCRIPT', 'IFRAME', 'FORM', 'OBJECT', 'EMBED', 'svg', 'SVG', 'STYLE', 'LINK'].includes(el.tagName)) found.push(el.tagName);
      for (const a of el.attributes) {
        if (/^on/i.test(a.name)) found.push(el.tagName + '@' + a.name);
        if (a.name === 'href' && /javascript:/i.test(a.value)) found.push(el.tagName + '@href');
        if (a.name === 'style' && /url\(/i.test(a.value)) found.push(el.tagName + '@style-url');
        if (a.name === 'src' && !/^data:/i.test(a.value)) found.push(el.tagName + '@src=' + a.value);
      }
    }
    return found;
  });
  assert.deepEqual(active, [], 'no active content in the document');
}

// Waits for a condition inside the page.
export async function until(p, fn, arg) {
  await p.page.waitForFunction(fn, arg);
}
