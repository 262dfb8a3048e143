#include "compare/merge.h"

int main(int argc, char** argv)
{
    return runD88merge(argc, argv);
}
