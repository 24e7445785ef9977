/*
 * Keeps a list of entries, each a location with its page, beside a QStackedWidget that holds the
 * same pages. A requested location is first resolved, which may redirect it, then matched against
 * the route table to build a page that joins both the entry and the widget stack. The last entry
 * is the page on screen, and each navigation ends by showing it and emitting locationChanged.
 */
#include "ui/pages/navigator.hpp"

#include <QVBoxLayout>
#include <algorithm>

namespace tarnix::ui {

Navigator::Navigator(PageContext& context, RouteTable table, ConnectionProbe probe, QWidget* parent)
    : QWidget(parent),
      context_(context),
      table_(std::move(table)),
      probe_(std::move(probe)),
      stack_(new QStackedWidget(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(stack_);
  context_.navigator = this;
}

Navigator::~Navigator() {
  // Another navigator sharing the context may have taken the slot since; its registration must
  // survive this one's end.
  if (context_.navigator == this) context_.navigator = nullptr;
}

std::string Navigator::resolve(std::string_view location) const {
  if (auto target = redirectHome(location, probe_, context_.lines)) return *std::move(target);
  return std::string(location);
}

QWidget* Navigator::build(const std::string& location) {
  const RouteParams params = parseLocation(location);
  // Only the path is compared, and the first equal route wins. A route without a builder, or whose
  // builder returns null, falls through to the not-found page.
  const auto route = std::find_if(table_.routes.begin(), table_.routes.end(),
                                  [&](const Route& r) { return r.path == params.path; });
  QWidget* page = nullptr;
  if (route != table_.routes.end() && route->build) page = route->build(context_, params);
  if (page == nullptr && table_.notFound) page = table_.notFound(context_, params);
  // A table without a not-found page still leaves the stack with a page.
  if (page == nullptr) page = new QWidget;
  page->setProperty("tarnixLocation", QString::fromStdString(location));
  return page;
}

void Navigator::retire(QWidget* page) {
  if (page == nullptr) return;
  stack_->removeWidget(page);
  page->hide();
  // The page may be the one whose button asked for this navigation: it goes
  // once the handler has returned.
  page->deleteLater();
}

void Navigator::showTop() {
  if (entries_.empty()) return;
  stack_->setCurrentWidget(entries_.back().page);
  emit locationChanged(QString::fromStdString(entries_.back().location));
}

void Navigator::go(std::string_view location) {
  std::vector<Entry> old = std::move(entries_);
  entries_.clear();
  // The entry goes in before its page is built, so currentLocation already gives the new location
  // while the page is under construction.
  entries_.push_back({resolve(location), nullptr});
  QWidget* page = build(entries_.back().location);
  entries_.back().page = page;
  stack_->addWidget(page);
  stack_->setCurrentWidget(page);
  // The old pages leave only after the new one is current, so the stack never falls back to one of
  // them.
  for (const Entry& entry : old)
    retire(entry.page);
  showTop();
}

void Navigator::push(std::string_view location) {
  entries_.push_back({resolve(location), nullptr});
  QWidget* page = build(entries_.back().location);
  entries_.back().page = page;
  stack_->addWidget(page);
  showTop();
}

void Navigator::replace(std::string_view location) {
  if (entries_.empty()) return go(location);
  QWidget* old = entries_.back().page;
  entries_.back() = {resolve(location), nullptr};
  QWidget* page = build(entries_.back().location);
  entries_.back().page = page;
  stack_->addWidget(page);
  retire(old);
  showTop();
}

bool Navigator::pop() {
  // The bottom entry stays: from two entries the first pop returns true, the next one false.
  if (entries_.size() <= 1) return false;
  QWidget* top = entries_.back().page;
  entries_.pop_back();
  stack_->setCurrentWidget(entries_.back().page);
  retire(top);
  showTop();
  return true;
}

const std::string& Navigator::currentLocation() const {
  // The result is a reference, so the empty case needs a string that outlives the call.
  static const std::string kNone;
  return entries_.empty() ? kNone : entries_.back().location;
}

std::vector<std::string> Navigator::stackLocations() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_)
    out.push_back(entry.location);
  return out;
}

QWidget* Navigator::currentPage() const {
  return entries_.empty() ? nullptr : entries_.back().page;
}

}  // namespace tarnix::ui
