#include "fscmd/d88fs.h"

int runD88fs(int, char**)
{
    return 2;
}
