// What the command-line tool needs of the system beyond the components: a
// console that shows the program's UTF-8 texts, and a way to hear Ctrl-C.
#pragma once

// On a Windows console, switches its output to UTF-8 for the run (restored
// at exit), so Russian texts read right; elsewhere nothing to do. Output to a
// file or a pipe is UTF-8 on every system.
void PrepareConsole();

// Calls OnInterrupt on Ctrl-C, Ctrl-Break and termination requests (SIGINT
// and SIGTERM; on Windows also the console window closing). OnInterrupt runs
// in a signal handler or on a thread of the system's: it may only set flags.
void InstallInterruptHandler(void (*OnInterrupt)());

// True when standard error is a terminal (a progress bar may be drawn there).
bool StderrIsTerminal();
