// The whole of d88merge, callable in process by the command and the fuzz harness.
#ifndef D88_COMPARE_MERGE_H
#define D88_COMPARE_MERGE_H

// Runs d88merge with the given argument vector; returns its exit status.
int runD88merge(int argc, char** argv);

#endif
