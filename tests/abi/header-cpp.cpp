// The same program with the header compiled as C++.
#include "header-c.c"
