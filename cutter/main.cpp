#include "cutter/cut.h"

int main(int argc, char** argv)
{
    return runD88cut(argc, argv);
}
