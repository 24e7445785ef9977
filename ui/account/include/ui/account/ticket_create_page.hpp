// A new support ticket ("/work_order_create"): an optional contact e-mail,
// the question type, the description (600 characters at most) and the submit
// button, which is enabled once the description changes while a question
// type is chosen and stays so.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "ui/app/page_context.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/pages/location.hpp"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace tarnix::ui {

class CountedTextEdit;

class TicketCreatePage : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kDescriptionMax = 600;
  // How long "Submit Success" shows before its dialog opens.
  static constexpr int kSuccessPauseMs = 1000;

  explicit TicketCreatePage(PageContext& context, QWidget* parent = nullptr);

  QLineEdit* emailField() const { return email_; }
  QComboBox* questionBox() const { return question_; }
  CountedTextEdit* description() const { return description_; }
  QPushButton* submitButton() const { return submit_; }
  const std::optional<QString>& questionType() const { return questionType_; }
  bool submitEnabled() const { return submitEnabled_; }
  // The success dialog while it is open.
  AlertDialog* successDialog() const { return dialog_; }

  // Chooses the question type at the index of the six.
  void chooseQuestion(int index);
  QCoro::Task<void> submit();

 signals:
  // The request has ended in any way.
  void submitEnded();

 private:
  void descriptionChanged(const QString& text);
  void openSuccessDialog();

  PageContext& context_;
  QLineEdit* email_;
  QComboBox* question_;
  CountedTextEdit* description_;
  QPushButton* submit_;
  std::optional<QString> questionType_;
  bool submitEnabled_ = false;
  QPointer<AlertDialog> dialog_;
};

QWidget* buildTicketCreatePage(PageContext& context, const RouteParams& params);

}  // namespace tarnix::ui
