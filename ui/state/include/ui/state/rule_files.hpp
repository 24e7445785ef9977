// The files the core's routing reads from the "acl" folder under the UI's root
// directory: the default rule files and the GeoIP database (copied from the
// application's assets), the manual rule file and the platform rule file
// (downloaded when the backend announces a new digest).
//
// Every file the UI puts there is written whole or not at all (a temporary
// file in the same folder, renamed over the old one). A downloaded file
// replaces the stored one only after its MD5 matches the digest the backend
// gave and the core's own reader accepts it; otherwise the old file stays.
#pragma once

#include <QCoroTask>
#include <expected>
#include <string>
#include <string_view>

#include "ui/api/records/enums.hpp"

namespace tarnix::ui {

// The application's root directory, without a trailing separator: the
// per-user application data directory, else the cache directory, else the
// configuration directory, else a folder under the temporary directory.
// Computed at every call.
std::string resolveRootPath();

// root + "/acl/", made (with its parents) when missing.
std::string aclDirPath();

// Copies the default rule files and the GeoIP database from the assets and
// creates the manual rule file ("[Rule]") where they are missing. Files that
// exist are never touched. The error text says which file failed.
std::expected<void, std::string> ensureAclDefaults();

// Whether the stored platform rule file differs from the announced digest
// (its MD5 as 32 lower-case hex digits, compared as written). Never for an
// empty digest; always when there is no file.
bool platformAclNeedsUpdate(const std::string& md5);

struct AclFileError {
  BException kind;
  std::string text;
};

// Downloads the platform rule file (https only; platform certificate checks,
// no pins; 1800 s without progress ends it) and installs it when the answer
// is 200 or 206, its MD5 equals `md5` (hex, either case) and the core's rule
// reader takes at least one rule from it. On any failure the stored file is
// kept: netErr for transport failures and refused statuses, formatErr for a
// digest or content that does not check out, clientInnerErr for a refused URL
// or a local write failure.
QCoro::Task<std::expected<void, AclFileError>> downloadPlatformAcl(std::string url,
                                                                   std::string md5);

enum class AclFileKind { RuleFile, GeoIpDatabase };

// Whether the core would use the file: a rule file from which its reader
// takes at least one rule, or a MaxMind DB its GeoIP reader opens.
std::expected<void, std::string> checkAclFile(const std::string& path, AclFileKind kind);

// Puts downloaded bytes in place of the acl folder's file `name` once their
// MD5 equals `md5` (hex, either case) and checkAclFile accepts them.
std::expected<void, AclFileError> installAclFile(std::string_view name, std::string_view bytes,
                                                 std::string_view md5, AclFileKind kind);

// A debug line after a rule file was replaced.
void noteRulesChanged();

// Replaces the file's content with the text (UTF-8) atomically. The write is
// always flushed to disk before the rename; `flush` is kept for callers that
// ask for it explicitly.
std::expected<void, std::string> writeTextFile(const std::string& path, std::string_view text,
                                               bool flush = false);

// The whole file as UTF-8 text (malformed sequences become U+FFFD).
std::expected<std::string, std::string> readTextFile(const std::string& path);

}  // namespace tarnix::ui
