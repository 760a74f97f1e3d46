/*
 * Leaves through _exit, which skips atexit handlers and flushes no stdio buffers.
 */
#include "platform/process/process_exit.h"

#include <unistd.h>

void endProcess(int status) { _exit(status); }
