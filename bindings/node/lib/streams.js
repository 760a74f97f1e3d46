'use strict';

// A tap as a stream.Readable, for pipeline(): its PCM as bytes, or its chunks as objects. The
// stream reads the tap's iterator as it is read itself; destroying it (pipeline does when the
// other end fails) stops the tap, and the tap's error destroys it. One consumer per tap: the
// stream takes the chunks that a for await loop would.

const os = require('node:os');
const { Readable } = require('node:stream');

const LITTLE_ENDIAN = os.endianness() === 'LE';

function toBytes(samples) {
  const bytes = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  return LITTLE_ENDIAN ? bytes : Buffer.from(bytes).swap16();
}

function tapStream(tap, objectMode, toItem) {
  const chunks = tap[Symbol.asyncIterator]();
  return new Readable({
    objectMode,
    read() {
      chunks.next().then(
        ({ value, done }) => this.push(done ? null : toItem(value)),
        (error) => this.destroy(error),
      );
    },
    destroy(error, callback) {
      tap.stop().then(() => callback(error));
    },
  });
}

const pcmStream = (tap) => tapStream(tap, false, (chunk) => toBytes(chunk.samples));
const chunkStream = (tap) => tapStream(tap, true, (chunk) => chunk);

module.exports = { pcmStream, chunkStream };
