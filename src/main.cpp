/*
 * Hands the command line to cli::Run, whose result becomes the exit status.
 */
#include "cli/run.h"

int main(int argc, char** argv) { return cli::Run(argc, argv); }
