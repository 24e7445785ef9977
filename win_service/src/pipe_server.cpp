#include "win_service/pipe_server.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>
#include <random>

#include "core/runtime/requests.hpp"
#include "core/runtime/runtime_state.hpp"
#include "ffi/pipe_io.hpp"
#include "platform/service_log.hpp"
#include "platform/service_pipe.hpp"
#include "win_service/service_control.hpp"

namespace tarnix::service {
namespace {

namespace asio = boost::asio;
using ffi::AppMsg;
using Inbound = std::expected<AppMsg, ffi::PipeError>;

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Reads frames until the first error, which is queued like a message. Owns
// the read half, so the half lives exactly as long as the reads on it.
asio::awaitable<void> reader_task(platform::PipeSocket read, base::Sender<Inbound> inbound) {
  for (;;) {
    Inbound item = co_await ffi::read_pipe_message(read);
    const bool failed = !item.has_value();
    if (!co_await inbound.send(std::move(item)) || failed) co_return;
  }
}

bool is_start(const AppMsg& msg) {
  return std::holds_alternative<ffi::StartTun>(msg) ||
         std::holds_alternative<ffi::StartSystem>(msg);
}

// Runs one request and returns the reply it calls for, if any. A Start finds
// any core that ran before it already ended (see handle()).
std::optional<AppMsg> dispatch(AppMsg& msg) {
  struct Handler {
    std::optional<AppMsg> operator()(ffi::StartTun& m) const {
      return AppMsg{ffi::Result{ffi::kResultStart, core::handle_start(core::kModeTun, m.outbound)}};
    }
    std::optional<AppMsg> operator()(ffi::StartSystem& m) const {
      return AppMsg{
          ffi::Result{ffi::kResultStart, core::handle_start(core::kModeSystem, m.outbound)}};
    }
    std::optional<AppMsg> operator()(ffi::Ping& m) const {
      core::handle_ping(m.items);
      return std::nullopt;
    }
    std::optional<AppMsg> operator()(ffi::SetProxyPolicy& m) const {
      core::set_proxy_policy(m.mode);
      return std::nullopt;
    }
    std::optional<AppMsg> operator()(ffi::Stop&) const {
      (void)core::stop_core();
      return std::nullopt;
    }
    std::optional<AppMsg> operator()(ffi::Exit&) const {
      (void)platform::write_log_line("[service] recv exit from app");
      (void)core::stop_core();
      set_service_state(platform::ServiceState::Stopped, 0, 0);
      return std::nullopt;
    }
    std::optional<AppMsg> operator()(ffi::Hello& m) const {
      if (m.version != ffi::kPipeVersion)
        (void)platform::write_log_line(
            fmt::format("[ipc] client version {} != {}", m.version, ffi::kPipeVersion));
      return AppMsg{ffi::HelloReply{ffi::kPipeVersion}};
    }
    std::optional<AppMsg> operator()(ffi::Setup& m) const {
      return AppMsg{ffi::Result{ffi::kResultSetup, core::handle_setup(m.env, m.config)}};
    }
    // Messages only the service sends are ignored.
    std::optional<AppMsg> operator()(ffi::Event&) const { return std::nullopt; }
    std::optional<AppMsg> operator()(ffi::HelloReply&) const { return std::nullopt; }
    std::optional<AppMsg> operator()(ffi::Result&) const { return std::nullopt; }
  };
  return std::visit(Handler{}, msg);
}

// One item taken from either queue.
struct Taken {
  enum class From { Inbound, Outbound } from;
  std::optional<Inbound> inbound;  // empty with From::Inbound: the queue closed
  std::optional<AppMsg> event;     // empty with From::Outbound: the queue closed
};

class Connection {
 public:
  Connection(platform::PipeSocket write, base::Receiver<Inbound> inbound,
             base::Receiver<AppMsg> outbound)
      : write_(std::move(write)), inbound_(std::move(inbound)), outbound_(std::move(outbound)) {}

  // Serves until the end of what the client sent, an invalid frame or a
  // closed queue.
  asio::awaitable<void> serve() {
    for (;;) {
      if (ready_.empty()) co_await take();
      Taken item = std::move(ready_.front());
      ready_.pop_front();
      if (!co_await handle(item)) co_return;
    }
  }

  void close_outbound() { outbound_.close(); }
  void shutdown() {
    boost::system::error_code ignored;
    write_.shutdown(platform::PipeSocket::shutdown_both, ignored);
    write_.close(ignored);
  }

 private:
  // Fills ready_ with at least one item; when both queues have something, the
  // one served first is chosen at random.
  asio::awaitable<void> take() {
    const bool inbound_first = (rng_() & 1) != 0;
    for (int i = 0; i < 2 && ready_.empty(); ++i) {
      if ((i == 0) == inbound_first)
        try_inbound();
      else
        try_outbound();
    }
    if (!ready_.empty()) co_return;

    // Both receives complete on this task's own executor, not on a system thread.
    const auto ex = co_await asio::this_coro::executor;
    auto [order, in_ec, in_item, out_ec, out_item] =
        co_await asio::experimental::make_parallel_group(
            inbound_.async_receive(asio::bind_executor(ex, asio::deferred)),
            outbound_.async_receive(asio::bind_executor(ex, asio::deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Both may have completed: a value handed over is never dropped.
    std::deque<Taken> got;
    if (!in_ec)
      got.push_back({Taken::From::Inbound, std::move(in_item), {}});
    else if (in_ec != asio::error::operation_aborted)
      got.push_back({Taken::From::Inbound, {}, {}});
    if (!out_ec)
      got.push_back({Taken::From::Outbound, {}, std::move(out_item)});
    else if (out_ec != asio::error::operation_aborted)
      got.push_back({Taken::From::Outbound, {}, {}});
    if (got.size() == 2 && inbound_first != (got.front().from == Taken::From::Inbound))
      std::swap(got.front(), got.back());
    for (auto& g : got)
      ready_.push_back(std::move(g));
  }

  void try_inbound() {
    if (auto v = inbound_.try_receive())
      ready_.push_back({Taken::From::Inbound, std::move(*v), {}});
    else if (inbound_.is_closed())
      ready_.push_back({Taken::From::Inbound, {}, {}});
  }
  void try_outbound() {
    if (auto v = outbound_.try_receive())
      ready_.push_back({Taken::From::Outbound, {}, std::move(*v)});
    else if (outbound_.is_closed())
      ready_.push_back({Taken::From::Outbound, {}, {}});
  }

  // False ends the connection.
  asio::awaitable<bool> handle(Taken& item) {
    if (item.from == Taken::From::Outbound) {
      if (!item.event) co_return false;
      if (!client_gone_) {
        auto written = co_await ffi::write_pipe_message(write_, *item.event);
        client_gone_ = !written.has_value();
      }
      co_return true;
    }
    if (!item.inbound) co_return false;
    Inbound& in = *item.inbound;
    if (!in) {
      if (in.error().kind == ffi::PipeErrorKind::InvalidData)
        (void)platform::write_log_line("[pipe] invalid frame, drop client, err:" +
                                       in.error().message);
      co_return false;
    }
    // A Start replaces a running core: the old one ends, and its listeners,
    // sockets and device are closed, before the new one binds the same ports.
    if (is_start(*in)) co_await core::stop_core_if_running();
    std::optional<AppMsg> reply = dispatch(*in);
    if (reply && !client_gone_) {
      auto written = co_await ffi::write_pipe_message(write_, *reply);
      client_gone_ = !written.has_value();
    }
    co_return true;
  }

  platform::PipeSocket write_;
  base::Receiver<Inbound> inbound_;
  base::Receiver<AppMsg> outbound_;
  std::deque<Taken> ready_;
  // A write that failed: the client has gone. The requests it sent before
  // going are still carried out, in order, up to the end of what it sent (a
  // Stop sent behind a Start must not leave the core running); neither their
  // replies nor the core's events have anyone to go to any more.
  bool client_gone_ = false;
  std::minstd_rand rng_{std::random_device{}()};
};

asio::awaitable<void> serve_client(platform::PipeSocket socket,
                                   std::shared_ptr<core::EventSlot> slot) {
  auto halves = platform::split_pipe(std::move(socket));
  if (!halves) co_return;

  auto [in_tx, in_rx] = base::make_channel<Inbound>(kInboundQueue);
  auto reader = base::spawn(co_await asio::this_coro::executor,
                            reader_task(std::move(halves->read), std::move(in_tx)));
  auto [out_tx, out_rx] = base::make_channel<AppMsg>(kOutboundQueue);
  {
    auto guard = co_await slot->mutex.lock();
    slot->sender = std::move(out_tx);  // from now on the core's events reach this client
  }

  Connection conn(std::move(halves->write), std::move(in_rx), std::move(out_rx));
  co_await conn.serve();

  // Pending event sends fail first, so no event of this client can reach the next one.
  conn.close_outbound();
  reader.abort();
  {
    auto guard = co_await slot->mutex.lock();
    slot->sender.reset();
  }
  conn.shutdown();
}

asio::awaitable<void> sleep_one_second() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> pipe_server_loop(std::shared_ptr<core::EventSlot> slot) {
  const auto ex = co_await asio::this_coro::executor;
  std::optional<std::string> last_error;
  for (;;) {
    std::string failure;
    if (auto instance = platform::PipeInstance::create(ex); !instance) {
      failure = "create pipe failed, err:" + os_error_text(instance.error());
    } else if (auto client = co_await (*instance)->wait_client(); !client) {
      (*instance)->close();
      failure = "wait client failed, err:" + os_error_text(client.error());
    } else {
      // No instance listens while a client is served: a second client is refused.
      (*instance)->close();
      if (last_error) {
        (void)platform::write_log_line("[pipe] recovered, client connected");
        last_error.reset();
      }
      co_await serve_client(std::move(*client), slot);
      continue;
    }
    if (failure != last_error) {
      (void)platform::write_log_line("[pipe] " + failure);
      last_error = failure;
    }
    co_await sleep_one_second();
  }
}

}  // namespace tarnix::service
