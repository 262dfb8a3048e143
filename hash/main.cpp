#include "hash/hash.h"

int main(int argc, char** argv)
{
    return runD88hash(argc, argv);
}
