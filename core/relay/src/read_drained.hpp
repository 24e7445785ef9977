// Telling the event loop that a socket's receive queue is empty.
//
// Asio's reactor, when a read starts and none is queued, first tries the
// read at once unless it knows the socket is drained, and it learns that only
// from a read of 0 bytes. A stream whose own receive has just met EAGAIN
// knows better: marking the socket drained spares the next wait a second
// receive that would find nothing. The next readiness event marks it
// undrained again. (A receive that came up short is no such sign: the
// peer's end or an error may wait behind the bytes it gave, with no further
// readiness event to come.)
//
// This reaches into Asio's epoll reactor, whose state is private. It is done
// for the Boost version this tree is built with and only on loops run by one
// thread (base::single_threaded), where the reactor's events for the socket
// are handled on the calling thread and none can slip in between the
// stream's receive and the mark. Anywhere else mark_read_drained does
// nothing and Asio keeps its own ways.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace tarnix::core::relay::detail {

// Whether mark_read_drained can work in this build.
bool read_drained_supported();

// Marks the socket's receive queue empty for its reactor. Only for a socket
// whose loop is run by one thread, called on that thread right after a
// receive met EAGAIN.
void mark_read_drained(boost::asio::ip::tcp::socket& socket);

}  // namespace tarnix::core::relay::detail
