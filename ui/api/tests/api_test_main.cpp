// The main of the API tests: a QCoreApplication for the network replies and
// the test CA trusted by this process only.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "backend_peer.hpp"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest's discovery) needs no certificates.
  if (!GTEST_FLAG_GET(list_tests)) tarnix::ui::test::trustTestCa();
  return RUN_ALL_TESTS();
}
