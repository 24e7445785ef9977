// Certificate compression against `gnutls-serv --compress-cert`: our client
// offers zlib, brotli and zstd, and the handshake completes whether the
// server sends its certificate compressed or not; with a client certificate
// required, the certificate we send (compressed when the server's
// CertificateRequest allows it) is verified by the server. A gnutls built
// without an algorithm says "Unknown compression method" and sends a plain
// Certificate; the unit tests feed each algorithm's own command-line output
// through the decompression path instead. gnutls-serv binds every address,
// so it runs in a network namespace made for the test.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cert_compressors.hpp"
#include "gnutls_server_peer.hpp"

namespace tarnix::tls {
namespace {

using namespace testing;
using A = CertificateCompressionAlgorithm;

// A real algorithm that counts how often it was used each way.
class CountingCodec final : public CertificateCodec {
 public:
  explicit CountingCodec(A algorithm) : inner_(certificate_codec(algorithm)) {}
  std::expected<Bytes, CompressionFailed> compress(ByteSpan input,
                                                   CompressEffort effort) const override {
    ++compressions;
    return inner_->compress(input, effort);
  }
  std::expected<void, CompressionFailed> decompress(ByteSpan input,
                                                    MutableByteSpan output) const override {
    ++decompressions;
    return inner_->decompress(input, output);
  }
  A algorithm() const override { return inner_->algorithm(); }

  mutable std::atomic<int> compressions{0};
  mutable std::atomic<int> decompressions{0};

 private:
  std::shared_ptr<const CertificateCodec> inner_;
};

// The name gnutls-serv takes for an algorithm.
std::string gnutls_name(A algorithm) {
  switch (algorithm) {
    case A::Zlib:
      return "zlib";
    case A::Brotli:
      return "brotli";
    case A::Zstd:
      return "zstd";
  }
  return "";
}

TEST(Tls13CertCompressionInterop, GnutlsServerCertificateAndOurs) {
  MAKE_GNUTLS_NAMESPACE(ns, "certcomp");
  for (const A algorithm : {A::Zlib, A::Brotli, A::Zstd}) {
    for (const bool client_cert : {false, true}) {
      const std::string name = gnutls_name(algorithm) + (client_cert ? ", client cert" : "");
      SCOPED_TRACE(name);
      std::vector<std::string> options = {"--compress-cert=" + gnutls_name(algorithm)};
      if (client_cert)
        options.insert(options.end(), {"--require-client-cert", "--verify-client-cert",
                                       "--x509cafile", pki_path("root.pem")});
      GnutlsServer server(*ns, "NORMAL:-VERS-ALL:+VERS-TLS1.3", options);
      ASSERT_TRUE(server.ready()) << server.log();
      const std::array codecs = {std::make_shared<CountingCodec>(A::Zlib),
                                 std::make_shared<CountingCodec>(A::Brotli),
                                 std::make_shared<CountingCodec>(A::Zstd)};
      const auto& pki = InteropPki::get();
      auto built =
          client_cert
              ? tls_config_with_client_cert(tls13_builder(pki.webpki_verifier()),
                                            pki.client_chain(), pki.client_key())
              : std::expected<TlsClientConfig, TlsError>(tls13_config(pki.webpki_verifier()));
      ASSERT_TRUE(built) << built.error().display();
      for (const auto& codec : codecs) {
        built->certificate_decompressors.push_back(codec);
        built->certificate_compressors.push_back(codec);
      }
      auto config = std::make_shared<const TlsClientConfig>(std::move(*built));

      std::string failure;
      ns->run([&] {
        run_guarded(server.process(), 30, [&]() -> asio::awaitable<void> {
          failure = co_await exchange_line(config, server.port(), "hello\n", "hello\n");
        });
      });
      const std::string log = server.log();
      EXPECT_EQ(failure, "") << log;
      // gnutls-serv tells when it meets the first connection.
      const bool gnutls_has_it = log.find("Unknown compression method") == std::string::npos;

      const auto& used = *codecs[static_cast<std::size_t>(algorithm) - 1];
      int decompressions = 0, compressions = 0;
      for (const auto& codec : codecs) {
        decompressions += codec->decompressions;
        compressions += codec->compressions;
      }
      // Only the server's algorithm can have been used, once each way at
      // most; none at all when the server lacks it.
      EXPECT_EQ(decompressions, used.decompressions);
      EXPECT_EQ(compressions, used.compressions);
      EXPECT_EQ(used.decompressions, gnutls_has_it ? 1 : 0) << log;
      if (!client_cert || !gnutls_has_it) {
        EXPECT_EQ(compressions, 0);
      }
      if (client_cert) {
        EXPECT_NE(log.find("Subject: CN=test-client"), std::string::npos) << log;
        EXPECT_NE(log.find("The certificate is trusted."), std::string::npos) << log;
      }
    }
  }
}

}  // namespace
}  // namespace tarnix::tls
