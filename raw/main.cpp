#include "raw/raw.h"

int main(int argc, char** argv)
{
    return runD88raw(argc, argv);
}
