// The whole of d88pack, callable in process by the command and the fuzz harness.
#ifndef D88_PACK_PACK_H
#define D88_PACK_PACK_H

// Runs d88pack with the given argument vector; returns its exit status.
int runD88pack(int argc, char** argv);

#endif
