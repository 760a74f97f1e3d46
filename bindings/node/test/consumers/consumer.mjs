// An app in an ES module: import from 'audio-tap' through the package's exports map; the
// classes are the ones require() gives.
import { createRequire } from 'node:module';
import { AudioTap } from 'audio-tap';

const same = createRequire(import.meta.url)('audio-tap').AudioTap === AudioTap;
const tap = new AudioTap({ sampleRate: 8000 });
const ready = await tap.ready;
let chunks = 0;
for await (const chunk of tap) if (++chunks === 3) break;
console.log(JSON.stringify({ rate: ready.outputSampleRate, chunks, same }));
