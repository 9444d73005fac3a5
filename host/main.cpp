// The program's entry: the host starts in the role its arguments ask for, runs its loop when the
// role has one, and always shuts down again.
#include "host/hostapp.h"

int main(int argc, char** argv) { return Host_Main(argc, argv); }
