// A controller that was submitted before it compiled.
#include <cstdio>

int main(int argc, char** argv) {
    std::printf("port %s\n", argv[1])
    return 0;
}
