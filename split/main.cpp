#include "split/split.h"

int main(int argc, char** argv)
{
    return runD88split(argc, argv);
}
