// Ends the process with status: every line is already on its fd, and static destructors
// must not run while the capture thread still works, so this is _exit.
#pragma once

[[noreturn]] void endProcess(int status);
