'use strict';

// A WAV file of chunks: 16-bit mono at the rate of the first chunk, each chunk where its
// sampleIndex says (silence for indices no chunk had), the sizes in the header set by close().
// The file is made at the first chunk; without one, close() makes none.

const fs = require('node:fs');
const os = require('node:os');

const HEADER_BYTES = 44;
const LITTLE_ENDIAN = os.endianness() === 'LE';

function wavHeader(rate, frames) {
  const header = Buffer.alloc(HEADER_BYTES);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + 2 * frames, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16); // the format chunk's size
  header.writeUInt16LE(1, 20); // integer PCM
  header.writeUInt16LE(1, 22); // one channel
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(2 * rate, 28); // bytes per second
  header.writeUInt16LE(2, 32); // bytes per frame
  header.writeUInt16LE(16, 34); // bits per sample
  header.write('data', 36);
  header.writeUInt32LE(2 * frames, 40);
  return header;
}

class WavWriter {
  constructor(file) {
    this.file = file;
    this.fd = null;
    this.sampleRate = null;
    this.frames = 0; // samples in the file
  }

  // Writes `chunk` at its index. A chunk that starts before the end of the file (a second pass
  // over the same stretch) is an error: the file is written in order.
  write(chunk) {
    if (this.fd === null) {
      this.sampleRate = Math.round(chunk.sampleRate);
      this.fd = fs.openSync(this.file, 'w');
      fs.writeSync(this.fd, wavHeader(this.sampleRate, 0));
    }
    if (chunk.sampleIndex < this.frames) {
      throw new RangeError(`chunk ${chunk.sampleIndex} starts before the end of the file (${this.frames})`);
    }
    this._silence(chunk.sampleIndex - this.frames);
    const { samples } = chunk;
    const bytes = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
    fs.writeSync(this.fd, LITTLE_ENDIAN ? bytes : Buffer.from(bytes).swap16());
    this.frames += samples.length;
  }

  // Finishes the file; with `length`, it holds exactly that many samples (cut, or padded with
  // silence).
  close(length = null) {
    if (this.fd === null) return;
    if (length !== null && length < this.frames) {
      fs.ftruncateSync(this.fd, HEADER_BYTES + 2 * length);
      this.frames = length;
    } else if (length !== null) {
      this._silence(length - this.frames);
    }
    fs.writeSync(this.fd, wavHeader(this.sampleRate, this.frames), 0, HEADER_BYTES, 0);
    fs.closeSync(this.fd);
    this.fd = null;
  }

  _silence(length) {
    if (length <= 0) return;
    fs.writeSync(this.fd, Buffer.alloc(2 * length));
    this.frames += length;
  }
}

module.exports = { WavWriter };
