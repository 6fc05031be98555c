/*
 * Generates a random UUID with libuuid and keeps its lower-case text, 36 characters, minus
 * hyphens: 32.
 */
#include "platform/RandomId.hpp"

#include <uuid/uuid.h>

namespace kestrov {

std::string randomUuidHex() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  std::string hex;
  hex.reserve(32);
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c != '-') hex.push_back(*c);
  }
  return hex;
}

}  // namespace kestrov
