// orvane-radio: the overlay's native host.
#include "shell/app.h"

int main(int argc, char** argv) { return orvane::shell::run(argc, argv); }
