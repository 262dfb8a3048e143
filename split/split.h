// The whole of d88split, callable in process by the command and the fuzz harness.
#ifndef D88_SPLIT_SPLIT_H
#define D88_SPLIT_SPLIT_H

// Runs d88split with the given argument vector; returns its exit status.
int runD88split(int argc, char** argv);

#endif
