// The program's entry point; everything it does lives in the library, so
// that tests and benchmarks run the same code.
#include "main/main.h"

int main(int argc, char** argv) { return morvelin::runMain(argc, argv); }
