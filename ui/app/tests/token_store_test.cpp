#include "ui/app/token_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QCoro/QCoroTask>

#include "test_support/temp_dir.hpp"

namespace tarnix::ui {
namespace {

// No session bus, so no secret service: the token lives in a file only the
// user can read, and survives a new store object.
TEST(TokenStore, WithoutASecretServiceAFileOnlyTheUserReads) {
  const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = bus ? bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  test::TempDir dir("tnx-token");
  const std::string file = (dir.path() / "tarnix" / "token").string();
  {
    TokenStore store(file);
    EXPECT_EQ(QCoro::waitFor(store.read()), std::nullopt);
    EXPECT_TRUE(QCoro::waitFor(store.write("tok-1")));
    EXPECT_TRUE(QCoro::waitFor(store.write("tok-2")));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TokenStore again(file);
  EXPECT_EQ(QCoro::waitFor(again.read()), "tok-2");
  QCoro::waitFor(again.remove());
  EXPECT_EQ(QCoro::waitFor(again.read()), std::nullopt);
  if (bus)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace tarnix::ui
