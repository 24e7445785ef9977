// Datagrams of the local DNS server taken and sent several at a time, one
// system call for each batch (recvmmsg, sendmmsg), never waiting: the receive
// loop waits through Asio when nothing is queued.
//
// Both work on a socket's descriptor and belong to the loop that owns the
// socket; like the socket itself they are used on that loop's strand only.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/bytes.hpp"

namespace tarnix::core::inbound::dns::detail {

// Datagrams taken with one call, and answers sent with one.
inline constexpr std::size_t kUdpBatch = 32;

// kUdpBatch receive buffers of `buffer_size` bytes each, so that any datagram
// fits whole. Their memory is left uninitialised: a page is only touched
// when a datagram reaches it.
class ReceivedBatch {
 public:
  explicit ReceivedBatch(std::size_t buffer_size) : buffer_size_(buffer_size) {
    for (auto& buffer : buffers_)
      buffer = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size);
  }

  // The first buffer, for a receive through Asio.
  base::MutableByteSpan first_buffer() { return {buffers_[0].get(), buffer_size_}; }

  // The datagrams queued on `fd`, at most kUdpBatch; 0 with `ec` set when
  // there is none (would_block) or the receive failed. A refusal reported for
  // an earlier send is no failure of the receive: the call is made again.
  std::size_t receive(int fd, boost::system::error_code& ec) {
    for (std::size_t i = 0; i < kUdpBatch; ++i) {
      iov_[i] = {buffers_[i].get(), buffer_size_};
      messages_[i] = {};
      messages_[i].msg_hdr.msg_name = &sources_[i];
      messages_[i].msg_hdr.msg_namelen = sizeof sources_[i];
      messages_[i].msg_hdr.msg_iov = &iov_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      const int count =
          ::recvmmsg(fd, messages_.data(), static_cast<unsigned>(kUdpBatch), MSG_DONTWAIT, nullptr);
      if (count >= 0) {
        ec = {};
        return static_cast<std::size_t>(count);
      }
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  base::ByteSpan datagram(std::size_t i) const { return {buffers_[i].get(), messages_[i].msg_len}; }

  boost::asio::ip::udp::endpoint source(std::size_t i) const {
    boost::asio::ip::udp::endpoint endpoint;
    const std::size_t size =
        std::min<std::size_t>(messages_[i].msg_hdr.msg_namelen, endpoint.capacity());
    std::memcpy(endpoint.data(), &sources_[i], size);
    endpoint.resize(size);
    return endpoint;
  }

 private:
  std::size_t buffer_size_;
  std::array<std::unique_ptr<std::uint8_t[]>, kUdpBatch> buffers_;
  std::array<iovec, kUdpBatch> iov_{};
  std::array<sockaddr_storage, kUdpBatch> sources_{};
  std::array<mmsghdr, kUdpBatch> messages_{};
};

// Answers gathered while a batch of requests is handled, then sent together.
class AnswerBatch {
 public:
  void add(base::Bytes datagram, const boost::asio::ip::udp::endpoint& to) {
    datagrams_.push_back(std::move(datagram));
    destinations_.push_back(to);
  }

  bool empty() const { return datagrams_.empty(); }

  // Sends the gathered answers in order without waiting. A failed send is
  // not retried (the client asks again). Returns the index of the first
  // answer left unsent because the socket's buffer is full, or size() when
  // every answer was handled.
  std::size_t send(int fd) {
    const std::size_t total = datagrams_.size();
    iov_.resize(total);
    messages_.resize(total);
    for (std::size_t i = 0; i < total; ++i) {
      iov_[i] = {datagrams_[i].data(), datagrams_[i].size()};
      messages_[i] = {};
      messages_[i].msg_hdr.msg_name = destinations_[i].data();
      messages_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(destinations_[i].size());
      messages_[i].msg_hdr.msg_iov = &iov_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t next = 0;
    while (next < total) {
      const std::size_t left = std::min(total - next, std::size_t{1024});
      const int sent =
          ::sendmmsg(fd, messages_.data() + next, static_cast<unsigned>(left), MSG_DONTWAIT);
      if (sent > 0) {
        next += static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return next;
      } else {
        // The failure is that of the first answer left: it is dropped.
        ++next;
      }
    }
    return total;
  }

  std::size_t size() const { return datagrams_.size(); }
  base::Bytes& datagram(std::size_t i) { return datagrams_[i]; }
  const boost::asio::ip::udp::endpoint& destination(std::size_t i) const {
    return destinations_[i];
  }

  void clear() {
    datagrams_.clear();
    destinations_.clear();
  }

 private:
  std::vector<base::Bytes> datagrams_;
  std::vector<boost::asio::ip::udp::endpoint> destinations_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> messages_;
};

}  // namespace tarnix::core::inbound::dns::detail
