// Builds the window pages: each source page (HTML with <link rel="stylesheet"> and <script src>
// references) becomes one self-contained file. The styles are joined into one <style>, the
// scripts (the sanitiser first) into one inline <script>, and a Content-Security-Policy meta tag
// allows exactly that script by its SHA-256 hash, inline styles and data: images, nothing else.
//
//   node build.mjs <output folder> <page.html>...
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync, renameSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const LINK = /<link\s+rel="stylesheet"\s+href="([^"]+)"\s*\/?>\s*/g;
const SCRIPT = /<script\s+src="([^"]+)"\s*><\/script>\s*/g;

function read(file) {
  try {
    return readFileSync(file, 'utf8');
  } catch (e) {
    throw new Error(`cannot read ${file}: ${e.message} (run npm ci in the source folder?)`);
  }
}

// A script inlined into HTML must not close its own element early.
function inlineSafe(js) {
  return js.replace(/^\/\/# sourceMappingURL=.*$/gm, '').replace(/<\/(script)/gi, '<\\/$1').trim() + '\n';
}

export function buildPage(sourceFile) {
  const dir = dirname(resolve(sourceFile));
  let html = read(sourceFile);
  const styles = [];
  const scripts = [];
  html = html.replace(LINK, (_, href) => {
    styles.push(read(join(dir, href)));
    return '';
  });
  html = html.replace(SCRIPT, (_, src) => {
    scripts.push(`/* ${basename(src)} */\n` + inlineSafe(read(join(dir, src))));
    return '';
  });
  if (scripts.length === 0) throw new Error(`${sourceFile}: no scripts to inline`);
  const script = '\n' + scripts.join('\n');
  const hash = createHash('sha256').update(script, 'utf8').digest('base64');
  const csp = [
    "default-src 'none'",
    `script-src 'sha256-${hash}'`,
    "style-src 'unsafe-inline'",
    'img-src data:',
    "connect-src 'none'",
    "font-src 'none'",
    "media-src 'none'",
    "object-src 'none'",
    "frame-src 'none'",
    "worker-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
  const meta = `<meta http-equiv="Content-Security-Policy" content="${csp}">`;
  if (!/<head>/.test(html) || !/<\/head>/.test(html) || !/<\/body>/.test(html)) {
    throw new Error(`${sourceFile}: needs <head>, </head> and </body>`);
  }
  // The policy comes first in <head>, before anything it governs.
  html = html.replace('<head>', () => `<head>\n${meta}`);
  html = html.replace('</head>', () => `<style>\n${styles.join('\n')}</style>\n</head>`);
  html = html.replace('</body>', () => `<script>${script}</script>\n</body>`);
  return html;
}

function main(argv) {
  const [outDir, ...pages] = argv;
  if (!outDir || pages.length === 0) {
    console.error('usage: node build.mjs <output folder> <page.html>...');
    process.exit(2);
  }
  mkdirSync(outDir, { recursive: true });
  for (const page of pages) {
    const target = join(outDir, basename(page));
    const tmp = target + '.tmp';
    writeFileSync(tmp, buildPage(page));
    renameSync(tmp, target);
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  try {
    main(process.argv.slice(2));
  } catch (e) {
    console.error(`build.mjs: ${e.message}`);
    process.exit(1);
  }
}
