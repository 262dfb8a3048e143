// The whole of d88diff, callable in process by the command and the fuzz harness.
#ifndef D88_COMPARE_DIFF_H
#define D88_COMPARE_DIFF_H

// Runs d88diff with the given argument vector; returns its exit status.
int runD88diff(int argc, char** argv);

#endif
