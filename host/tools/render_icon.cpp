// Writes the application icon at one size as a PAM image (RGBA) on standard
// output; host/icons/generate turns the sizes into PNG and ICO files.
#include "config.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int size = argc == 2 ? std::atoi(argv[1]) : 0;
    if (size < 16 || size > 1024) {
        std::fprintf(stderr, "usage: %s SIZE (16 to 1024)\n", argv[0]);
        return 2;
    }
    const auto pixels = orvane::config::render_icon(size);
    std::printf("P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", size, size);
    std::fwrite(pixels.data(), 1, pixels.size(), stdout);
    return 0;
}
