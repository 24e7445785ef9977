// The service pipe on Linux: a Unix stream socket that admits one client at a
// time. Default path /run/tarnix/tarnix_service_pipe, or $TARNIX_PIPE. The
// directory is 0750 and the socket 0660, both in group "tarnix" when that
// group exists; a client is admitted only when it runs as root, as the
// service's own user, or in the socket's group (checked with SO_PEERCRED).
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace tarnix::platform {

using PipeSocket = boost::asio::local::stream_protocol::socket;

std::filesystem::path service_pipe_path();

// Holds the single-instance lock of the service ("<pipe path>.lock") for the
// life of the process.
std::expected<void, std::string> claim_service_instance();

// One listening instance of the pipe. Created per client: while a client is
// served no instance exists, so further clients are refused.
class PipeInstance {
 public:
  static std::expected<std::unique_ptr<PipeInstance>, std::error_code> create(
      const boost::asio::any_io_executor& ex);

  // Waits for the next admitted client. Clients that fail the credential
  // check are closed and not returned.
  boost::asio::awaitable<std::expected<PipeSocket, std::error_code>> wait_client();

  // Stops listening; the socket path refuses connections from now on.
  void close();

 private:
  PipeInstance(boost::asio::local::stream_protocol::acceptor acceptor, std::optional<gid_t> group);
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::optional<gid_t> group_;  // the socket's group, when it has one
};

// Separate read and write halves over one connection (two descriptors of one
// socket), so one task can read while another writes.
struct PipeHalves {
  PipeSocket read;
  PipeSocket write;
};
std::expected<PipeHalves, std::error_code> split_pipe(PipeSocket socket);

}  // namespace tarnix::platform
