// The main of the Qt tests: one QApplication on the offscreen platform (no
// display needed), with private runtime, configuration, data and cache
// folders, so that no test reads or writes the user's files. A test program
// may define qt_test_setup() for steps of its own before the tests run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QTemporaryDir>

__attribute__((weak)) void qt_test_setup() {}

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QTemporaryDir runtime, config, data, cache;
  if (::getenv("XDG_RUNTIME_DIR") == nullptr) {
    QFile::setPermissions(runtime.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
  }
  ::setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
  ::setenv("XDG_DATA_HOME", data.path().toLocal8Bit().constData(), 1);
  ::setenv("XDG_CACHE_HOME", cache.path().toLocal8Bit().constData(), 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest's discovery) needs none of a program's own steps.
  if (!GTEST_FLAG_GET(list_tests)) qt_test_setup();
  return RUN_ALL_TESTS();
}
