// Keeps descriptors 0, 1 and 2 taken. A supervisor may start us with one of them closed; the
// next open() (a scenario file, a log, the audio server's socket) would then get that number
// and audio or events would go into it.
#pragma once

// Puts /dev/null, opened read-only, on each standard descriptor that is closed: reads see the
// end at once and writes fail, just as they would on the closed descriptor.
void reserveStandardStreams();
