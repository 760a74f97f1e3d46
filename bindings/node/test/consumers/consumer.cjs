// An app in CommonJS: require('audio-tap') through the package's exports map.
'use strict';

const { AudioTap } = require('audio-tap');

(async () => {
  const tap = new AudioTap({ sampleRate: 8000 });
  const ready = await tap.ready;
  let chunks = 0;
  for await (const chunk of tap) if (++chunks === 3) break;
  console.log(JSON.stringify({ rate: ready.outputSampleRate, chunks }));
})();
