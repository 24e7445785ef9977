/*
 * Builds the account page of the signed-in user from three stacked parts: a header with name and
 * traffic, a bar of shortcut tiles, and a scroll area with three cards of rows. Static entries
 * describe the tiles and rows, and the user's record and the site's version decide which of them
 * appear. A change of the session or the settings replaces all three parts, so none is updated in
 * place. The object names and properties set while building serve the style sheet and the methods
 * that read labels back or click by label.
 */
#include "ui/account/me_page.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "ui/app/app_globals.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/app_dialog.hpp"
#include "ui/pages/elided_label.hpp"
#include "ui/pages/menu_icon.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/side_menu_entries.hpp"
#include "ui/pages/user_status_block.hpp"

namespace tarnix::ui {

namespace {

// A G counts as 1000 M of 1024 K, so the G and M figures of one amount are 1000 apart, not 1024.
constexpr std::int64_t kKilobytesPerG = 1'024'000;
constexpr std::int64_t kKilobytesPerM = 1024;

constexpr Tr kEmailLine{"Email", "邮箱"};
constexpr Tr kUpgrade{"upgrade", "升级"};
const QColor kRowIconColor(0x3d, 0x7b, 0xf2);
const char* const kRed = "#e53935";

// A tile or a row: its label, what it leads to, and its icon (the side
// menu's for the same page).
struct MeEntry {
  Tr label;
  char32_t icon;
  std::string route;  // "" for the rows with an action of their own
};

// buildShortcuts() and buildCards() pass these entries on by address, and buildCards() tells the
// version and cancel rows from the others by comparing addresses. A copy of one of those two would
// be taken for a plain row and push its empty route.
const MeEntry kVipTile{{"VIP Package", "VIP套餐"}, 0xE597, "/market"};
const MeEntry kCouponTile{{"Coupon", "优惠券"}, 0xE511, "/coupon_page"};
const MeEntry kFeedbackTile{{"FeedBack Issue", "问题反馈"}, 0xE87F, "/work_order_create"};
const MeEntry kAgentTile{{"Agent", "代理商"}, 0xE7EF, "/agent"};

const MeEntry kInviteRow{{"Invite Friend", "邀请好友"}, 0xE492, "/invite_friend_page"};
const MeEntry kProfitRow{{"Profit Record", "权益记录"}, 0xE6FA, "/profit_record_page"};
const MeEntry kWorkOrderRow{{"Work Order", "我的工单"}, 0xE621, "/work_order_list"};
const MeEntry kAnnouncementRow{{"Announcement", "系统公告"}, 0xEF27, "/announcement_list"};
const MeEntry kSpecialRow{{"Static & Exclusive", "我的专线"}, 0xE345, "/my_special_line"};
const MeEntry kChangeEmailRow{{"Change Email", "修改邮箱"}, 0xE0B0, "/user_change_email"};
const MeEntry kBindRow{{"Bind Account", "绑定账号"}, 0xE41A, "/user_bind_account"};
const MeEntry kChangePwRow{{"Change Password", "修改密码"}, 0xE47A, "/user_change_pw"};
const MeEntry kNickNameRow{{"Change Nike Name", "修改昵称"}, 0xE6AC, "/user_change_name"};
const MeEntry kCancelRow{{"Cancle Account", "注销账号"}, 0xE879, ""};
const MeEntry kCommonIssueRow{{"Common Issue", "常见问题"}, 0xF0555, "/common_issue_page"};
const MeEntry kVersionRow{{"Version", "版本更新"}, 0xE923, ""};
const MeEntry kAgreementRow{{"User Agreement", "用户协议"}, 0xE645, "/agreement"};
const MeEntry kPrivacyRow{{"PrivacyPolicy", "隐私政策"}, 0xE4ED, "/privacy"};
const MeEntry kAboutRow{{"About Us", "关于我们"}, 0xE6F5, "/about_us_page"};

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// Escapes the text itself, so callers pass it plain. Both values go in with one arg() call, which
// keeps a %1 or %2 inside the text from being replaced.
QString red(const QString& text) {
  return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(kRed, text.toHtmlEscaped());
}

// A label of rich text that keeps its plain form for reading back.
QLabel* richLine(QWidget* parent, const QString& html, const QString& plain) {
  auto* line = new QLabel(html, parent);
  line->setTextFormat(Qt::RichText);
  // text() would give back the markup, so headerLines() reads this property instead. The html must
  // come with its plain parts already escaped.
  line->setProperty("plainText", plain);
  line->setObjectName(QStringLiteral("headerLine"));
  return line;
}

// "<K>K" in red and its conversion, after the caption.
QLabel* trafficLine(QWidget* parent, const QString& caption, std::int64_t kilobytes) {
  // For 2,048,000 the line reads 2048000K - (2G) after the caption, with only 2048000K in red.
  const QString amount = QStringLiteral("%1K").arg(kilobytes);
  const QString conversion = trafficConversion(kilobytes);
  return richLine(parent, caption.toHtmlEscaped() + red(amount) + conversion.toHtmlEscaped(),
                  caption + amount + conversion);
}

// The whole row is one button; its children let the clicks through.
QPushButton* rowButton(QWidget* parent, const AppLocalizations& t, const MeEntry& entry,
                       const QString& trailing) {
  auto* row = new QPushButton(parent);
  row->setObjectName(QStringLiteral("meRow"));
  // rowLabels(), rowTrailing() and tapRow() find and report rows by these two properties, not by
  // the text drawn. The label is in the language the row was built with.
  row->setProperty("label", t.qtext(entry.label));
  row->setProperty("trailing", trailing);
  row->setFlat(true);
  row->setCursor(Qt::PointingHandCursor);
  row->setMinimumHeight(48);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(16, 6, 12, 6);
  line->setSpacing(12);
  auto* icon = new QLabel(row);
  icon->setPixmap(menuIconPixmap(entry.icon, false, kRowIconColor, 22));
  auto* label = new ElidedLabel(row);
  label->setText(t.qtext(entry.label));
  label->setColor(QColor(0x22, 0x2a, 0x35));
  auto* chevron = new QLabel(QStringLiteral("\u203A"), row);
  chevron->setObjectName(QStringLiteral("chevron"));
  line->addWidget(icon);
  line->addWidget(label, 1);
  if (!trailing.isEmpty()) {
    auto* tail = new QLabel(trailing, row);
    tail->setTextFormat(Qt::PlainText);
    tail->setObjectName(QStringLiteral("rowTrailing"));
    line->addWidget(tail);
  }
  line->addWidget(chevron);
  // Must run after the last child is added, as findChildren() sees only those that exist by now.
  for (QWidget* child : row->findChildren<QWidget*>())
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
  return row;
}

// These names tie three places together: buildCards() sets them, the style sheet draws the cards
// by them and rowLabels() looks them up. A new card needs its name here and in the style sheet.
QString cardName(MePage::Card card) {
  switch (card) {
    case MePage::Card::Services:
      return QStringLiteral("servicesCard");
    case MePage::Card::Account:
      return QStringLiteral("accountCard");
    case MePage::Card::Help:
      return QStringLiteral("helpCard");
  }
  return {};
}

}  // namespace

// Takes the first that is not empty of nickname, email and user name; the last is returned even
// when it is empty.
std::string meDisplayName(const UserRecord& user) {
  if (!user.nick_name.empty()) return user.nick_name;
  if (!user.email.empty()) return user.email;
  return user.user_name;
}

QString trafficConversion(std::int64_t kilobytes) {
  // The larger unit wins as soon as it comes to more than zero: 2,048,000 K is 2 G and gives " -
  // (2G)". M is tried only when G does not, and when neither does the result is empty, which
  // leaves the K figure to stand alone.
  if (const std::int64_t g = roundedUnits(kilobytes, kKilobytesPerG); g > 0)
    return QStringLiteral(" - (%1G)").arg(g);
  if (const std::int64_t m = roundedUnits(kilobytes, kKilobytesPerM); m > 0)
    return QStringLiteral(" - (%1M)").arg(m);
  return {};
}

// Sets up what outlives a rebuild: the column, the scroll area and the style sheet, whose rules go
// by object name and so reach widgets made later too. The scroll area starts without a parent and
// passes to the page when it is added to the column.
MePage::MePage(PageContext& context, QWidget* parent)
    : QWidget(parent), context_(context), column_(new QVBoxLayout(this)), scroll_(new QScrollArea) {
  setObjectName(QStringLiteral("mePage"));
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column_->addWidget(scroll_, 1);
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral(
      "#mePage, #meCards { background: #f2f4f7; }"
      "#meHeader { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #dfeaff,"
      " stop:1 #f2f4f7); }"
      "#meHeader QLabel { color: #222a35; }"
      "#servicesCard, #accountCard, #helpCard { background: white; border-radius: 12px; }"
      "#meRow { text-align: left; border: none; background: transparent; }"
      "#meRow:hover { background: #f5f7fa; }"
      "#meDivider { background: #eceff3; }"
      "#chevron { color: #9aa3ad; font-size: 18px; }"
      "#rowTrailing { color: #6b7683; }"
      "#meTile { border: none; background: transparent; }"
      "#tileLabel { color: #4a5563; }"));
  // Name, role and traffic come from the session, the version row from the settings, so a change
  // of either calls for a rebuild.
  connect(&context.session, &SessionStore::changed, this, &MePage::rebuild);
  connect(&context.settings, &SettingsStore::changed, this, &MePage::rebuild);
  rebuild();
}

// Swaps the header, the shortcuts and the cards for new ones made from the session's current user.
// The scroll area itself stays in the column, and inserting at 0 and 1 keeps the two new parts
// above it.
void MePage::rebuild() {
  // The page is only built after a login; a cleared session (a cancelled
  // account, on its way to the login page) shows an empty page.
  const UserRecord user = context_.session.user().value_or(UserRecord{});
  // Read before the cards are replaced and set again at the end, so that a change of session or
  // settings does not throw the reader back to the top.
  const int scrolled = scroll_->verticalScrollBar()->value();
  for (QWidget* old : {header_, shortcuts_}) {
    if (old == nullptr) continue;
    column_->removeWidget(old);
    // deleteLater() leaves the old part alive until the event loop runs again; hidden and out of
    // the layout, it does not show over its successor meanwhile.
    old->hide();
    old->deleteLater();
  }
  header_ = buildHeader(user);
  shortcuts_ = buildShortcuts(user);
  column_->insertWidget(0, header_);
  column_->insertWidget(1, shortcuts_);
  // setWidget() deletes the cards it held before, so they need no clean-up of their own.
  scroll_->setWidget(buildCards(user));
  scroll_->verticalScrollBar()->setValue(scrolled);
}

// Returns the header without a parent; rebuild() hands it to the page by inserting it in the
// column. The lines are made as its children from top to bottom, which is the order headerLines()
// reports.
QWidget* MePage::buildHeader(const UserRecord& user) {
  const AppLocalizations& t = context_.texts;
  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("meHeader"));
  header->setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(20, 20, 20, 16);
  row->setSpacing(16);
  auto* avatar = new QLabel(header);
  avatar->setPixmap(menuIconPixmap(0xE853, false, QColor(0x3d, 0x7b, 0xf2), 56));
  avatar->setAlignment(Qt::AlignTop);
  row->addWidget(avatar, 0, Qt::AlignTop);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(4);
  row->addLayout(lines, 1);

  auto* name = new ElidedLabel(header);
  name->setObjectName(QStringLiteral("meName"));
  QFont bold = name->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  name->setFont(bold);
  name->setText(q(meDisplayName(user)));
  name->setColor(QColor(0x22, 0x2a, 0x35));
  lines->addWidget(name);
  // An email of a single character is left out like an empty one.
  if (user.email.size() > 1) {
    const QString email = t.qtext(kEmailLine) + QStringLiteral(":") + q(user.email);
    lines->addWidget(richLine(header, email.toHtmlEscaped(), email));
  }
  // The remaining traffic counts flow and pflow together, while pflow may get a line of its own
  // below. With 1,024,000 K in each, this line says 2048000K - (2G) and the later one 1024000K -
  // (1G).
  lines->addWidget(trafficLine(header, t.qtext(kRemainLabel), user.flow + user.pflow));
  lines->addSpacing(10);
  // Only roles 3 and 4 get a line on expiry. A time of 0 reads as expired; a time of 30 puts a red
  // 30 between the two captions.
  if (user.role == 3 || user.role == 4) {
    if (user.time == 0) {
      const QString expired = t.qtext(kVipExpired);
      lines->addWidget(richLine(header, expired.toHtmlEscaped(), expired));
    } else {
      const QString head = t.qtext(kVipStillHas);
      const QString days = QString::number(user.time);
      const QString tail = t.qtext(kVipDaysToExpire);
      lines->addWidget(richLine(header, head.toHtmlEscaped() + red(days) + tail.toHtmlEscaped(),
                                head + days + tail));
    }
  }
  if (user.pflow > 0) lines->addWidget(trafficLine(header, t.qtext(kPacketsLabel), user.pflow));
  lines->addStretch(1);
  return header;
}

QWidget* MePage::buildShortcuts(const UserRecord& user) {
  const AppLocalizations& t = context_.texts;
  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("meShortcuts"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(8);
  std::vector<const MeEntry*> tiles{&kVipTile, &kCouponTile, &kFeedbackTile};
  // An agent gets a fourth tile; with a stretch of 1 on each tile the bar is then shared by four
  // instead of three.
  if (user.agent) tiles.push_back(&kAgentTile);
  for (const MeEntry* entry : tiles) {
    auto* tile = new QWidget(bar);
    auto* cell = new QVBoxLayout(tile);
    cell->setContentsMargins(0, 0, 0, 0);
    cell->setSpacing(4);
    auto* image = new QPushButton(tile);
    image->setObjectName(QStringLiteral("meTile"));
    image->setProperty("label", t.qtext(entry->label));
    image->setIcon(QIcon(menuIconPixmap(entry->icon, false, kRowIconColor, 40)));
    image->setIconSize(QSize(40, 40));
    image->setCursor(Qt::PointingHandCursor);
    const std::string route = entry->route;
    connect(image, &QPushButton::clicked, this, [this, route] {
      if (context_.navigator != nullptr) context_.navigator->push(route);
    });
    auto* label = new QLabel(t.qtext(entry->label), tile);
    label->setObjectName(QStringLiteral("tileLabel"));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumWidth(0);
    // Ignored takes the caption's own width out of the reckoning, so a long one cannot make its
    // tile wider than the others.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    cell->addWidget(image, 0, Qt::AlignHCenter);
    cell->addWidget(label);
    row->addWidget(tile, 1);
  }
  return bar;
}

QWidget* MePage::buildCards(const UserRecord& user) {
  const AppLocalizations& t = context_.texts;
  auto* cards = new QWidget;
  cards->setObjectName(QStringLiteral("meCards"));
  cards->setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(cards);
  column->setContentsMargins(12, 4, 12, 16);
  column->setSpacing(12);

  const std::optional<VersionInfo>& version = context_.settings.site.version;
  const QString siteVersion = version ? q(version->version) : QString();
  // The version row is left out only when the site's version is known and equals this app's,
  // compared as plain text. With 1.2.0 installed, a site at 1.3.0 shows the row with 1.3.0 at its
  // end; with no site version the row has nothing at its end.
  const bool versionShown = !version || version->version != AppGlobals::get().appVersion;

  std::vector<const MeEntry*> services{&kInviteRow, &kProfitRow, &kWorkOrderRow, &kAnnouncementRow};
  if (user.role == 2) services.push_back(&kSpecialRow);
  // The first row offers binding an account while there is no email and changing the email once
  // there is one. The row for cancelling the account is for role 4 alone.
  std::vector<const MeEntry*> account{user.email.empty() ? &kBindRow : &kChangeEmailRow,
                                      &kChangePwRow, &kNickNameRow};
  if (user.role == 4) account.push_back(&kCancelRow);
  std::vector<const MeEntry*> help{&kCommonIssueRow};
  if (versionShown) help.push_back(&kVersionRow);
  help.insert(help.end(), {&kAgreementRow, &kPrivacyRow, &kAboutRow});

  // The order of this list is the order of the cards on the page, and the order within each vector
  // that of its rows.
  for (const auto& [card, entries] :
       {std::pair{Card::Services, services}, std::pair{Card::Account, account},
        std::pair{Card::Help, help}}) {
    auto* box = new QWidget(cards);
    box->setObjectName(cardName(card));
    box->setAttribute(Qt::WA_StyledBackground);
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(0, 4, 0, 4);
    rows->setSpacing(0);
    for (const MeEntry* entry : entries) {
      // Dividers go between rows, not above the first, so four rows get three. The test relies on
      // no entry occurring twice in a card.
      if (entry != entries.front()) {
        auto* divider = new QWidget(box);
        divider->setObjectName(QStringLiteral("meDivider"));
        divider->setAttribute(Qt::WA_StyledBackground);
        divider->setFixedHeight(1);
        rows->addWidget(divider);
      }
      auto* row = rowButton(box, t, *entry, entry == &kVersionRow ? siteVersion : QString());
      // The two rows with an action of their own are caught here by address. Any other entry needs
      // a route, which its click pushes if there is a navigator.
      if (entry == &kVersionRow) {
        connect(row, &QPushButton::clicked, this, &MePage::openVersionDialog);
      } else if (entry == &kCancelRow) {
        connect(row, &QPushButton::clicked, this,
                [this] { openCancelAccountDialog(context_, this); });
      } else {
        const std::string route = entry->route;
        connect(row, &QPushButton::clicked, this, [this, route] {
          if (context_.navigator != nullptr) context_.navigator->push(route);
        });
      }
      rows->addWidget(row);
    }
    column->addWidget(box);
  }
  column->addStretch(1);
  return cards;
}

void MePage::openVersionDialog() {
  const AppLocalizations& t = context_.texts;
  // Read at the click, not when the row was built. Without a site version the dialog is filled
  // from a default VersionInfo.
  const VersionInfo version = context_.settings.site.version.value_or(VersionInfo{});
  showAppDialog(this, context_,
                {q(version.version), q(version.note), t.qtext(texts::kCancel), t.qtext(kUpgrade)},
                q(version.url));
}

QStringList MePage::headerLines() const {
  // The name comes first, then the header's lines in the order shown, each in its plain form.
  QStringList lines;
  if (header_ == nullptr) return lines;
  if (const auto* name = header_->findChild<ElidedLabel*>(QStringLiteral("meName")))
    lines << name->text();
  for (const QLabel* line : header_->findChildren<QLabel*>(QStringLiteral("headerLine")))
    lines << line->property("plainText").toString();
  return lines;
}

QStringList MePage::shortcutLabels() const {
  QStringList labels;
  if (shortcuts_ == nullptr) return labels;
  for (const QPushButton* tile : shortcuts_->findChildren<QPushButton*>(QStringLiteral("meTile")))
    labels << tile->property("label").toString();
  return labels;
}

QStringList MePage::rowLabels(Card card) const {
  QStringList labels;
  // Looks in the cards the scroll area holds now, so the answer reflects the last rebuild. A card
  // that is not found gives an empty list.
  const QWidget* box = scroll_->widget()->findChild<QWidget*>(cardName(card));
  if (box == nullptr) return labels;
  for (const QPushButton* row : box->findChildren<QPushButton*>(QStringLiteral("meRow")))
    labels << row->property("label").toString();
  return labels;
}

// An empty result means either a row with nothing at its end or no such row. The label has to be
// given in the language the page was built with.
QString MePage::rowTrailing(const QString& label) const {
  for (const QPushButton* row : scroll_->widget()->findChildren<QPushButton*>("meRow")) {
    if (row->property("label").toString() == label) return row->property("trailing").toString();
  }
  return {};
}

bool MePage::tapShortcut(const QString& label) {
  for (QPushButton* tile : shortcuts_->findChildren<QPushButton*>(QStringLiteral("meTile"))) {
    if (tile->property("label").toString() != label) continue;
    // click() runs the connected slot before it returns. Nothing of the tile or the list is used
    // after it, since the slot may lead to a rebuild that replaces them.
    tile->click();
    return true;
  }
  return false;
}

// Searches all three cards, and the first match wins. The result tells whether a row was found and
// clicked, not what its action led to.
bool MePage::tapRow(const QString& label) {
  for (QPushButton* row : scroll_->widget()->findChildren<QPushButton*>("meRow")) {
    if (row->property("label").toString() != label) continue;
    row->click();
    return true;
  }
  return false;
}

}  // namespace tarnix::ui
