// One support ticket ("/work_order_desc"): its header, the conversation
// between the user and the support side, and, while the ticket is open, the
// reply row and the close button. A reply the backend refused keeps its text;
// a ticket closed here hands "Closed" back to the page that opened it.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>

#include "ui/api/records/tickets.hpp"
#include "ui/app/page_context.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tarnix::ui {

class CountedTextEdit;

// One message: a header row with the time and an avatar, and the text in a
// box; the user's own at the right in blue, the support side's at the left
// in grey.
class TicketMessageBubble : public QWidget {
  Q_OBJECT

 public:
  TicketMessageBubble(const TicketMessage& message, QWidget* parent = nullptr);

  bool own() const { return own_; }
  QLabel* timeLabel() const { return time_; }
  QLabel* content() const { return content_; }

 private:
  bool own_;
  QLabel* time_;
  QLabel* content_;
};

class TicketDetailPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kReplyMax = 600;

  TicketDetailPage(PageContext& context, const TicketRecord& ticket, QWidget* parent = nullptr);

  const TicketDetail& ticket() const { return ticket_; }
  QList<TicketMessageBubble*> bubbles() const;
  // Null while the ticket is closed.
  CountedTextEdit* replyField() const { return reply_; }
  QPushButton* sendButton() const { return send_; }
  QPushButton* closeButton() const { return close_; }
  QLabel* statusLabel() const { return status_; }
  bool sendEnabled() const { return sendEnabled_; }

  QCoro::Task<void> reloadMessages();
  QCoro::Task<void> sendReply();
  QCoro::Task<void> closeTicket();

 signals:
  // The page leaves with this status (after it closed the ticket).
  void returned(const QString& status);
  // A request (the opening load, a reload, a reply or a close) has ended.
  void requestEnded();

 private:
  QCoro::Task<void> loadDetail();
  void rebuild();
  void setSendEnabled(bool enabled);

  PageContext& context_;
  TicketDetail ticket_;
  QLabel* status_;
  QPushButton* close_ = nullptr;
  QVBoxLayout* header_;
  QVBoxLayout* messages_;
  QWidget* replyRow_ = nullptr;
  CountedTextEdit* reply_ = nullptr;
  QPushButton* send_ = nullptr;
  QString draft_;  // the reply text across rebuilds
  bool sendEnabled_ = false;
  bool replying_ = false;
};

QWidget* buildTicketDetailPage(PageContext& context, const TicketRecord& ticket);

}  // namespace tarnix::ui
