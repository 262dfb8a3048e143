#include "compare/diff.h"

int main(int argc, char** argv)
{
    return runD88diff(argc, argv);
}
