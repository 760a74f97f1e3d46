'use strict';

// The package as apps load it: from CommonJS and from an ES module, through the exports map of
// package.json, and type-checked with tsc --strict. Each consumer (test/consumers/) is run from
// a folder whose node_modules holds this package, as an install would leave it.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { SIM, scratch, simEnv } = require('./support');

const PACKAGE = path.resolve(__dirname, '..');
const CONSUMERS = path.join(__dirname, 'consumers');
// Node's own type declarations: Debian's nodejs ships them; scripts/setup installs them with npm
// beside a Node that does not.
const NODE_TYPES = ['/usr/share/nodejs/@types/node', '/usr/lib/node_modules/@types/node', '/usr/local/lib/node_modules/@types/node'];

// A folder with the consumer and a node_modules that holds the package.
function install(t, consumer) {
  const folder = scratch(t);
  fs.mkdirSync(path.join(folder, 'node_modules', '@types'), { recursive: true });
  fs.symlinkSync(PACKAGE, path.join(folder, 'node_modules', 'audio-tap'));
  fs.copyFileSync(path.join(CONSUMERS, consumer), path.join(folder, consumer));
  return folder;
}

// Each consumer, and what it prints.
const APPS = {
  'consumer.cjs': { rate: 8000, chunks: 3 },
  'consumer.mjs': { rate: 8000, chunks: 3, same: true },
};

for (const [consumer, printed] of Object.entries(APPS)) {
  test(`an app loads the package: ${consumer}`, (t) => {
    const folder = install(t, consumer);
    const output = execFileSync(process.execPath, [consumer], {
      cwd: folder,
      env: { ...simEnv(), AUDIO_TAP: SIM },
      timeout: 60000,
      encoding: 'utf8',
    });
    assert.deepEqual(JSON.parse(output), printed);
  });
}

test('an app in TypeScript type-checks with tsc --strict', (t) => {
  const folder = install(t, 'consumer.ts');
  const types = NODE_TYPES.find((folder) => fs.existsSync(path.join(folder, 'index.d.ts')));
  assert.ok(types, `no type declarations for Node in ${NODE_TYPES.join(', ')}: run scripts/setup`);
  fs.symlinkSync(types, path.join(folder, 'node_modules', '@types', 'node'));
  const options = ['--strict', '--noEmit', '--target', 'es2020', '--module', 'node16', '--moduleResolution', 'node16'];
  try {
    execFileSync('tsc', [...options, '--types', 'node', 'consumer.ts'], { cwd: folder, timeout: 120000, encoding: 'utf8' });
  } catch (error) {
    assert.fail(`tsc: ${error.stdout || error.message}`);
  }
});
