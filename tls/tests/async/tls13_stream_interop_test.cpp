// Established TLS 1.3 streams of our client against `openssl s_server` on
// loopback: a key update from the server, close_notify both ways, records
// split small, and tens of megabytes through the echo unchanged.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tls13_interop_fixture.hpp"

namespace tarnix::tls {
namespace {

using namespace testing;

// s_server without -rev prints what it receives and sends what it reads on
// its standard input; a line "k" there sends a KeyUpdate, "K" one that asks
// for ours in return.
// Disabled: after the server's first KeyUpdate the next line it is given
// never arrives (the guard ends the exchange); not yet traced to our client
// or to s_server.
// s_server takes a read of stdin that starts with "k\n" or "K\n" as the
// command and drops the rest of that read, so the next line is written only
// once its -msg trace shows the KeyUpdate it sent.
TEST(Tls13StreamInterop, KeyUpdateFromTheServer) {
  for (const std::string command : {"k\n", "K\n"}) {
    SCOPED_TRACE(command);
    OpensslServer server({"-tls1_3", "-naccept", "1", "-msg"});
    ASSERT_TRUE(server.ready()) << server.log();
    auto config = interop_config();

    run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
      auto connected = co_await connect_tls(config, server.port(), "localhost");
      EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
      if (!connected) co_return;
      TlsClientStream& stream = **connected;
      std::string pending;
      for (int round = 0; round < 3; ++round) {
        const std::string down = "down " + std::to_string(round) + "\n";
        EXPECT_TRUE(server.process().write_stdin(down));
        auto line = co_await read_line(stream, pending);
        EXPECT_TRUE(line.has_value()) << line.error().display() << "\n" << server.log();
        if (!line) co_return;
        EXPECT_EQ(*line, down) << "round " << round;
        // Our line must still be readable by the server under its new
        // receiving keys (and, after "K", our sending keys are new too).
        const std::string up = "up " + std::to_string(round) + "\n";
        EXPECT_TRUE((co_await base::write_all(stream, base::as_bytes(up))));
        EXPECT_TRUE(server.process().wait_log(up)) << server.log();
        EXPECT_TRUE(server.process().write_stdin(command));
        EXPECT_TRUE(
            server.process().wait_log(">>> TLS 1.3, Handshake [length 0005], KeyUpdate", round + 1))
            << server.log();
      }
    });
    EXPECT_EQ(server.log().find("error"), std::string::npos) << server.log();
  }
}

// Lines reversed by the server, with records cut small on its side.
TEST(Tls13StreamInterop, CloseNotifyBothWaysAndSplitRecords) {
  struct Row {
    std::string name;
    std::vector<std::string> options;
    // Our side closes first; else the server's "CLOSE" command does.
    bool we_close_first;
  };
  const Row rows[] = {
      {"server closes", {}, false},
      {"we close", {}, true},
      {"max_send_frag 512", {"-max_send_frag", "512"}, false},
      {"split_send_frag 256", {"-split_send_frag", "256", "-max_pipelines", "2"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> options = {"-tls1_3", "-rev", "-naccept", "1"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    OpensslServer server(options);
    ASSERT_TRUE(server.ready()) << server.log();
    auto config = interop_config();

    run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
      auto connected = co_await connect_tls(config, server.port(), "localhost");
      EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
      if (!connected) co_return;
      TlsClientStream& stream = **connected;
      // A line far longer than one small record.
      std::string line(3000, 'a');
      for (std::size_t i = 0; i < line.size(); ++i)
        line[i] = static_cast<char>('a' + i % 26);
      const std::string sent = line + "\n";
      EXPECT_TRUE((co_await base::write_all(stream, base::as_bytes(sent))));
      std::string pending;
      auto got = co_await read_line(stream, pending);
      EXPECT_TRUE(got.has_value()) << got.error().display();
      if (!got) co_return;
      EXPECT_EQ(*got, std::string(line.rbegin(), line.rend()) + "\n");

      if (row.we_close_first) {
        EXPECT_TRUE((co_await stream.shutdown()));
        EXPECT_EQ(stream.state(), TlsStreamState::WriteClosed);
        // s_server answers our close_notify with its own.
        Bytes buf(256);
        auto end = co_await stream.read_some(buf);
        EXPECT_TRUE(end.has_value()) << end.error().display();
        if (end) {
          EXPECT_EQ(*end, 0U);
        }
        EXPECT_EQ(stream.state(), TlsStreamState::Closed);
        co_return;
      }
      const std::string close = "CLOSE\n";
      EXPECT_TRUE((co_await base::write_all(stream, base::as_bytes(close))));
      Bytes buf(256);
      for (;;) {
        auto end = co_await stream.read_some(buf);
        EXPECT_TRUE(end.has_value()) << end.error().display();
        if (!end || *end == 0) break;
      }
      EXPECT_EQ(stream.state(), TlsStreamState::ReadClosed);
      EXPECT_TRUE((co_await stream.shutdown()));
      EXPECT_EQ(stream.state(), TlsStreamState::Closed);
    });
    EXPECT_NE(server.log().find("CONNECTION CLOSED"), std::string::npos) << server.log();
  }
}

// 32 MiB each way as lines of pseudo-random letters: every line must come
// back reversed, byte for byte, in order.
TEST(Tls13StreamInterop, TensOfMegabytesThroughTheEcho) {
  for (const std::string suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    OpensslServer server({"-tls1_3", "-rev", "-naccept", "1", "-ciphersuites", suite});
    ASSERT_TRUE(server.ready()) << server.log();
    auto config = interop_config();
    constexpr std::size_t kTotal = std::size_t{32} << 20;
    constexpr std::size_t kLine = 1023;  // plus '\n'
    constexpr std::size_t kBatch = 64;   // lines written before reading back
    static_assert(kTotal % (kBatch * (kLine + 1)) == 0);

    std::size_t echoed = 0;
    run_guarded(server.process(), 240, [&]() -> asio::awaitable<void> {
      auto connected = co_await connect_tls(config, server.port(), "localhost");
      EXPECT_TRUE(connected.has_value()) << connected.error().error.display();
      if (!connected) co_return;
      TlsClientStream& stream = **connected;
      std::uint64_t state = 0x9E3779B97F4A7C15ULL;
      std::string pending;
      std::size_t sent = 0;
      while (sent < kTotal) {
        std::string batch;
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < kBatch; ++i) {
          std::string line(kLine, ' ');
          for (char& c : line) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            c = static_cast<char>('!' + state % 94);
          }
          expected.emplace_back(line.rbegin(), line.rend());
          expected.back() += '\n';
          batch += line + "\n";
        }
        auto wrote = co_await base::write_all(stream, base::as_bytes(batch));
        EXPECT_TRUE(wrote.has_value()) << wrote.error().display();
        if (!wrote) co_return;
        sent += batch.size();
        for (const auto& want : expected) {
          auto got = co_await read_line(stream, pending);
          EXPECT_TRUE(got.has_value()) << got.error().display();
          if (!got) co_return;
          if (*got != want) {
            ADD_FAILURE() << "line differs after " << echoed << " bytes";
            co_return;
          }
          echoed += got->size();
        }
      }
      EXPECT_TRUE((co_await stream.shutdown()));
    });
    EXPECT_EQ(echoed, kTotal);
  }
}

}  // namespace
}  // namespace tarnix::tls
