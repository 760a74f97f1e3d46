/// <reference types="node" />
import { EventEmitter } from 'node:events';
import { Readable } from 'node:stream';

/** When the tap starts another child after a failed one, and when it gives up. */
export interface RetryPolicy {
  /** How many children in a row may fail before the tap gives up; Infinity: never (default 10). */
  attempts?: number;
  /** Seconds to wait after the 1st, 2nd, ... failure in a row; the last is repeated (default [0.5, 1, 2, 4]). */
  delays?: readonly number[];
}

/** The default policy: it rides out an audio server gone for half a minute. */
export const DEFAULT_RETRY: Readonly<Required<RetryPolicy>>;

/** What times the gap between children. */
export interface Clock {
  /** Seconds; only differences count. */
  now(): number;
  /** Resolves after `seconds`, or at once when `signal` aborts. */
  sleep(seconds: number, signal: AbortSignal): Promise<void>;
}

/** The default clock: it counts a system suspend (CLOCK_BOOTTIME, from /proc/uptime and the monotonic clock). */
export class BootClock implements Clock {
  now(): number;
  sleep(seconds: number, signal: AbortSignal): Promise<void>;
}

export interface AudioTapOptions {
  /** Rate of the chunks in Hz: `--sample-rate N` (audio-tap's default: 16000). */
  sampleRate?: number;
  /** Leave out the audio of these processes and their descendants: `--exclude-pid 1,2,3`. */
  excludePids?: readonly number[];
  /** Keep only the audio of these processes and their descendants: `--include-pid 1,2`. */
  includePids?: readonly number[];
  /** More arguments for audio-tap, appended as they are. */
  args?: readonly string[];
  /** The program to run; else AUDIO_TAP from the environment, else `audio-tap` on PATH. */
  executable?: string;
  /** The children's whole environment (default: this process's). */
  env?: NodeJS.ProcessEnv;
  /** How much audio waits for a consumer that does not read, in seconds, before the oldest goes (default 5). */
  queueSeconds?: number;
  /** How long stop() waits for the child to exit before it kills it, in seconds (default 10). */
  stopTimeoutSeconds?: number;
  /** Retries after a failed child (default DEFAULT_RETRY). A failure that cannot pass is never retried. */
  retry?: RetryPolicy;
  /** Ends the capture as stop() does when it aborts. */
  signal?: AbortSignal;
  /** Dropped audio comes as marked silence (gap: true) instead of a jump in the indices (default false). */
  fillDropped?: boolean;
  /** Chunks of this many milliseconds each (rounded to whole samples), aligned on the timeline. */
  frameMs?: number;
  /** The clock of the gaps between children and of the retry pauses (default: a BootClock). For tests. */
  clock?: Clock;
}

export interface Chunk {
  /** Signed 16-bit mono samples. */
  samples: Int16Array;
  /** Index on the timeline of the first sample: what played sampleIndex / sampleRate seconds after startedAt. */
  sampleIndex: number;
  sampleRate: number;
  /** sampleIndex / sampleRate: seconds since the first "ready". */
  time: number;
  /** Some or all of the samples are silence the library made (between children, or for dropped audio), not captured. */
  gap: boolean;
}

/** "ready": capture has started and audio flows. */
export interface ReadyEvent {
  event: 'ready';
  inputSampleRate: number;
  tapSampleRate: number;
  inputChannels: number;
  aggregateInputBuffers: number;
  outputSampleRate: number;
  outputDevice: string;
}

/** "stopped": a signal, or the end of standard input ("reason": "stdin closed"). */
export interface StoppedEvent {
  event: 'stopped';
  reason?: 'stdin closed';
}

/** "device-changed": the route changed; the child exits with status 3 and the tap starts another. */
export interface DeviceChangedEvent {
  event: 'device-changed';
  reason: 'default output' | 'sample rate' | 'device gone' | 'tap format' | 'capture sample rate';
}

/** "rate-corrected": the frames arrive at another rate than assumed; capture goes on. */
export interface RateCorrectedEvent {
  event: 'rate-corrected';
  from: number;
  to: number;
  measured: number;
}

/** "error": setup failed, or standard output is a terminal; the child exits with status 2. */
export interface ErrorEvent {
  event: 'error';
  message: string;
  status: number;
}

/** An event line of a child, parsed; `event` tells which. */
export type AudioTapEvent = ReadyEvent | StoppedEvent | DeviceChangedEvent | RateCorrectedEvent | ErrorEvent;

export interface RestartInfo {
  /** The "device-changed" event's reason, such as "default output"; null when there was none. */
  reason: string | null;
}

export interface RetryInfo {
  message: string;
  status: number | null;
  /** Failures in a row so far. */
  failures: number;
  /** Seconds until the next child starts. */
  delay: number;
}

export interface DroppedInfo {
  /** Samples the queue dropped because nobody read them. */
  samples: number;
  /** Index of the first of them; the next chunk starts at sampleIndex + samples (or fills them, with fillDropped). */
  sampleIndex: number;
}

export class AudioTapError extends Error {
  constructor(message: string, details?: { status?: number | null; exitCode?: number | null; signal?: NodeJS.Signals | null });
  /** The "status" of the child's "error" event; null when there was none. */
  status: number | null;
  /** How the last child ended; null when it did not run. */
  exitCode: number | null;
  signal: NodeJS.Signals | null;
}

/** A setup failure that no retry can mend (an option value audio-tap refuses, a terminal): given up on at once. */
export class AudioTapPermanentError extends AudioTapError {}

export class AudioTap extends EventEmitter implements AsyncIterable<Chunk> {
  /** Starts the first child at once. Throws AudioTapError when no executable can be found. */
  constructor(options?: AudioTapOptions);
  /** The first "ready" event; rejects with the AudioTapError the tap ends with before one comes. */
  readonly ready: Promise<ReadyEvent>;
  /** Wall-clock time of sample 0 (the first "ready"); null until then. */
  readonly startedAt: Date | null;
  /** The rate of the chunks, from the first "ready"; null until then. */
  readonly sampleRate: number | null;
  /** Closes the child's standard input; resolves once it has exited. Leaving a for await loop does the same. */
  stop(): Promise<void>;
  [Symbol.asyncIterator](): AsyncIterableIterator<Chunk>;
  /** The PCM as bytes (s16le mono) for pipeline(); destroying it stops the tap. Takes the chunks the iterator would. */
  pcmStream(): Readable;
  /** The chunks as an object-mode stream; destroying it stops the tap. Takes the chunks the iterator would. */
  chunkStream(): Readable;

  on(name: 'event', listener: (event: AudioTapEvent) => void): this;
  on(name: 'restart', listener: (info: RestartInfo) => void): this;
  on(name: 'retry', listener: (info: RetryInfo) => void): this;
  on(name: 'dropped', listener: (info: DroppedInfo) => void): this;
  on(name: 'error', listener: (error: AudioTapError) => void): this;
  once(name: 'event', listener: (event: AudioTapEvent) => void): this;
  once(name: 'restart', listener: (info: RestartInfo) => void): this;
  once(name: 'retry', listener: (info: RetryInfo) => void): this;
  once(name: 'dropped', listener: (info: DroppedInfo) => void): this;
  once(name: 'error', listener: (error: AudioTapError) => void): this;
}

/** A WAV file of chunks: 16-bit mono at the first chunk's rate, each chunk at its index, silence between. */
export class WavWriter {
  constructor(file: string);
  /** Samples in the file so far. */
  readonly frames: number;
  /** The rate, from the first chunk; null until then. */
  readonly sampleRate: number | null;
  write(chunk: Chunk): void;
  /** Finishes the file; with `length`, exactly that many samples (cut or padded with silence). */
  close(length?: number | null): void;
}
