// Everything after start(): the stop signals, the standard-input watcher, and the main loop.
#pragma once

// Steps after the watches: arms SIGTERM and SIGINT on the main queue, starts the stdin
// watcher, and serves the main queue for good.
[[noreturn]] void runUntilStopped();

// The handlers, for the ending paths they own.
void onStopSignal();   // {"event":"stopped"}, stop with 0
void onEndOfInput();   // {"event":"stopped","reason":"stdin closed"}, stop with 0
