// The whole of d88cut, callable in process by the command, the fuzz harness and the benchmarks.
#ifndef D88_CUTTER_CUT_H
#define D88_CUTTER_CUT_H

// Runs d88cut with the given argument vector in the current directory; returns its exit status.
// The process's one reader stays open on the file until the next run or the process's end.
int runD88cut(int argc, char** argv);

#endif
