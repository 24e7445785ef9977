// Boost's assertions in the fuzz build: a failed one reports and aborts, as
// assert() does, except one that Boost.Beast 1.81 states too strictly. Its
// chunked-body parser, re-entered after the last chunk ("0\r\n") with fewer
// than five bytes of the trailer's end, asserts n >= 5 although the code
// after it asks for more input correctly (the assertion was relaxed in later
// Beast releases). Builds with NDEBUG, the service's among them, have no
// assertions at all.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool known_too_strict(std::string_view expr, std::string_view file) {
  return expr == "n >= 5" && file.ends_with("boost/beast/http/impl/basic_parser.ipp");
}

}  // namespace

namespace boost {

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  if (known_too_strict(expr, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s\n", file, line, function, expr,
               msg ? ": " : ".", msg ? msg : "");
  std::abort();
}

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost
