/*
 * Keeps the rule files and the GeoIP database in one folder and replaces them without leaving a
 * half-written file in place. Defaults are copied from the assets when missing. Downloaded or
 * handed-over content goes to a staged file beside its target, and commitChecked then compares the
 * digest, parses the content and renames the file. A failure at any of these steps leaves the
 * previous target as it was. The root folder is worked out again on each use, so no path is held
 * between calls.
 */
#include "ui/state/rule_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoroNetworkReply>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QUrl>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>

#include "core/acl/geoip_database.hpp"
#include "core/acl/rule_builder.hpp"
#include "ui/app/atomic_file.hpp"
#include "ui/app/later_owned.hpp"
#include "ui/i18n/app_logger.hpp"
#include "ui/i18n/asset_path.hpp"
#include "ui/state/core_config.hpp"

// The default rule files and GeoIP database are resources of this library;
// naming the resource keeps the linker from dropping it.
static void registerAclAssets() {
  // The macro declares a function of the global namespace, so this wrapper has to stay outside
  // tarnix::ui.
  Q_INIT_RESOURCE(files);
}

namespace tarnix::ui {
namespace {

// A download that makes no progress for this long is given up.
constexpr int kReceiveTimeoutMs = 1800 * 1000;

std::string toStd(const QString& text) {
  return text.toStdString();
}

// Reads errno as it stands now, so it has to be called before another system call can change it.
std::string errnoText() {
  return std::strerror(errno);
}

// Qt's toHex gives lower-case digits while the expected digest may come in upper case, so ASCII
// case is ignored. Different lengths are unequal, which also keeps the index inside both views.
bool sameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A file being written next to its final place. It is removed unless it was
// renamed into place.
class StagedFile {
 public:
  // The folder has to end in a slash, because the name is joined straight on: "/x/acl/" and
  // "a.conf" give "/x/acl/.a.conf." plus six random characters. Staying in the target's folder
  // keeps the later rename within one file system, where it replaces the target in one step.
  static std::expected<StagedFile, std::string> create(const std::string& dir,
                                                       std::string_view name) {
    std::string pattern = dir + "." + std::string(name) + ".XXXXXX";
    // mkostemp writes the chosen characters into the pattern, which is the real path from here on.
    // O_CLOEXEC keeps the descriptor out of programs this process starts.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot create a file in " + dir + ": " + errnoText());
    return StagedFile(fd, std::move(pattern));
  }

  // The source is left with no descriptor and no path, so its destructor does nothing. Otherwise
  // moving the object out of create would close and delete the file still in use.
  StagedFile(StagedFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}
  StagedFile& operator=(StagedFile&&) = delete;
  // After finish the descriptor is gone but the path remains, so a file that was refused by the
  // checks is still removed here.
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

  // One call may take only part of the bytes, so it goes on with the rest, and a call broken off
  // by a signal is repeated. A result of zero counts as a failure, which keeps the loop from
  // running for ever. After false the file may hold part of the bytes.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // On disk and closed, so that a crash after the rename cannot leave an
  // empty file under the final name.
  bool finish() {
    // The close runs even when the sync failed, and the descriptor is forgotten whatever the
    // result. Closing that number again in the destructor could hit a file opened since.
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
  }

  // Forgetting the path hands the file over to its final name. When the rename fails the path is
  // kept, and the destructor removes the staged file.
  bool renameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  StagedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

std::unexpected<AclFileError> failure(BException kind, std::string text) {
  return std::unexpected(AclFileError{kind, std::move(text)});
}

// The last steps of every replacement: digest, content, then the rename.
std::expected<void, AclFileError> commitChecked(StagedFile& staged, const std::string& target,
                                                std::string_view actualMd5,
                                                std::string_view expectedMd5, AclFileKind kind) {
  // The file is finished first because checkAclFile opens it again by its path and has to see all
  // of the content.
  if (!staged.finish()) return failure(BException::clientInnerErr, "cannot write " + target);
  // An empty expected digest is refused outright, so a caller without one cannot skip the
  // comparison.
  if (expectedMd5.empty() || !sameHex(actualMd5, expectedMd5)) {
    return failure(BException::formatErr, "md5 mismatch: expected " + std::string(expectedMd5) +
                                              ", received " + std::string(actualMd5));
  }
  // The check reads the staged file, so bad content is found while the old target is still in use.
  if (auto checked = checkAclFile(staged.path(), kind); !checked) {
    return failure(BException::formatErr, checked.error());
  }
  if (!staged.renameTo(target)) {
    return failure(BException::clientInnerErr, "cannot replace " + target + ": " + errnoText());
  }
  return {};
}

// Adds up the seven rule lists; zero tells checkAclFile that the text yielded no rule at all.
std::size_t ruleCount(const core::acl::RuleBuilder& rules) {
  return rules.domain_rules.size() + rules.suffix_rules.size() + rules.keyword_rules.size() +
         rules.cidr_v4_rules.size() + rules.cidr_v6_rules.size() + rules.country_rules.size() +
         rules.asn_rules.size();
}

// A file that is already there is kept whatever it holds, so an update or the user's own edit is
// not overwritten by the default.
std::expected<void, std::string> copyAsset(const std::string& dir, std::string_view name) {
  const std::string target = dir + std::string(name);
  if (QFileInfo::exists(QString::fromStdString(target))) {
    logDebug(target + " exists");
    return {};
  }
  logDebug(target + " missing, copying it from the assets");
  // Resources have to be registered before the asset is opened, or the lookup would not find them.
  registerAclAssets();
  QFile asset(assetPath("assets/files/" + std::string(name)));
  if (!asset.open(QIODevice::ReadOnly)) return std::unexpected("no asset " + std::string(name));
  const QByteArray bytes = asset.readAll();
  if (!writeFileAtomically(target, std::string_view(bytes.constData(), bytes.size()))) {
    return std::unexpected("cannot write " + target);
  }
  return {};
}

// A folder of this user's own in the shared temporary directory: made with
// mode 0700, or taken when it is a real directory of this user that nobody
// else may write to. Otherwise someone else made that name first, and a fresh
// folder of a random name is made instead, so that the rule files the service
// reads never come from a folder another user controls.
std::string privateTempFolder() {
  const std::string base = toStd(QDir::tempPath());
  const std::string fixed = base + "/tarnix-" + std::to_string(::getuid());
  // A folder made just now and one that was there already go through the same check below.
  if (::mkdir(fixed.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link under this name fails the directory test.
    // The mask covers the write bits of group and others: mode 0700 passes, 0775 leaves 0020 and
    // is turned down.
    if (::lstat(fixed.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 0022) == 0)
      return fixed;
  }
  logError("the folder " + fixed + " is not this user's own; using a new one");
  std::string pattern = fixed + "-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) return pattern;
  return fixed;
}

}  // namespace

// Takes the first location that has a path and can be created, in the order of the table, and
// falls back to the temporary folder. The order decides where existing files are looked for, so
// changing it would make the program miss those already stored.
std::string resolveRootPath() {
  struct Candidate {
    QStandardPaths::StandardLocation location;
    // Used only as the word in the log line.
    std::string_view what;
  };
  static constexpr std::array<Candidate, 3> kCandidates = {{
      {QStandardPaths::AppDataLocation, "documents"},
      {QStandardPaths::CacheLocation, "cache"},
      {QStandardPaths::AppConfigLocation, "support"},
  }};
  for (const auto& candidate : kCandidates) {
    const QString path = QStandardPaths::writableLocation(candidate.location);
    // mkpath also succeeds when the folder exists already. cleanPath drops a trailing slash, so
    // callers add their own.
    if (!path.isEmpty() && QDir().mkpath(path)) return toStd(QDir::cleanPath(path));
    logInfo("no application " + std::string(candidate.what) + " directory");
  }
  return privateTempFolder();
}

// The result ends in a slash, which copyAsset, StagedFile::create and the other callers rely on
// when they append a bare file name.
std::string aclDirPath() {
  const std::string dir = resolveRootPath() + "/acl/";
  QDir().mkpath(QString::fromStdString(dir));
  return dir;
}

// Can be repeated at each start, since files already present are skipped. The first failure ends
// it, and the files after that one are not tried.
std::expected<void, std::string> ensureAclDefaults() {
  const std::string dir = aclDirPath();
  if (auto copied = copyAsset(dir, "acl_default.conf"); !copied) return copied;

  const std::string manual = dir + std::string(kManualRuleName);
  if (QFileInfo::exists(QString::fromStdString(manual))) {
    logDebug(manual + " exists");
  } else {
    logDebug(manual + " missing, creating it");
    // Starts with a section header and no rules. It is written directly and does not pass through
    // checkAclFile, which would ask for at least one rule.
    if (auto written = writeTextFile(manual, "[Rule]"); !written) return written;
  }

  if (auto copied = copyAsset(dir, kMainRuleName); !copied) return copied;
  return copyAsset(dir, kGeoIpName);
}

// An empty digest means there is nothing to compare with, hence no update. A file that is missing
// or cannot be opened counts as out of date.
bool platformAclNeedsUpdate(const std::string& md5) {
  const std::string path = aclDirPath() + std::string(kPlatformRuleName);
  if (md5.empty()) {
    logDebug("platform acl md5 is empty");
    return false;
  }
  QFile file(QString::fromStdString(path));
  if (file.open(QIODevice::ReadOnly)) {
    QCryptographicHash digest(QCryptographicHash::Md5);
    // Hashes from the open file piece by piece, without loading all of it first.
    digest.addData(&file);
    const std::string local = digest.result().toHex().toStdString();
    if (local == md5) {
      logDebug("platform acl is up to date");
      return false;
    }
    logDebug("platform acl need async , platform md5:" + md5 + ",acl file md5:" + local);
  }
  logDebug("platform acl needs a download");
  return true;
}

// Takes its strings by value: the coroutine is suspended during the download, and references could
// outlive what the caller passed.
QCoro::Task<std::expected<void, AclFileError>> downloadPlatformAcl(std::string url,
                                                                   std::string md5) {
  // The rules decide which traffic bypasses the proxy; they are taken only
  // over an authenticated channel.
  const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
  if (!target.isValid() || target.scheme() != QStringLiteral("https") || target.host().isEmpty()) {
    logDebug("platform acl url refused: " + url);
    co_return failure(BException::clientInnerErr, "post err:not an https url: " + url);
  }
  const std::string path = aclDirPath() + std::string(kPlatformRuleName);
  // The staged file is made before the request, so a folder that cannot be written to is reported
  // without downloading anything.
  auto staged = StagedFile::create(aclDirPath(), kPlatformRuleName);
  if (!staged) co_return failure(BException::clientInnerErr, "post err:" + staged.error());

  // Declared before the reply, so that it is destroyed after it; a reply is by default a child of
  // its manager.
  LaterOwned<QNetworkAccessManager> manager(new QNetworkAccessManager);
  QNetworkRequest request(target);
  request.setTransferTimeout(kReceiveTimeoutMs);
  // The https test above sees only the first address. This policy lets redirects go from https to
  // https but not down to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  LaterOwned<QNetworkReply> reply(manager->get(request));

  QCryptographicHash digest(QCryptographicHash::Md5);
  bool writeFailed = false;
  // Runs for each arriving piece and once more at the end. Digest and file get the same bytes in
  // the same order, so the digest stands for what was staged. After a failed write nothing more is
  // written and no second abort is queued.
  const auto take = [&] {
    const QByteArray chunk = reply->readAll();
    digest.addData(chunk);
    if (!writeFailed && !staged->write(std::string_view(chunk.constData(), chunk.size()))) {
      writeFailed = true;
      // Not from inside the reply's own signal: aborting finishes it at once.
      QMetaObject::invokeMethod(reply.get(), &QNetworkReply::abort, Qt::QueuedConnection);
    }
  };
  // The reply is also the context object, so the connection ends with it. The locals the lambda
  // refers to live in the coroutine's frame and last across the wait.
  QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), take);
  QNetworkReply* awaited = reply.get();
  co_await awaited;
  // Collects bytes still in the reply's buffer after the last readyRead; without them the digest
  // would be that of a shorter file.
  take();

  // Asked before the reply's own error, because the abort queued above ends the reply with an
  // error too and a full disk would be reported as a network failure.
  if (writeFailed) {
    logDebug("platform acl could not be written");
    co_return failure(BException::clientInnerErr, "post err:cannot write " + staged->path());
  }
  if (reply->error() != QNetworkReply::NoError) {
    const std::string error = toStd(reply->errorString());
    logDebug("platform acl download failed: " + error);
    co_return failure(BException::netErr, "net exception:" + error);
  }
  // Without an HTTP status the attribute converts to 0, which is refused. Content that came with
  // 206 still has to match the digest of the whole file.
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status != 200 && status != 206) {
    logDebug("platform acl download answered " + std::to_string(status));
    co_return failure(BException::netErr, "BException err:status " + std::to_string(status));
  }
  const std::string received = digest.result().toHex().toStdString();
  auto committed = commitChecked(*staged, path, received, md5, AclFileKind::RuleFile);
  if (!committed) {
    logDebug("platform acl refused: " + committed.error().text);
    co_return std::unexpected(committed.error());
  }
  // Comes after the rename, so whoever reacts to the change finds the new file in place.
  noteRulesChanged();
  co_return std::expected<void, AclFileError>{};
}

// A database counts as valid when it can be opened. A rule file has to be readable and yield at
// least one rule, so an empty file or an error page without rules does not replace a working one.
std::expected<void, std::string> checkAclFile(const std::string& path, AclFileKind kind) {
  if (kind == AclFileKind::GeoIpDatabase) {
    if (!core::acl::GeoIpDatabase::open(path)) return std::unexpected("not a MaxMind DB: " + path);
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::unexpected("cannot read " + path);
  core::acl::RuleBuilder rules;
  core::acl::load_rule_file(rules, in, true);
  if (ruleCount(rules) == 0) return std::unexpected("no rules in " + path);
  return {};
}

// Does for bytes already in memory what the download does for a stream: stage, digest, check,
// rename. The bytes are hashed in memory and not read back from the file.
std::expected<void, AclFileError> installAclFile(std::string_view name, std::string_view bytes,
                                                 std::string_view md5, AclFileKind kind) {
  const std::string dir = aclDirPath();
  auto staged = StagedFile::create(dir, name);
  if (!staged) return failure(BException::clientInnerErr, staged.error());
  if (!staged->write(bytes)) return failure(BException::clientInnerErr, "cannot write " + dir);
  const QByteArray digest = QCryptographicHash::hash(
      QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())), QCryptographicHash::Md5);
  auto committed =
      commitChecked(*staged, dir + std::string(name), digest.toHex().toStdString(), md5, kind);
  // A new GeoIP database does not count as a change of the rules here.
  if (committed && kind == AclFileKind::RuleFile) noteRulesChanged();
  return committed;
}

void noteRulesChanged() {
  logDebug("acl rules changed");
}

// Makes missing parent folders first, so the path may lie in a folder that does not exist yet.
std::expected<void, std::string> writeTextFile(const std::string& path, std::string_view text,
                                               bool flush) {
  (void)flush;  // every write is flushed before it replaces the file
  const QFileInfo info(QString::fromStdString(path));
  if (!QDir().mkpath(info.absolutePath()))
    return std::unexpected("cannot create the folder of " + path);
  if (!writeFileAtomically(path, text)) return std::unexpected("cannot write " + path);
  return {};
}

// Passing through QString makes the result valid UTF-8: broken sequences become replacement
// characters, so it is not a byte-for-byte copy of a damaged file.
std::expected<std::string, std::string> readTextFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return std::unexpected("cannot read " + path);
  return QString::fromUtf8(file.readAll()).toStdString();
}

}  // namespace tarnix::ui
