// The list of everything the user can connect to: the dedicated lines, the
// shared nodes grouped by node type (in the order of the backend's list), and
// for users without a dedicated line a promotion card. A tap on a row runs
// the pre-connect checks and opens the connect page; a group's button probes
// the delay of all its nodes at once. The page also owns the two node-list
// fetches other pages call.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QWidget>
#include <cstdint>

#include "ui/app/page_context.hpp"

class QLabel;
class QVBoxLayout;

namespace tarnix::ui {

// The node list with host failover (3 tries), handed to the store; false on
// any failure or a result without a list. Shows nothing.
QCoro::Task<bool> refreshNodeList(LinesStore& lines, std::int64_t uid);
// One request without failover; the list is applied only on success.
QCoro::Task<void> reloadNodeList(LinesStore& lines, std::int64_t uid);

// "Loading..." until the refresh ends (or a tap closes it), then "Network
// Error" on a dark mask when it failed; nothing once the page is gone.
QCoro::Task<void> refreshWithOverlay(QPointer<QWidget> page, PageContext* context);

// The common questions about lines ("Line issue"), pushed over the page.
void openLineIssueHelp(PageContext& context);

inline constexpr Tr kLoadingLines{"Loading...", "正在加载。。。"};
inline constexpr Tr kSpecialLinesHeader{"Static & Exclusive", "定制专线"};

class LinesPage : public QWidget {
  Q_OBJECT

 public:
  explicit LinesPage(PageContext& context, QWidget* parent = nullptr);

  // The cards, top to bottom, for tests: each card's object name is
  // "specialLinesCard", "nodeGroupCard" or "promoCard".
  QList<QWidget*> cards() const;
  // The statistics line of a row, by the line's tag.
  QLabel* statsOf(const QString& tag) const { return stats_.value(tag); }
  // How often the list was built (a delay rebuilds only its statistics line).
  int builds() const { return builds_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();
  void updateDelay(const QString& tag);
  QWidget* specialLinesCard();
  QWidget* nodeGroupCard(const NodeGroup& group);
  QWidget* promoCard();
  QLabel* statsLabel(const std::string& tag, std::int64_t bandwidth, QWidget* parent);

  PageContext& context_;
  QWidget* list_;
  QVBoxLayout* cards_;
  QHash<QString, QLabel*> stats_;
  QHash<QString, std::int64_t> bandwidths_;
  bool firstShowDone_ = false;
  int builds_ = 0;
};

}  // namespace tarnix::ui
