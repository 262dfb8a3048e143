// The whole of d88hash, callable in process by the command.
#ifndef D88_HASH_HASH_H
#define D88_HASH_HASH_H

// Runs d88hash with the given argument vector; returns its exit status.
int runD88hash(int argc, char** argv);

#endif
