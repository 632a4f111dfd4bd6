// Reference dispatch service: placeholder entry point.
#include <cstdio>

int main() {
    std::fputs("orvane-dispatch: not built yet\n", stderr);
    return 0;
}
