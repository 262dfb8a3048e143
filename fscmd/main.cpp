#include "fscmd/d88fs.h"

int main(int argc, char** argv)
{
    return runD88fs(argc, argv);
}
