/*
 * Copies the arguments after the program path, keeping their positions: a null or badly encoded
 * one becomes an empty entry and is not dropped.
 */
#include "shell/arguments.hpp"

#include <QStringDecoder>

namespace tarnix::shell {

namespace {

bool valid_utf8(const std::string& text) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = decoder.decode(QByteArrayView(text.data(), text.size()));
  // The text must also encode back to the same bytes, so anything the decoder drops or replaces
  // makes it invalid.
  return !decoder.hasError() && decoded.toUtf8() == QByteArrayView(text.data(), text.size());
}

}  // namespace

std::vector<std::string> command_line_arguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i] != nullptr ? argv[i] : "";
    arguments.push_back(valid_utf8(argument) ? std::move(argument) : std::string());
  }
  return arguments;
}

}  // namespace tarnix::shell
