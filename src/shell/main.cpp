#include <cstdio>

int main() {
  std::puts("Korvex Pro");
  return 0;
}
