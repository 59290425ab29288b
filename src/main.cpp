#include <cstdio>

int main() {
  std::printf("jt808-driver %s\n", JT808_VERSION);
  return 0;
}
