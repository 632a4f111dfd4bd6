// A stand-in for the program being updated: started as
// `standin --report FILE [args…]`, it writes its version and arguments to FILE.
#include <cstring>
#include <fstream>

int main(int argc, char** argv) {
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
