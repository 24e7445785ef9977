/*
 * Shows a two-button dialog whose confirm button opens a link. The link is checked at the click,
 * not when the dialog is built, and a refused one is logged and reported by a toast.
 */
#include "ui/pages/app_dialog.hpp"

#include <QPushButton>
#include <QUrl>

#include "ui/i18n/app_logger.hpp"
#include "ui/pages/account_limit_dialogs.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kNotHttpsLink{"This link cannot be opened", "此链接无法打开"};

}  // namespace

bool isHttpsLink(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  return parsed.isValid() && parsed.scheme() == QStringLiteral("https") && !parsed.host().isEmpty();
}

AlertDialog* showAppDialog(QWidget* host, PageContext& context, const AppDialogTexts& texts,
                           QString url) {
  auto* dialog = new AlertDialog(
      host, texts.title, texts.content, texts.cancel, [](AlertDialog& shown) { shown.accept(); },
      /*dismissible=*/true);
  dialog->setIconVisible(false);
  PageContext* ctx = &context;
  // The link is copied, but the context is held by pointer and must outlive the dialog. The dialog
  // stays open after either outcome.
  QPushButton* confirm = dialog->addButton(texts.confirm, [ctx, url](AlertDialog&) {
    if (!isHttpsLink(url)) {
      // A download is never fetched in the clear nor handed to another scheme.
      logError("download link is not https: " + url.toStdString());
      if (ctx->overlay != nullptr) ctx->overlay->showToast(ctx->texts.qtext(kNotHttpsLink));
      return;
    }
    if (platformRequests().openUrl) platformRequests().openUrl(QUrl(url));
  });
  confirm->setObjectName(QStringLiteral("appDialogConfirm"));
  return dialog;
}

}  // namespace tarnix::ui
