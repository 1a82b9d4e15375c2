// citeproc-js, the peer of the CSL processor, on the document csl_render_bench
// generates:
//   node csl_render_citeproc.mjs NODE_MODULES LOCALES_DIR DOCUMENT.json
// DOCUMENT.json holds { rounds, items, styles: { id: xml }, clusters: [{ id,
// items: [{ id, locator, label, prefix }] }] }. For each style it prints (as one
// JSON object keyed by style id) the median time of a whole document's render
// in HTML (rebuildProcessorState over every cluster, then makeBibliography) on
// a fresh engine, after two warm-up renders so the JIT has compiled the
// processor; the engine's construction (the style's parse) is timed apart.
// It also gives the plain text of each citation and entry, from one more
// render, for the bench's sameness count.
import { createRequire } from 'node:module';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { performance } from 'node:perf_hooks';

const [modules, localesDir, documentFile] = process.argv.slice(2);
if (!modules || !localesDir || !documentFile) {
  console.error('usage: node csl_render_citeproc.mjs NODE_MODULES LOCALES_DIR DOCUMENT.json');
  process.exit(2);
}
const require = createRequire(resolve(modules) + '/');
const CSL = require('citeproc');

const doc = JSON.parse(readFileSync(documentFile, 'utf8'));
const byId = new Map(doc.items.map(item => [String(item.id), item]));

const localeCache = new Map();
function localeText(lang) {
  if (localeCache.has(lang)) return localeCache.get(lang);
  let text;
  const file = join(localesDir, `locales-${lang}.xml`);
  if (existsSync(file)) {
    text = readFileSync(file, 'utf8');
  } else {
    const primary = lang.split('-')[0];
    const name = readdirSync(localesDir).find(n => n.startsWith(`locales-${primary}-`));
    text = readFileSync(join(localesDir, name ?? 'locales-en-US.xml'), 'utf8');
  }
  localeCache.set(lang, text);
  return text;
}

const sys = {
  retrieveLocale: localeText,
  retrieveItem: id => byId.get(String(id)),
};

const citations = doc.clusters.map(cluster => ({
  citationID: cluster.id,
  citationItems: cluster.items.map(item => ({ ...item })),
  properties: { noteIndex: 0 },
}));

function renderDocument(engine, mode) {
  const rendered = engine.rebuildProcessorState(citations, mode, []);
  // rebuildProcessorState puts the engine's own format back when it is done.
  engine.setOutputFormat(mode);
  const [, entries] = engine.makeBibliography();
  return { citations: rendered.map(triple => triple[2]), entries };
}

const median = values => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const out = {};
for (const [id, xml] of Object.entries(doc.styles)) {
  for (let warm = 0; warm < 2; ++warm) renderDocument(new CSL.Engine(sys, xml), 'html');
  const engineTimes = [];
  const renderTimes = [];
  for (let round = 0; round < doc.rounds; ++round) {
    const begin = performance.now();
    const engine = new CSL.Engine(sys, xml);
    const built = performance.now();
    renderDocument(engine, 'html');
    renderTimes.push(performance.now() - built);
    engineTimes.push(built - begin);
  }
  const text = renderDocument(new CSL.Engine(sys, xml), 'text');
  out[id] = {
    renderMillis: median(renderTimes),
    engineMillis: median(engineTimes),
    citations: text.citations,
    entries: text.entries.map(entry => entry.trim()),
  };
}
process.stdout.write(JSON.stringify(out));
