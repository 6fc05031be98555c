/*
 * Sends the bytes to standard error with one unchecked write call.
 */
#include "platform/StandardError.hpp"

#include <unistd.h>

namespace kestrov {

void writeStandardError(std::string_view bytes) {
  ssize_t ignored = ::write(STDERR_FILENO, bytes.data(), bytes.size());
  (void)ignored;
}

}  // namespace kestrov
