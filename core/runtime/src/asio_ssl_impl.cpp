// The one translation unit that compiles asio::ssl's implementation (Asio is
// built separately, and its main unit leaves SSL out so that only programs
// that use TLS through OpenSSL link libssl).
#include <boost/asio/ssl/impl/src.hpp>
