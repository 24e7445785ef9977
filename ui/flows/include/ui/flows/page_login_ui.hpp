// What the login flows show, on the page that started them: the root's
// overlay, the account-limit dialogs and the "registered before" dialog over
// the page's window. The page may go while a flow runs; the adapter then
// shows nothing that belongs to it.
#pragma once

#include <QPointer>
#include <QWidget>

#include "ui/app/page_context.hpp"
#include "ui/flows/login_flows.hpp"

namespace tarnix::ui {

class PageLoginUi : public LoginUi {
 public:
  PageLoginUi(QWidget* page, PageContext& context) : page_(page), context_(context) {}

  bool pageShown() const override { return page_ && page_->isVisible(); }
  void loading(const QString& text, bool closable, bool alert) override;
  void error(const QString& text) override;
  void closeOverlay() override;
  QCoro::Task<void> limitDialog(LimitDialog dialog) override;
  // "Notify": its button runs the login again after each failure and the
  // dialog closes once the login has left the page.
  QCoro::Task<void> deviceRegisteredDialog(std::function<QCoro::Task<void>()> proceed) override;
  void markNoToken() override {}
  void markRequestFailed() override {}
  void openLogin() override;
  void clearPassword() override {}

 protected:
  QWidget* page() const { return page_.data(); }
  PageContext& context() const { return context_; }

 private:
  QPointer<QWidget> page_;
  PageContext& context_;
};

}  // namespace tarnix::ui
