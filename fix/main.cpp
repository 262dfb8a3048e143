/*
 * Forwards the command line unchanged; the returned status becomes the process's exit code.
 */
#include "fix/fix.h"

int main(int argc, char** argv)
{
    return runD88fix(argc, argv);
}
