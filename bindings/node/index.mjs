// The ES module face of the package: the same classes as require('audio-tap') gives, so that an
// AudioTapError is one class whichever way it was loaded.
import library from './index.js';

export const { AudioTap, AudioTapError, AudioTapPermanentError, BootClock, DEFAULT_RETRY, WavWriter } = library;
export default library;
