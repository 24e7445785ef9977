/*
 * Keeps the login token in the desktop's secret service through QtKeychain, and in a file under
 * the user's config folder when that service fails with anything but a missing entry. Each
 * operation is a coroutine that starts a keychain job and waits for its finished signal before
 * choosing between the two places.
 */
#include "ui/app/token_store.hpp"

#include <fcntl.h>
#include <qt6keychain/keychain.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoroSignal>
#include <QDir>
#include <QStandardPaths>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ui/app/atomic_file.hpp"

namespace tarnix::ui {

namespace {

const QString kService = QStringLiteral("tarnix");
const QString kKey = QStringLiteral("token");

// A missing entry is an answer of the secret service; anything else but
// success means there is none to ask.
bool no_secret_service(QKeychain::Error error) {
  return error != QKeychain::NoError && error != QKeychain::EntryNotFound;
}

void say_file_used_once(const std::string& file) {
  static bool said = false;
  if (said) return;
  said = true;
  std::fprintf(stderr,
               "ui: no secret service; the login token is kept in %s, readable only by you\n",
               file.c_str());
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TokenStore::TokenStore(std::string fallback_file) : file_(std::move(fallback_file)) {}

TokenStore& TokenStore::get() {
  static TokenStore store(
      QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
          .filePath(QStringLiteral("tarnix/token"))
          .toStdString());
  return store;
}

QCoro::Task<std::optional<std::string>> TokenStore::read() {
  QKeychain::ReadPasswordJob job(kService);
  // The job lives in the coroutine frame, so it must not delete itself when it finishes.
  job.setAutoDelete(false);
  job.setKey(kKey);
  job.start();
  co_await qCoro(&job, &QKeychain::Job::finished);
  if (job.error() == QKeychain::NoError) co_return job.textData().toStdString();
  // The service has answered, so the file is not consulted.
  if (job.error() == QKeychain::EntryNotFound) co_return std::nullopt;
  say_file_used_once(file_);
  co_return read_file(file_);
}

QCoro::Task<bool> TokenStore::write(std::string token) {
  QKeychain::WritePasswordJob job(kService);
  job.setAutoDelete(false);
  job.setKey(kKey);
  job.setTextData(QString::fromStdString(token));
  job.start();
  co_await qCoro(&job, &QKeychain::Job::finished);
  // Only a missing service leads on to the file; otherwise the keychain's own result is returned.
  if (!no_secret_service(job.error())) co_return job.error() == QKeychain::NoError;
  say_file_used_once(file_);
  // A new file of mode 0600 renamed over the old one: never readable by
  // others, never half-written.
  std::error_code ec;
  // The error is not examined: the result of the write below decides what the caller gets.
  std::filesystem::create_directories(std::filesystem::path(file_).parent_path(), ec);
  co_return writeFileAtomically(file_, token);
}

QCoro::Task<void> TokenStore::remove() {
  QKeychain::DeletePasswordJob job(kService);
  job.setAutoDelete(false);
  job.setKey(kKey);
  job.start();
  co_await qCoro(&job, &QKeychain::Job::finished);
  std::error_code ec;
  // Runs whatever the keychain job reported, so a token kept while there was no service goes too.
  // A file that does not exist is not an error.
  std::filesystem::remove(file_, ec);
}

}  // namespace tarnix::ui
