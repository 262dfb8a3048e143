// The whole of d88conv, callable in process by the command and the tests.
#ifndef D88_CONV_CONV_H
#define D88_CONV_CONV_H

// Runs d88conv with the given argument vector; returns its exit status.
int runD88conv(int argc, char** argv);

#endif
