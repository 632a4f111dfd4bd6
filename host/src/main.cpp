// orvane-radio: the overlay's native host.
#include "shell/app.h"

// Set by the build: 1 for a build users install (host/packaging/update_key.cmake).
#ifndef ORVANE_RELEASE_BUILD
#define ORVANE_RELEASE_BUILD 0
#endif

int main(int argc, char** argv) { return orvane::shell::run(argc, argv, ORVANE_RELEASE_BUILD != 0); }
