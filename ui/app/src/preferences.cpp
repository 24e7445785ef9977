/*
 * Reads and writes typed values through a QSettings object opened afresh for each call, so the
 * path is the only state a store holds. Setters sync before they report success; getters give
 * nothing for a key that is not found. The process-wide store is made on first use, unless a file
 * was chosen before.
 */
#include "ui/app/preferences.hpp"

#include <QSettings>
#include <QStringList>
#include <memory>

namespace tarnix::ui {

namespace {

std::unique_ptr<Preferences>& instance() {
  static std::unique_ptr<Preferences> store;
  return store;
}

// In the user scope, a key missing from the user's own file is also looked up in QSettings'
// fallback files; a file given by path has none.
std::unique_ptr<QSettings> open(const std::string& path) {
  if (path.empty())
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("tarnix"), QStringLiteral("ui"));
  return std::make_unique<QSettings>(QString::fromStdString(path), QSettings::IniFormat);
}

QString key_of(std::string_view key) {
  return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

// A new value may sit in memory until sync writes it out, so the status is read only afterwards.
bool written(QSettings& settings) {
  settings.sync();
  return settings.status() == QSettings::NoError;
}

}  // namespace

Preferences& Preferences::get() {
  if (!instance()) instance().reset(new Preferences(std::string()));
  return *instance();
}

// Destroys the current store, so a reference taken from get() earlier must not be used afterwards.
void Preferences::use_file(const std::string& path) {
  instance().reset(new Preferences(path));
}

std::optional<std::string> Preferences::text(std::string_view key) const {
  const auto settings = open(path_);
  const QVariant value = settings->value(key_of(key));
  // A list of several entries would turn into an empty string here, so a list counts as no text.
  if (!value.isValid() || value.typeId() == QMetaType::QStringList) return std::nullopt;
  return value.toString().toStdString();
}

bool Preferences::set_text(std::string_view key, const std::string& value) {
  const auto settings = open(path_);
  settings->setValue(key_of(key), QString::fromStdString(value));
  return written(*settings);
}

std::optional<std::vector<std::string>> Preferences::list(std::string_view key) const {
  const auto settings = open(path_);
  const QVariant value = settings->value(key_of(key));
  if (!value.isValid()) return std::nullopt;
  std::vector<std::string> out;
  // A plain string is accepted too and becomes a list of one.
  for (const QString& item : value.toStringList())
    out.push_back(item.toStdString());
  return out;
}

bool Preferences::set_list(std::string_view key, const std::vector<std::string>& values) {
  QStringList list;
  for (const auto& v : values)
    list.push_back(QString::fromStdString(v));
  const auto settings = open(path_);
  settings->setValue(key_of(key), list);
  return written(*settings);
}

std::optional<bool> Preferences::flag(std::string_view key) const {
  const auto settings = open(path_);
  const QVariant value = settings->value(key_of(key));
  if (!value.isValid()) return std::nullopt;
  // Text read back from the file counts as false when it is empty, "0" or "false", and as true
  // otherwise.
  return value.toBool();
}

bool Preferences::set_flag(std::string_view key, bool value) {
  const auto settings = open(path_);
  settings->setValue(key_of(key), value);
  return written(*settings);
}

std::optional<std::int64_t> Preferences::integer(std::string_view key) const {
  const auto settings = open(path_);
  const QVariant value = settings->value(key_of(key));
  bool ok = false;
  // The ok flag tells a stored 0 from text that is no number: "12" gives 12, "abc" gives nothing.
  const qlonglong n = value.toLongLong(&ok);
  if (!value.isValid() || !ok) return std::nullopt;
  return n;
}

bool Preferences::set_integer(std::string_view key, std::int64_t value) {
  const auto settings = open(path_);
  settings->setValue(key_of(key), static_cast<qlonglong>(value));
  return written(*settings);
}

void Preferences::remove(std::string_view key) {
  const auto settings = open(path_);
  // This also drops keys nested below the given one, such as "a/b" when "a" is removed.
  settings->remove(key_of(key));
  settings->sync();
}

}  // namespace tarnix::ui
