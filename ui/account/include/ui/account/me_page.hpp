// The account centre: the phone home page's second tab. A header sums up the
// user (name, e-mail, remaining traffic, VIP days, traffic packets), a row of
// shortcut tiles leads to the store, the coupons, a new support ticket and
// (for agents) the agent page, and three cards of rows below lead to the
// services, the account pages and the help pages. The page keeps no state:
// it shows what the session and the settings hold and is redrawn whenever
// either changes.
#pragma once

#include <QStringList>
#include <QWidget>
#include <cstdint>

#include "ui/api/records/user.hpp"
#include "ui/app/page_context.hpp"

class QScrollArea;
class QVBoxLayout;

namespace tarnix::ui {

// The nickname, else the e-mail, else the user name.
std::string meDisplayName(const UserRecord& user);
// " - (G G)" when the traffic rounds to a whole G or more, else " - (M M)"
// when to a whole M or more, else nothing (1 G = 1,024,000 K, 1 M = 1024 K).
QString trafficConversion(std::int64_t kilobytes);

class MePage : public QWidget {
  Q_OBJECT

 public:
  enum class Card { Services, Account, Help };

  explicit MePage(PageContext& context, QWidget* parent = nullptr);

  // The plain texts of the header's lines, top to bottom.
  QStringList headerLines() const;
  QStringList shortcutLabels() const;
  QStringList rowLabels(Card card) const;
  // The text before the chevron of a row ("" when it has none).
  QString rowTrailing(const QString& label) const;
  // Taps, as the user's: false when nothing carries the label.
  bool tapShortcut(const QString& label);
  bool tapRow(const QString& label);

 private:
  void rebuild();
  QWidget* buildHeader(const UserRecord& user);
  QWidget* buildShortcuts(const UserRecord& user);
  QWidget* buildCards(const UserRecord& user);
  void openVersionDialog();

  PageContext& context_;
  QVBoxLayout* column_;
  QWidget* header_ = nullptr;
  QWidget* shortcuts_ = nullptr;
  QScrollArea* scroll_;
};

}  // namespace tarnix::ui
