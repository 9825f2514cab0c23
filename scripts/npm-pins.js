// The pinned npm trees of the Docker tests' offline npm cache
// (third_party/lsp-npm-pins.txt), read and checked under the pinned Node.js:
//   tree ROOT CACHE         prints "name version integrity" for every package
//                           installed under the node_modules folder ROOT, the
//                           integrity read from the npm cache CACHE, sorted
//   check PINS CACHE WHY    fails, naming each one, when a tarball the pins
//                           name is not in CACHE (no network, no npm); WHY
//                           ends the message
//   specs PINS              prints every pinned "name@version"
//   sets PINS               prints each install line's specs, a line a set
//   pinned PINS N           prints the pins of the Nth install line, sorted
//   before PINS             prints the resolution date
// The pins file: comments (#), one "before DATE" line, then "install SPEC..."
// lines each followed by the "name version integrity" lines of the tree that
// install resolves to.
'use strict';
const fs = require('fs');
const path = require('path');

function fail(message) {
  process.stderr.write(message + '\n');
  process.exit(1);
}

function readPins(file) {
  const pins = { before: null, sets: [] };
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  lines.forEach((raw, i) => {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) return;
    const words = line.split(/\s+/);
    const where = `${file}:${i + 1}`;
    if (words[0] === 'before') {
      if (words.length !== 2 || Number.isNaN(Date.parse(words[1]))) fail(`${where}: "before DATE" expected`);
      pins.before = words[1];
    } else if (words[0] === 'install') {
      if (words.length < 2) fail(`${where}: an install line names no package`);
      pins.sets.push({ specs: words.slice(1), packages: [] });
    } else {
      if (words.length !== 3 || !/^sha512-[A-Za-z0-9+/]+={0,2}$/.test(words[2])) {
        fail(`${where}: "name version sha512-integrity" expected`);
      }
      if (pins.sets.length === 0) fail(`${where}: a package before any install line`);
      pins.sets[pins.sets.length - 1].packages.push({ name: words[0], version: words[1], integrity: words[2] });
    }
  });
  if (pins.before === null) fail(`${file}: no "before DATE" line`);
  if (pins.sets.length === 0) fail(`${file}: no install line`);
  return pins;
}

// Where cacache keeps the bytes of a given integrity.
function contentPath(cache, integrity) {
  const hex = Buffer.from(integrity.slice('sha512-'.length), 'base64').toString('hex');
  return path.join(cache, '_cacache', 'content-v2', 'sha512', hex.slice(0, 2), hex.slice(2, 4), hex.slice(4));
}

function installed(root) {
  const found = new Map();
  const walk = dir => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      if (!e.isDirectory() || e.name.startsWith('.')) continue;
      const at = path.join(dir, e.name);
      if (e.name.startsWith('@')) {
        walk(at);
        continue;
      }
      const manifest = JSON.parse(fs.readFileSync(path.join(at, 'package.json'), 'utf8'));
      found.set(`${manifest.name}@${manifest.version}`, { name: manifest.name, version: manifest.version });
      walk(path.join(at, 'node_modules'));
    }
  };
  walk(root);
  return [...found.values()];
}

// The integrity npm recorded for each registry tarball in the cache's index.
function tarballIntegrities(cache) {
  const byKey = new Map();
  const index = path.join(cache, '_cacache', 'index-v5');
  const walk = dir => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const at = path.join(dir, e.name);
      if (e.isDirectory()) {
        walk(at);
        continue;
      }
      for (const line of fs.readFileSync(at, 'utf8').split('\n')) {
        const tab = line.indexOf('\t');
        if (tab < 0) continue;
        try {
          const entry = JSON.parse(line.slice(tab + 1));
          if (entry && entry.key && entry.integrity) byKey.set(entry.key, entry.integrity);
        } catch {}
      }
    }
  };
  if (fs.existsSync(index)) walk(index);
  return byKey;
}

const byName = (a, b) => (a.name === b.name ? a.version.localeCompare(b.version) : a.name < b.name ? -1 : 1);
const line = p => `${p.name} ${p.version} ${p.integrity}`;

const [command, ...args] = process.argv.slice(2);
if (command === 'tree') {
  const [root, cache] = args;
  const integrities = tarballIntegrities(cache);
  const out = installed(root).map(p => {
    const base = p.name.split('/').pop();
    const key = `make-fetch-happen:request-cache:https://registry.npmjs.org/${p.name}/-/${base}-${p.version}.tgz`;
    return { ...p, integrity: integrities.get(key) || 'not-cached' };
  });
  out.sort(byName).forEach(p => console.log(line(p)));
} else if (command === 'check') {
  const [file, cache, why] = args;
  const pins = readPins(file);
  const missing = [];
  for (const set of pins.sets) {
    for (const p of set.packages) {
      if (!fs.existsSync(contentPath(cache, p.integrity))) missing.push(`${p.name}@${p.version}`);
    }
  }
  if (missing.length) {
    fail(`the npm cache ${cache} lacks ${missing.length} pinned tarball(s): ${missing.join(' ')}${why ? ` (${why})` : ''}`);
  }
} else if (command === 'specs') {
  const seen = new Set();
  for (const set of readPins(args[0]).sets) for (const p of set.packages) seen.add(`${p.name}@${p.version}`);
  console.log([...seen].join('\n'));
} else if (command === 'sets') {
  for (const set of readPins(args[0]).sets) console.log(set.specs.join(' '));
} else if (command === 'pinned') {
  const set = readPins(args[0]).sets[Number(args[1])];
  if (!set) fail(`no install line ${args[1]}`);
  [...set.packages].sort(byName).forEach(p => console.log(line(p)));
} else if (command === 'before') {
  console.log(readPins(args[0]).before);
} else {
  fail('usage: npm-pins.js tree ROOT CACHE | check PINS CACHE [WHY] | specs PINS | sets PINS | pinned PINS N | before PINS');
}
