// The user's support tickets ("/work_order_list"), in the order the backend
// sent them, each a card that opens the ticket's detail page. The top bar
// reloads the list ("Refresh") and files a new ticket ("New Order"). A ticket
// closed on its detail page shows as closed when the list comes back.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/api/records/tickets.hpp"
#include "ui/app/page_context.hpp"
#include "ui/pages/location.hpp"

class QPushButton;
class QVBoxLayout;

namespace tarnix::ui {

class TicketListPage : public QWidget {
  Q_OBJECT

 public:
  explicit TicketListPage(PageContext& context, QWidget* parent = nullptr);

  const std::vector<TicketRecord>& tickets() const { return tickets_; }
  // The cards, in list order; each carries its ticket's id ("id").
  QList<QPushButton*> cards() const;

  QCoro::Task<void> refresh();
  // Pushes the ticket's detail page; a status it hands back is applied to
  // the tickets of that id.
  void open(const TicketRecord& ticket);
  void applyReturnedStatus(std::int64_t id, const std::string& status);

 signals:
  // A load (opening or refresh) has ended in any way.
  void loadEnded();

 private:
  QCoro::Task<void> openLoad();
  void rebuild();

  PageContext& context_;
  std::vector<TicketRecord> tickets_;
  QVBoxLayout* list_;
};

QWidget* buildTicketListPage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
