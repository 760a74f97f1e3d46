/// <reference types="node" />
import { EventEmitter } from 'node:events';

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
}

export interface Chunk {
  /** Signed 16-bit mono samples. */
  samples: Int16Array;
  /** Index on the timeline of the first sample: what played sampleIndex / sampleRate seconds after startedAt. */
  sampleIndex: number;
  sampleRate: number;
}

/** An event line of a child, parsed: `{ event: 'ready', outputSampleRate: 16000, ... }`. */
export interface AudioTapEvent {
  event: string;
  [key: string]: unknown;
}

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
  /** Index of the first of them; the next chunk starts at sampleIndex + samples. */
  sampleIndex: number;
}

export class AudioTapError extends Error {
  /** The "status" of the child's "error" event; null when there was none. */
  status: number | null;
  /** How the last child ended; null when it did not run. */
  exitCode: number | null;
  signal: NodeJS.Signals | null;
}

export class AudioTap extends EventEmitter implements AsyncIterable<Chunk> {
  /** Starts the first child at once. Throws AudioTapError when no executable can be found. */
  constructor(options?: AudioTapOptions);
  /** Wall-clock time of sample 0 (the first "ready"); null until then. */
  readonly startedAt: Date | null;
  /** The rate of the chunks, from the first "ready"; null until then. */
  readonly sampleRate: number | null;
  /** Closes the child's standard input; resolves once it has exited. Leaving a for await loop does the same. */
  stop(): Promise<void>;
  [Symbol.asyncIterator](): AsyncIterableIterator<Chunk>;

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
