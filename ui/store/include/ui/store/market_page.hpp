// The store ("/market"): VIP line packages grouped by their period (month,
// quarter, year) in one horizontally scrolled row whose tabs jump to their
// group, traffic packages that top up a running VIP package, and dedicated
// lines in a grid of three. The catalogue is fetched once per run and kept in
// the settings store; "Refresh" fetches it again. A tap on an offer passes
// the e-mail gate and starts the checkout (for a dedicated line after the
// months dialog); traffic is sold only to users with VIP days.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>

#include "ui/app/page_context.hpp"
#include "ui/pages/location.hpp"
#include "ui/store/order_watch_listener.hpp"
#include "ui/store/store_formats.hpp"

class QLabel;
class QPushButton;
class QScrollArea;
class QTabBar;
class QVBoxLayout;

namespace tarnix::ui {

class MarketPage : public QWidget {
  Q_OBJECT

 public:
  explicit MarketPage(PageContext& context, QWidget* parent = nullptr);

  // The top bar's "Refresh": replaces the catalogue on success, silent
  // otherwise.
  QCoro::Task<void> refresh();

  // What the body shows, for tests: the centred text (empty when the
  // catalogue is shown), the VIP tabs and row and the cards of each section
  // (object names "vipCard", "trafficCard" and "specialCard").
  QString centredText() const;
  QTabBar* vipTabs() const { return vipTabs_; }
  QScrollArea* vipRow() const { return vipRow_; }
  QList<QPushButton*> cards(const char* objectName) const;
  int chosenMonths() const { return chosenMonths_; }
  OrderWatchListener* listener() const { return listener_; }

 signals:
  // The fetch of an opening or a refresh has ended in any way.
  void loadEnded();

 private:
  QCoro::Task<void> openLoad();
  void rebuild();
  QWidget* vipSection(const std::vector<VipPackage>& packages);
  QWidget* trafficSection(const std::vector<TrafficPackage>& packages);
  QWidget* specialSection(const std::vector<SpecialPackage>& packages);
  void buy(GoodsInfo goods);
  void tapSpecial(const SpecialPackage& package);
  void tapTraffic(const TrafficPackage& package);

  PageContext& context_;
  OrderWatchListener* listener_;
  QVBoxLayout* column_;
  QLabel* centred_ = nullptr;
  QTabBar* vipTabs_ = nullptr;
  QScrollArea* vipRow_ = nullptr;
  int chosenMonths_ = 6;
};

QWidget* buildMarketPage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
