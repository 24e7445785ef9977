/*
 * Creates a short-lived certificate authority with the openssl command in a temporary directory
 * and issues server and client certificates from it. The constructor writes ca.key and ca.pem,
 * which issue() uses to sign. A separate helper turns PEM text into XORed base64 with a final
 * newline.
 */
#include "test_support/test_pki.hpp"

#include <openssl/evp.h>

#include <vector>

namespace tarnix::test {
namespace {

// -nodes leaves the key unencrypted, so openssl does not ask for a passphrase.
const std::string kEcKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";

}  // namespace

TestPki::TestPki(const std::string& ca_name) {
  run_command("cd '" + dir_.path().string() + "' && openssl req -x509 " + kEcKey +
              "-days 2 -subj '/CN=" + ca_name +
              "' -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE "
              "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
}

void TestPki::issue_server(const std::string& name, const std::string& dns_name) {
  issue(name, "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:" + dns_name + "\n");
}

void TestPki::issue_client(const std::string& name) {
  issue(name, "extendedKeyUsage=clientAuth\n");
}

void TestPki::issue(const std::string& name, const std::string& extensions) {
  // The extensions go through a file because the signing command reads them with -extfile; the
  // request does not carry them.
  write_file(dir_ / (name + ".ext"), extensions);
  run_command("cd '" + dir_.path().string() + "' && openssl req -new " + kEcKey +
              "-subj '/CN=" + name + "' -keyout " + name + ".key -out " + name +
              ".csr 2>/dev/null && openssl x509 -req -in " + name +
              ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + name +
              ".ext -out " + name + ".pem 2>/dev/null");
}

std::string stored_settings_form(std::string_view pem, std::uint8_t scramble) {
  std::vector<unsigned char> bytes(pem.begin(), pem.end());
  for (auto& b : bytes)
    b ^= scramble;
  // Base64 makes 4 characters from every 3 bytes, rounded up, and EVP_EncodeBlock adds a null
  // byte: 5 bytes need 8 + 1. The returned count leaves out the null, so the resize below drops
  // it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out + "\n";
}

}  // namespace tarnix::test
