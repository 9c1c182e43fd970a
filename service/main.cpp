/*
 * Runs the update service and returns its result as the process exit status.
 */
#include "TamblorUpdater/ServedUpdate.h"

int main() { return TamblorUpdater::runUpdateService(); }
