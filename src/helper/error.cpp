/*
 * Builds an error's text from a description and an errno value's system message.
 */
#include "helper/error.h"

#include <cstring>

namespace helper {

Error Error::Errno(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errnum);
  return Error(std::move(text));
}

}  // namespace helper
