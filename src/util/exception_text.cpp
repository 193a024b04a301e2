/*
 * Rethrows the held exception so the catch clauses can tell its type; the pointer must not be
 * null.
 */
#include "util/exception_text.hpp"

namespace skiffline {

std::string describeException(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error (not a std::exception)";
  }
}

}  // namespace skiffline
