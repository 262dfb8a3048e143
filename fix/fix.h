// The whole of d88fix, callable in process by the command and the fuzz harness.
#ifndef D88_FIX_FIX_H
#define D88_FIX_FIX_H

// Runs d88fix with the given argument vector; returns its exit status.
int runD88fix(int argc, char** argv);

#endif
