// An app in TypeScript, type-checked with tsc --strict: every use of the package's types that an
// app makes. Never run.
import { createWriteStream } from 'node:fs';
import { pipeline } from 'node:stream/promises';
import {
  AudioTap,
  AudioTapError,
  AudioTapPermanentError,
  BootClock,
  DEFAULT_RETRY,
  WavWriter,
  type AudioTapEvent,
  type Chunk,
  type Clock,
  type ReadyEvent,
} from 'audio-tap';

function describe(event: AudioTapEvent): string {
  switch (event.event) {
    case 'ready':
      return `${event.outputSampleRate} Hz from ${event.outputDevice}`;
    case 'device-changed':
      return event.reason;
    case 'rate-corrected':
      return `${event.from} -> ${event.to} (${event.measured})`;
    case 'error':
      return `${event.message} (${event.status})`;
    case 'stopped':
      return event.reason ?? 'a signal';
  }
}

export async function record(file: string, signal: AbortSignal): Promise<number> {
  const clock: Clock = new BootClock();
  const tap = new AudioTap({
    sampleRate: 16000,
    excludePids: [process.pid],
    signal,
    clock,
    retry: { attempts: Infinity, delays: [...DEFAULT_RETRY.delays, 8] },
    frameMs: 20,
    fillDropped: true,
  });
  tap.on('event', (event) => {
    // @ts-expect-error: an event is narrowed by its kind before its fields are read
    console.log(event.outputSampleRate);
    console.log(describe(event));
  });
  tap.on('retry', ({ message, delay }) => console.log(message, delay));
  tap.on('dropped', ({ samples, sampleIndex }) => console.log(samples + sampleIndex));
  const ready: ReadyEvent = await tap.ready;
  const wav = new WavWriter(file);
  let gaps = 0;
  try {
    for await (const chunk of tap) {
      const frame: Chunk = chunk;
      const seconds: number = frame.time;
      if (frame.gap) gaps += seconds;
      wav.write(frame);
    }
  } catch (error) {
    if (error instanceof AudioTapPermanentError) console.log('fix the options:', error.message);
    else if (error instanceof AudioTapError) console.log(error.status, error.exitCode, error.signal);
    throw error;
  } finally {
    wav.close();
  }
  await pipeline(new AudioTap().pcmStream(), createWriteStream(`${file}.raw`));
  return gaps + ready.outputSampleRate + (tap.sampleRate ?? 0) + (tap.startedAt?.getTime() ?? 0);
}
