/*
 * Hands the command line to runProcess and exits with the status it returns.
 */
#include "RadedazAvu/ProcessEntry.hpp"

int main(int argc, char** argv) { return RadedazAvu::runProcess(argc, argv); }
