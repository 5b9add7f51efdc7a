#include "main/main.h"

int main(int argc, char** argv) { return morvelin::runMain(argc, argv); }
