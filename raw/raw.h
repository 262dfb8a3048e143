// The whole of d88raw, callable in process by the command and the fuzz harness.
#ifndef D88_RAW_RAW_H
#define D88_RAW_RAW_H

// Runs d88raw with the given argument vector; returns its exit status.
int runD88raw(int argc, char** argv);

#endif
