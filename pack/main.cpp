#include "pack/pack.h"

int main(int argc, char** argv)
{
    return runD88pack(argc, argv);
}
