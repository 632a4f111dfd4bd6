// A stand-in for the program being updated: started as
// `standin --report FILE [args…]`. Like the radio, once it runs it discards
// the previous program file of an update ("<its path>.old"), its word that it
// started; with STANDIN_DIE_AT_START set it ends at once instead, as a broken
// new version would. Then it writes its version and arguments to FILE.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (const char* die = std::getenv("STANDIN_DIE_AT_START"); die && *die) return 3;
    std::remove((std::string(argv[0]) + ".old").c_str());
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--report") != 0) continue;
        std::ofstream out(argv[i + 1]);
        out << STANDIN_VERSION;
        for (int j = 1; j < argc; ++j) out << ' ' << argv[j];
        out << '\n';
        return 0;
    }
    return 2;
}
