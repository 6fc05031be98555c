#include "Log.hpp"

int main() {
  kestrov::log("not yet wired");
  return 1;
}
