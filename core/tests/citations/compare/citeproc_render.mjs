// Renders the comparison items with citeproc-js, the peer our citation
// rendering is compared with, in one or more styles:
//   node citeproc_render.mjs NODE_MODULES LOCALES_DIR ITEMS.json CLUSTERS.json STYLE.csl...
//        [--shared-fixtures DIR] [--locale TAG]
// ITEMS.json: an array of CSL-JSON items. CLUSTERS.json: the clusters in
// document order, in the form render_citations reads them ({id, items: [{id,
// locator, label, prefix, suffix, suppressAuthor}], noteNumber}). With
// --shared-fixtures, the CSL-JSON samples of that folder (doi_cn/*.csl.json)
// are read in place and added under ids named after their files, each
// cited by a cluster of its own.
// The answer on standard output is one line of JSON for each style, in the
// order given: {citations: [{id, html}], bibliography: {entries: [{id, html}],
// hangingIndent, lineSpacing, entrySpacing, secondFieldAlign} or null},
// citeproc-js's HTML as it gives it, or {error} where the style failed.
// Each style gets an engine of its own; one process renders several because
// node and the library start, and its code warms up, once for all of them
// (a quarter of the time of one process for each, with the same answers).
import { createRequire } from 'node:module';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join, resolve } from 'node:path';

const args = process.argv.slice(2);
const options = new Map();
const positional = [];
for (let i = 0; i < args.length; ++i) {
  if (args[i].startsWith('--')) options.set(args[i], args[++i]);
  else positional.push(args[i]);
}
const [modules, localesDir, itemsPath, clustersPath, ...stylePaths] = positional;
if (stylePaths.length === 0) {
  console.error('usage: node citeproc_render.mjs NODE_MODULES LOCALES_DIR ITEMS.json CLUSTERS.json STYLE.csl... ' +
                '[--shared-fixtures DIR] [--locale TAG]');
  process.exit(2);
}
const option = name => options.get(name);
const require = createRequire(resolve(modules) + '/');
const CSL = require('citeproc');

const items = JSON.parse(readFileSync(itemsPath, 'utf8'));
const clusters = JSON.parse(readFileSync(clustersPath, 'utf8'));
const shared = option('--shared-fixtures');
if (shared && existsSync(join(shared, 'doi_cn'))) {
  for (const name of readdirSync(join(shared, 'doi_cn')).filter(n => n.endsWith('.csl.json')).sort()) {
    // The samples' own ids repeat (several are the same placeholder), so
    // each gets one named after its file.
    const item = { ...JSON.parse(readFileSync(join(shared, 'doi_cn', name), 'utf8')), id: `shared-${name}` };
    // Crossref's answers hold text variables as arrays (an empty
    // container-title, ISSN lists), which citeproc-js stops on in some
    // styles; our intake drops them as well.
    for (const [key, value] of Object.entries(item)) {
      if (Array.isArray(value) && !value.every(v => v !== null && typeof v === 'object')) delete item[key];
      else if (Array.isArray(value) && value.length === 0) delete item[key];
    }
    items.push(item);
    clusters.push({ id: `shared-${name}`, items: [{ id: item.id }] });
  }
}

const byId = new Map(items.map(item => [String(item.id), item]));
const sys = {
  retrieveLocale(lang) {
    const file = join(localesDir, `locales-${lang}.xml`);
    if (existsSync(file)) return readFileSync(file, 'utf8');
    const primary = readdirSync(localesDir).find(n => n.startsWith(`locales-${lang.split('-')[0]}-`));
    return readFileSync(join(localesDir, primary ?? 'locales-en-US.xml'), 'utf8');
  },
  retrieveItem: id => byId.get(String(id)),
};
function render(stylePath) {
  const engine = new CSL.Engine(sys, readFileSync(stylePath, 'utf8'), option('--locale'));
  engine.setOutputFormat('html');

  // Clusters go in one by one, in document order, as a word processor adds
  // them; the answer keeps each citation's latest text.
  const texts = new Map();
  const before = [];
  clusters.forEach((cluster, index) => {
    const citationID = `cluster-${index}`;
    const citation = {
      citationID,
      citationItems: cluster.items.filter(cite => byId.has(String(cite.id))).map(cite => ({
        id: String(cite.id),
        ...(cite.locator ? { locator: cite.locator, label: cite.label ?? 'page' } : {}),
        ...(cite.prefix ? { prefix: cite.prefix } : {}),
        ...(cite.suffix ? { suffix: cite.suffix } : {}),
        ...(cite.suppressAuthor ? { 'suppress-author': true } : {}),
      })),
      properties: { noteIndex: cluster.noteNumber ?? index + 1 },
    };
    if (citation.citationItems.length === 0) {
      texts.set(citationID, '[?]');
    } else {
      const [, updates] = engine.processCitationCluster(citation, before, []);
      for (const [, text, id] of updates) texts.set(id, text);
    }
    before.push([citationID, citation.properties.noteIndex]);
  });

  const result = {
    citations: clusters.map((cluster, index) => ({ id: cluster.id, html: texts.get(`cluster-${index}`) ?? '' })),
    bibliography: null,
  };
  if (engine.bibliography.tokens.length > 0) {
    const [params, entries] = engine.makeBibliography();
    // A work whose entry renders nothing has no string but keeps its place
    // in entry_ids; bibliography_errors names it by that place.
    const empty = new Set((params.bibliography_errors ?? []).map(error => error.index));
    const ids = params.entry_ids.filter((_, i) => !empty.has(i)).map(id => String(id[0]));
    result.bibliography = {
      entries: entries.map((html, i) => ({ id: ids[i], html: html.trim() })),
      hangingIndent: Boolean(params.hangingindent),
      lineSpacing: params.linespacing,
      entrySpacing: params.entryspacing,
      secondFieldAlign: Boolean(params['second-field-align']),
    };
  }
  return result;
}

for (const stylePath of stylePaths) {
  let answer;
  try {
    answer = render(stylePath);
  } catch (error) {
    answer = { error: String(error?.stack ?? error) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
