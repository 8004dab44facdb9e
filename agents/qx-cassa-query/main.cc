// Program entry of qx-cassa-query.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-version") == 0) {
      std::printf("qx-cassa-query version 1.0.0\n");
      return 0;
    }
  }
  std::fprintf(stderr, "qx-cassa-query: not yet able to run\n");
  return 1;
}
