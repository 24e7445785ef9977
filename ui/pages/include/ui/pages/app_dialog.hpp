// The two-button dialog the account centre's version row opens: a title, a
// content text, a cancel button that closes it and a confirm button that
// opens a download link in the system browser and leaves it open. A tap
// outside closes it. Only an https link is handed to the browser; any other
// opens nothing and says so.
#pragma once

#include <QString>
#include <QWidget>

#include "ui/app/page_context.hpp"
#include "ui/pages/alert_dialog.hpp"

namespace tarnix::ui {

struct AppDialogTexts {
  QString title;
  QString content;
  QString cancel;
  QString confirm;
};

// Shown at once over host's window; the confirm button is the last one.
AlertDialog* showAppDialog(QWidget* host, PageContext& context, const AppDialogTexts& texts,
                           QString url);

// Whether the text is an https address with a host.
bool isHttpsLink(const QString& url);

}  // namespace tarnix::ui
