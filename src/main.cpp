// The program's main function: everything happens in the process entry.
#include "app/program_entry.h"

int main(int argc, char** argv) { return qv::program_entry(argc, argv); }
