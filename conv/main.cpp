#include "conv/conv.h"

int main(int argc, char** argv)
{
    return runD88conv(argc, argv);
}
