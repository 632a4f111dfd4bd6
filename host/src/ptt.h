#pragma once
// The push-to-talk engine lives in ptt/; this name stays for the benchmark.
#include "ptt/engine.h"
