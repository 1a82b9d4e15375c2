// Runs CSL test-suite fixtures through citeproc-js, the peer our processor is
// compared with, and prints what csl-fixture-runner prints for the same
// fixture:
//   node citeproc_fixture.mjs <node_modules folder> <locales folder> FIXTURE.txt
//     prints the rendered output of one fixture;
//   node citeproc_fixture.mjs <node_modules folder> <locales folder> --suite DIR
//     runs every fixture of DIR, prints the ones that differ from their RESULT
//     and the count that pass.
// The comparison is the runner's: byte for byte once trailing line breaks are
// removed from both sides.
import { createRequire } from 'node:module';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join, basename, resolve } from 'node:path';

const [modules, localesDir, ...rest] = process.argv.slice(2);
if (!modules || !localesDir || rest.length === 0) {
  console.error('usage: node citeproc_fixture.mjs NODE_MODULES LOCALES_DIR (FIXTURE | --suite DIR)');
  process.exit(2);
}
const require = createRequire(resolve(modules) + '/');
const CSL = require('citeproc');

// Section markers vary across the suite (">>===== NAME =====>>",
// ">>== NAME ==>>", one without the closing ">>"), and some files begin
// with a byte-order mark.
export function readFixture(text) {
  text = text.replace(/^\uFEFF/, '');
  const sections = {};
  const lines = text.split(/\r?\n/);
  let name = null;
  let body = [];
  for (const line of lines) {
    const open = /^>>=+\s*([A-Z-]+)\s*=+(>>)?\s*$/.exec(line);
    const close = /^<<=+\s*([A-Z-]+)\s*=+(<<)?\s*$/.exec(line);
    if (name === null && open) {
      name = open[1];
      body = [];
    } else if (name !== null && close && close[1] === name) {
      sections[name] = body.join('\n');
      name = null;
    } else if (name !== null) {
      body.push(line);
    }
  }
  return sections;
}

const trimBreaks = s => s.replace(/[\r\n]+$/, '');

function localeText(lang) {
  const file = join(localesDir, `locales-${lang}.xml`);
  if (existsSync(file)) return readFileSync(file, 'utf8');
  const primary = lang.split('-')[0];
  // citeproc-js asks for a bare language ("fr") as well as full tags.
  for (const name of readdirSync(localesDir)) {
    if (name.startsWith(`locales-${primary}-`)) return readFileSync(join(localesDir, name), 'utf8');
  }
  // A language without a file falls back to en-US, as processors do.
  return readFileSync(join(localesDir, "locales-en-US.xml"), "utf8");
}

export function renderFixture(sections) {
  const items = JSON.parse(sections.INPUT);
  const byId = new Map(items.map(item => [String(item.id), item]));
  const sys = {
    retrieveLocale: localeText,
    retrieveItem: id => byId.get(String(id)),
  };
  const engine = new CSL.Engine(sys, sections.CSL);
  engine.setOutputFormat('html');
  const mode = sections.MODE.trim();
  const ids = items.map(item => item.id);
  let citationsOut = '';

  if (sections.CITATIONS) {
    // The suite's document form: each call adds (or replaces) one citation
    // and gives the ids of those before and after it. The answer is the
    // document as the last call lays it out, each citation with its latest
    // text, ">>" marking those the last call changed.
    const calls = JSON.parse(sections.CITATIONS);
    const texts = new Map();
    let changed = new Set();
    for (const [citation, pre, post] of calls) {
      const [, updates] = engine.processCitationCluster(citation, pre, post);
      changed = new Set();
      for (const [, text, id] of updates) {
        texts.set(id, text);
        changed.add(id);
      }
    }
    const [last, pre, post] = calls[calls.length - 1];
    const order = [...pre.map(p => p[0]), last.citationID, ...post.map(p => p[0])];
    citationsOut = order.map((id, i) => `${changed.has(id) ? '>>' : '..'}[${i}] ${texts.get(id) ?? ''}`).join('\n');
  } else {
    engine.updateItems(ids);
    let clusters;
    if (sections['CITATION-ITEMS']) {
      clusters = JSON.parse(sections['CITATION-ITEMS']);
    } else {
      // One citation of every work, each once, in the order given.
      clusters = [[...new Set(ids)].map(id => ({ id }))];
    }
    citationsOut = clusters.map(cites => engine.makeCitationCluster(cites)).join('\n');
  }
  if (mode === 'bibliography') {
    const [params, entries] = engine.makeBibliography();
    return params.bibstart + entries.join('') + params.bibend;
  }
  return citationsOut;
}

function runOne(path) {
  const sections = readFixture(readFileSync(path, 'utf8'));
  return { sections, output: renderFixture(sections) };
}

if (rest[0] === '--suite') {
  const dir = rest[1];
  const names = readdirSync(dir).filter(n => n.endsWith('.txt')).sort();
  let passed = 0;
  for (const name of names) {
    let output;
    let sections;
    try {
      ({ sections, output } = runOne(join(dir, name)));
    } catch (error) {
      console.log(`FAIL ${basename(name, '.txt')}: ${String(error).split('\n')[0]}`);
      continue;
    }
    if (trimBreaks(output) === trimBreaks(sections.RESULT ?? '')) {
      passed += 1;
    } else {
      console.log(`FAIL ${basename(name, '.txt')}`);
    }
  }
  console.log(`${passed} of ${names.length} fixtures pass`);
} else {
  const { output } = runOne(rest[0]);
  process.stdout.write(trimBreaks(output) + '\n');
}
