// The invitation text and its copy, the about page's contact rows and what
// they copy, and the two documents in one page type.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "root_state.hpp"
#include "ui/account/about_page.hpp"
#include "ui/account/invite_page.hpp"
#include "ui/pages/app_routes.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {
namespace {

// Checks the invitation text as a plain function first, then uses that same function as the
// expected clipboard content when the page's copy button is clicked. The page tests share a
// fixture whose context supplies the user, the site's contact data and the overlay; they change
// the contact data and build a page afterwards to see what it shows.
TEST(InvitePage, TheInvitationTextJoinsCodeAndSiteAsWritten) {
  EXPECT_EQ(inviteShareText(AppLocalizationsEn::instance(), "C0DE", "https://w.example"),
            "I am using Tarnixt and my invitation code is: \nC0DEThe official website  is: \n"
            "https://w.exampleAfter downloading and installing, in [Me - Account Binding], fill "
            "in my invitation code and you can get more trial benefits!");
  // An empty site removes only itself: its label and the closing sentence stay.
  EXPECT_EQ(inviteShareText(AppLocalizationsZh::instance(), "C0DE", ""),
            QStringLiteral(
                "我正在使用TarNix.\n我的邀请码是:C0DE\n他家的官网是:\n下载安装后，在[我的-账号绑定]"
                "里，填写我的邀请码，你可以获得更多试用福利!"));
}

// The root state is a base class, so it is built before the window and the overlay and outlives
// them. The overlay is declared after its parent window and is therefore destroyed first; in the
// other order the window would delete a child that is also a member.
struct InfoPages : ::testing::Test, TestRootState {
  QWidget window;
  Overlay overlay{&window};

  InfoPages() {
    context.overlay = &overlay;
    settings.site.sys = ContactInfo{
        .email = "help@example.org", .telegram = "@tarnix", .web_side = "https://www.example.org"};
    UserRecord user;
    user.uid = 7;
    user.inviter = "INV7";
    session.setUser(user);
  }
};

TEST_F(InfoPages, CopyingTheCodeCopiesTheWholeInvitation) {
  InvitePage page(context);
  // The clipboard belongs to the whole application, so it is emptied to make sure the text found
  // below comes from this click.
  QApplication::clipboard()->clear();
  page.findChild<QPushButton*>("copyInviteButton")->click();
  EXPECT_EQ(QApplication::clipboard()->text(),
            inviteShareText(context.texts, "INV7", "https://www.example.org"));
  EXPECT_EQ(overlay.kind(), Overlay::Kind::Success);
  EXPECT_EQ(overlay.text(), "Copied");
  EXPECT_EQ(page.findChild<QLabel*>("inviteCode")->text(), "INV7");
}

TEST_F(InfoPages, TheAboutPageShowsAChatRowOnlyForARealHandle) {
  // The e-mail and web rows are counted in each case; the chat row needs a handle of more than one
  // character, so "x" gives 2 rows and "ab" gives 3.
  const struct {
    const char* telegram;
    int rows;
  } cases[] = {{"", 2}, {"x", 2}, {"ab", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.telegram);
    settings.site.sys.telegram = c.telegram;
    AboutPage page(context);
    EXPECT_EQ(page.rows().size(), c.rows);
  }

  // The handle is still "ab" from the last case, hence three rows again. An empty e-mail keeps its
  // row, with nothing after the label.
  settings.site.sys.email.clear();
  AboutPage page(context);
  const QList<CopyRow*> rows = page.rows();
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0]->label()->text(), "email: ");
  EXPECT_EQ(rows[1]->label()->text(), "web: https://www.example.org");
  rows[1]->copyButton()->click();
  // The copy holds the bare address, without the "web: " that the label puts before it.
  EXPECT_EQ(QApplication::clipboard()->text(), "https://www.example.org");
  EXPECT_EQ(rows[1]->copyButton()->toolTip(), "copy");
  // Unlike the invitation's copy button, this one shows no message.
  EXPECT_EQ(overlay.kind(), Overlay::Kind::None);
}

TEST_F(InfoPages, TheTwoDocumentsShareOnePageType) {
  DocumentPage agreement(context, kAgreementAsset);
  DocumentPage privacy(context, kPrivacyAsset);
  EXPECT_TRUE(agreement.markdown().startsWith("# User Agreement"));
  EXPECT_TRUE(privacy.markdown().startsWith("# Privacy Policy"));
  // An asset that cannot be read leaves the text empty and the page on its loading label, with no
  // error shown.
  DocumentPage missing(context, "assets/doc/none.md");
  EXPECT_TRUE(missing.markdown().isEmpty());
  QList<QLabel*> labels = missing.findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text(), "Loading...");
}

}  // namespace
}  // namespace tarnix::ui
