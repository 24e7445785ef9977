// Running one report coroutine to its end, and its outcome as text.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "core/runtime/backend_report.hpp"

namespace tarnix::core::test {

template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return done.get();
}

// A report's answer, or its error's text.
inline std::string outcome(const ReportResult<std::string>& result) {
  return result ? *result : result.error().text();
}

}  // namespace tarnix::core::test
