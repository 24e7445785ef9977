// The service's announcements ("/announcement_list"): the list the backend
// returned last, kept in the announcement store, loaded again whenever the
// page opens and on its "Refresh" action. A tap on a card expands or
// collapses it; expanded cards stay so across refreshes while the page is
// open. Every backend text is shown as plain text.
#pragma once

#include <QCoro/QCoroTask>
#include <QWidget>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "ui/api/api_client.hpp"
#include "ui/api/records/announcements.hpp"
#include "ui/app/page_context.hpp"
#include "ui/pages/location.hpp"

class QPushButton;
class QVBoxLayout;

namespace tarnix::ui {

// The backend's list for the user; a code 0 with data replaces the store's
// list (and tells its listeners). The result comes back as it was.
QCoro::Task<ApiOutcome<std::vector<AnnouncementRecord>>> loadAnnouncements(AnnouncementStore& store,
                                                                           std::int64_t uid);

// "YYYY-MM-DD" of the local day; a text that is no date-time as it is.
std::string formatAnnouncementDate(const std::string& text);

class AnnouncementsPage : public QWidget {
  Q_OBJECT

 public:
  explicit AnnouncementsPage(PageContext& context, QWidget* parent = nullptr);

  const std::set<std::int64_t>& expanded() const { return expanded_; }
  // The cards, in list order; each carries its announcement's id ("id") and
  // whether it shows the whole content ("expanded").
  QList<QPushButton*> cards() const;
  bool showsEmptyView() const { return emptyView_ != nullptr; }

  void toggle(std::int64_t id);
  QCoro::Task<void> refresh();

 signals:
  // A load (opening or refresh) has ended in any way.
  void loadEnded();

 private:
  QCoro::Task<void> openLoad();
  void rebuild();

  PageContext& context_;
  std::set<std::int64_t> expanded_;
  QVBoxLayout* list_;
  QWidget* emptyView_ = nullptr;
};

QWidget* buildAnnouncementsPage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
