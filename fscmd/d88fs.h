// The whole of d88fs, callable in process by the command and the fuzz harness.
#ifndef D88_FSCMD_D88FS_H
#define D88_FSCMD_D88FS_H

// Runs d88fs with the given argument vector; returns its exit status.
int runD88fs(int argc, char** argv);

#endif
