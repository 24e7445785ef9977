/*
 * Shows the user's guide dialog, decides whether it is due, and hands links to the platform. The
 * desktop and phone entry points share one helper and differ only in the slice of paragraphs they
 * pass to it. The helper translates that slice, joins it into one text and marks the guide as
 * shown from the button's callback.
 */
#include "ui/connection/user_guide.hpp"

#include <QStringList>
#include <QUrl>
#include <span>

#include "ui/i18n/common_texts.hpp"
#include "ui/pages/account_limit_dialogs.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/state/settings_persistence.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kGuideTitle{"User's Guide", "使用指南"};
// The first paragraph is the desktop's only.
constexpr Tr kGuideParagraphs[]{
    {". Using this software does not allow you to access the Internet anonymously",
     ".使用本软件，并不能让您可以匿名访问互联网"},
    {". The news from the internet is full of mud and sand. Please always maintain a skeptical "
     "attitude towards what you see and hear.",
     ".外网的消息，泥沙俱下，请永远保持怀疑的态度对待你的所见所闻"},
    {". We have a blacklist risk control system. Visiting malicious websites or websites that "
     "pose a threat to national security can trigger risk control and result in account "
     "suspension.",
     ".我们有黑名单风控系统，访问恶意网站，或者有危害国家安全的网站，会触发风控，导致封号"},
    {". New users will receive 2GB of free data, limited to daily use",
     ".新用户赠送2G的流量，限当天使用"},
};

// Blank lines separate the joined paragraphs. The dialog is not dismissible, so the reader leaves
// through the button, whose callback does the marking.
AlertDialog* showGuideParagraphs(QWidget* host, PageContext& context,
                                 std::span<const Tr> paragraphs) {
  const AppLocalizations& t = context.texts;
  QStringList texts;
  for (const Tr& paragraph : paragraphs)
    texts << t.qtext(paragraph);
  auto* dialog = new AlertDialog(
      host, t.qtext(kGuideTitle), texts.join(QStringLiteral("\n\n")), t.qtext(texts::kIKnow),
      [](AlertDialog& shown) {
        // Marking happens on the button press, so merely opening the dialog records nothing here.
        markIntroduceShown();
        shown.accept();
      },
      /*dismissible=*/false);
  dialog->setIconVisible(false);
  return dialog;
}

}  // namespace

AlertDialog* showUserGuideDesktop(QWidget* host, PageContext& context) {
  return showGuideParagraphs(host, context, kGuideParagraphs);
}

AlertDialog* showUserGuidePhone(QWidget* host, PageContext& context) {
  // Skips index 0 and keeps the other three paragraphs, so a desktop-only text must stay first in
  // the array.
  return showGuideParagraphs(host, context, std::span(kGuideParagraphs).subspan(1));
}

bool userGuideDue(const PageContext& context) {
  // With risk_notify off the stored flag is not even read.
  return context.settings.site.control.risk_notify && !loadIntroduceFlag();
}

void openInBrowser(const std::string& url) {
  // An empty openUrl handler makes this a no-op.
  if (const auto& open = platformRequests().openUrl) open(QUrl(QString::fromStdString(url)));
}

}  // namespace tarnix::ui
