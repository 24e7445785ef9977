/*
 * Clears one private flag in Asio's epoll reactor, so that a later read on the socket waits for
 * readiness instead of trying a receive first. Each tag struct spells a member's type, the
 * explicit instantiations of Expose supply the pointer to it, and mark_read_drained fetches the
 * pointers through the tags' friend functions. In a build that fails the version and backend test,
 * the same two functions are a constant false and an empty body.
 */
#include "read_drained.hpp"

#include <boost/version.hpp>

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
// The BOOST_ASIO_ macros in this test arrive through the Asio include in read_drained.hpp, so that
// include must stay above it. 108100 is Boost 1.81.0, matched exactly because the code below
// spells out private names and types.
#define TARNIX_READ_DRAINED 1
#include <boost/asio/detail/epoll_reactor.hpp>
#endif

namespace tarnix::core::relay::detail {

#if defined(TARNIX_READ_DRAINED)

namespace {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;
using SocketBase = asio::basic_socket<asio::ip::tcp, asio::any_io_executor>;
using Reactor = asio::detail::epoll_reactor;
using State = Reactor::descriptor_state;

// An explicit instantiation may name members that are not accessible; the
// friend function it defines hands the member pointer out.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};

struct ImplTag {
  using type = asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                            asio::any_io_executor>
      SocketBase::*;
  // Repeating the friend here lets a call with an ImplTag argument find the function that Expose
  // defines, since such a friend is visible only through its argument's type.
  friend type member(ImplTag);
};
struct SpeculativeTag {
  using type = bool (State::*)[Reactor::max_ops];
  friend type member(SpeculativeTag);
};
struct MutexTag {
  using type = asio::detail::conditionally_enabled_mutex State::*;
  friend type member(MutexTag);
};

template struct Expose<ImplTag, &SocketBase::impl_>;
template struct Expose<SpeculativeTag, &State::try_speculative_>;
template struct Expose<MutexTag, &State::mutex_>;

}  // namespace

bool read_drained_supported() {
  return true;
}

void mark_read_drained(Socket& socket) {
  SocketBase& base = socket;
  State* state = (base.*member(ImplTag{})).get_implementation().reactor_data_;
  if (state == nullptr) return;
  // The reactor guards its flags with this mutex. Locking does nothing when the context was set up
  // without locking.
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(state->*member(MutexTag{}));
  (state->*member(SpeculativeTag{}))[Reactor::read_op] = false;
}

#else

bool read_drained_supported() {
  return false;
}

void mark_read_drained(boost::asio::ip::tcp::socket&) {}

#endif

}  // namespace tarnix::core::relay::detail
