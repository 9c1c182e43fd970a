/*
 * Hands the command line unchanged to the updater's own main.
 */
#include "TamblorUpdater/Driver.h"

int main(int argc, char** argv) { TamblorUpdater::main(argc, argv); }
