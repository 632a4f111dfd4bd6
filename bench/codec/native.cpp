// Native libopus reference for the codec benchmark (filled in with the benchmark).
int main() { return 0; }
