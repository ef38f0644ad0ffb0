/*
 * Hands the command line to run_main, whose result becomes the exit status.
 */
#include "front/run.h"

int main(int argc, char** argv) { return voke::run_main(argc, argv); }
