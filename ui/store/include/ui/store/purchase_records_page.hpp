// The user's purchases ("/profit_record_page"): one card per order with the
// package, the amount paid, the day and the order number, in the backend's
// order. Loaded when the page opens and on "Refresh"; a list that comes back
// empty or a failure keeps the cards already shown.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QWidget>
#include <string>
#include <vector>

#include "ui/api/records/orders.hpp"
#include "ui/app/page_context.hpp"
#include "ui/pages/location.hpp"

class QVBoxLayout;

namespace tarnix::ui {

// Year-month-day without leading zeros ("2024-3-5") of the local day; a text
// that is no date-time as it is.
QString formatShortDate(const std::string& text);

class PurchaseRecordsPage : public QWidget {
  Q_OBJECT

 public:
  explicit PurchaseRecordsPage(PageContext& context, QWidget* parent = nullptr);

  // The opening's and "Refresh"'s load.
  QCoro::Task<void> load();

  const std::vector<PurchaseRecord>& records() const { return records_; }
  // The cards' lines, top to bottom, one list per card; empty when the page
  // shows "No Record".
  QList<QStringList> cardTexts() const;

 signals:
  void loadEnded();

 private:
  void rebuild();

  PageContext& context_;
  std::vector<PurchaseRecord> records_;
  QVBoxLayout* list_;
};

QWidget* buildPurchaseRecordsPage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
