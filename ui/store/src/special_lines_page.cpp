/*
 * Shows the user's dedicated lines as cards and lets the user rename or renew each one. The cards
 * are a picture of context_.lines.specialLines: the store's changed signal runs rebuild(), so a
 * rename or a reload alters the store and leaves the cards to follow. A rename goes from the
 * remark dialog through submitRemark() to renameSpecialLine(). A renewal goes from the duration
 * dialog to startRenewal(), and the listener loads the lines again once it is paid. Buttons and
 * dialogs hold a line's id, not the line, because the list can be replaced while a dialog is open.
 */
#include "ui/store/special_lines_page.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <array>

#include "ui/api/endpoints.hpp"
#include "ui/connection/lines_page.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/i18n/country_table.hpp"
#include "ui/pages/clear_layout.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/overlay.hpp"
#include "ui/store/card_list.hpp"
#include "ui/store/checkout.hpp"
#include "ui/store/store_formats.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kNoSpecialLine{"You haven't opened a Static & Exclusive  line yet",
                            "您还没有定制专线"};
constexpr Tr kChangeRemark{"Change Remark", "修改备注"};
constexpr Tr kProxyLocation{"Proxy IP location:", "代理IP位置:"};
constexpr Tr kLineBandwidth{"Bandwidth:", "线路带宽:"};
constexpr Tr kStillHas{"The line still has ", "线路还有"};
constexpr Tr kDaysToExpire{" days to expire", "天到期"};
constexpr Tr kRenewal{"renewal", "立刻续费"};
constexpr Tr kRemarkTitle{"Remark", "备注"};
constexpr Tr kInputNull{"Input Null", "未输入内容"};
constexpr Tr kSubmitSuccess{"Submit Success", "提交成功"};
constexpr Tr kRemarkOk{"Ok", "确定"};

// The id property and the object name together tell one card's button from the same button on
// another card. The button starts without a parent and gets one when its layout is installed in
// the card.
QPushButton* lineButton(const QString& text, const char* name, std::int64_t lineId) {
  auto* button = new QPushButton(text);
  button->setObjectName(QString::fromLatin1(name));
  button->setProperty("id", QVariant::fromValue<qlonglong>(lineId));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

// Three results: an error when the call itself failed, false when the backend answered with a
// nonzero code, true once the name is in the store. The store is left alone on the first two, so a
// card does not show a name the server refused. The caller must keep the store alive until the
// task ends.
QCoro::Task<std::expected<bool, BException>> renameSpecialLine(LinesStore& lines, std::int64_t uid,
                                                               std::int64_t lineId,
                                                               std::string remark) {
  auto call = apiRenameSpecialLine(uid, lineId, remark);
  const auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->code != 0) co_return false;
  // The line is looked up after the wait, because the list may have been replaced in the meantime.
  // If the line is gone, nothing is renamed and the result is still true.
  for (SpecialLine& line : lines.specialLines) {
    if (line.id == lineId) line.node_name = remark;
  }
  // Writing to the elements tells nobody; without this call the cards would keep the old name.
  lines.notify();
  co_return true;
}

SpecialLinesPage::SpecialLinesPage(PageContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  setObjectName(QStringLiteral("specialLinesPage"));
  PageContext* ctx = &context;
  // After a paid renewal: the line's new days.
  listener_ = new OrderWatchListener(this, context, [ctx] {
    const auto& user = ctx->session.user();
    // Nobody awaits the reload: the new lines reach the cards through the store's changed signal.
    // Without a signed-in user the uid is 0.
    [[maybe_unused]] auto reloading = reloadNodeList(ctx->lines, user ? user->uid : 0);
  });
  list_ = makeCardList(this, "specialLineCard");
  connect(&context.lines, &LinesStore::changed, this, &SpecialLinesPage::rebuild);
  // The signal covers later changes; this call shows the lines the store already has. It needs
  // list_, so it comes after makeCardList().
  rebuild();
}

QList<QStringList> SpecialLinesPage::cardTexts() const {
  return cardLabelTexts(list_, "specialLineCard");
}

// Makes all the cards anew, so a pointer to a card or its buttons must not be kept across a change
// of the store.
void SpecialLinesPage::rebuild() {
  clearLayout(list_);
  const AppLocalizations& t = context_.texts;
  const auto& lines = context_.lines.specialLines;
  if (lines.empty()) {
    list_->addWidget(emptyListText(t.qtext(kNoSpecialLine)));
    list_->addStretch(1);
    return;
  }
  const std::array<std::string, 1> language{std::string(t.localeName())};
  for (const SpecialLine& line : lines) {
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("specialLineCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(14, 10, 14, 10);
    rows->setSpacing(6);
    auto* title = new QHBoxLayout;
    title->setSpacing(0);
    title->addWidget(cardLabel(QString::fromStdString(line.node_name), "lineRemark", 1.5, true));
    title->addWidget(
        cardLabel(QStringLiteral("  ") + QString::fromStdString(line.package_name), "linePackage"),
        0, Qt::AlignBottom);
    QPushButton* change =
        lineButton(QStringLiteral("  [ ") + t.qtext(kChangeRemark) + QStringLiteral(" ]"),
                   "changeRemark", line.id);
    change->setFlat(true);
    // The handler copies the id, since the reference to the line ends with this loop and the store
    // may hold other lines by the time of the click.
    const std::int64_t id = line.id;
    connect(change, &QPushButton::clicked, this, [this, id] { showRemarkDialog(id); });
    title->addWidget(change, 0, Qt::AlignBottom);
    title->addStretch(1);
    rows->addLayout(title);
    // A country code the table does not know, such as "zz", shows as "Unknown".
    rows->addWidget(cardLabel(u'.' + t.qtext(kProxyLocation) + u' ' +
                                  QString::fromUtf8(countryDisplayName(line.country, language)) +
                                  u'[' + QString::fromStdString(line.addr) + u']',
                              "muted"));
    rows->addWidget(
        cardLabel(u'.' + t.qtext(kLineBandwidth) + u' ' + formatTraffic(line.bandwidth), "muted"));
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(cardLabel(
        t.qtext(kStillHas) + QString::number(line.remain) + t.qtext(kDaysToExpire), "lineRemain"));
    bottom->addStretch(1);
    // A line with 30 days left gets the button, one with 31 does not. tapRenewal() repeats this
    // test, so the two must change together.
    if (line.remain <= kRenewableDays) {
      QPushButton* renew = lineButton(t.qtext(kRenewal), "renewLine", line.id);
      connect(renew, &QPushButton::clicked, this, [this, id] { tapRenewal(id); });
      bottom->addWidget(renew);
    }
    rows->addLayout(bottom);
    list_->addWidget(card);
  }
  list_->addStretch(1);
}

// Presses the real button, so the clicked connection is used as well. False means that no card has
// such a button for this line.
bool SpecialLinesPage::tapRemark(std::int64_t lineId) {
  QPushButton* change = listedButton(list_, "specialLineCard", "changeRemark", lineId);
  if (change == nullptr) return false;
  change->click();
  return true;
}

// Serves the card's button and direct calls alike, so it checks the line itself: an unknown id or
// too many days left gives false and no dialog. True means that the dialog is open, not that
// anything was ordered.
bool SpecialLinesPage::tapRenewal(std::int64_t lineId) {
  const auto& lines = context_.lines.specialLines;
  const auto line =
      std::ranges::find_if(lines, [&](const SpecialLine& l) { return l.id == lineId; });
  if (line == lines.end() || line->remain > kRenewableDays) return false;
  // The dialog's callbacks may run after the page is gone; the guarded pointer is null then and
  // they do nothing.
  QPointer<SpecialLinesPage> self = this;
  showDurationDialog(
      this, context_, kRenewalMinMonths,
      [self](int months) {
        if (self) self->chosenMonths_ = months;
      },
      [self, lineId](int months) {
        if (!self) return;
        const auto& user = self->context_.session.user();
        // The user is read when the duration is confirmed, not when the dialog opens. The listener
        // goes along as a guarded pointer because the renewal can outlast the page.
        [[maybe_unused]] auto renewing =
            startRenewal(QPointer<OrderWatchListener>(self->listener_), self->context_,
                         user ? user->uid : 0, months, lineId);
      });
  return true;
}

void SpecialLinesPage::showRemarkDialog(std::int64_t lineId) {
  const AppLocalizations& t = context_.texts;
  auto* dialog = new AlertDialog(
      this, t.qtext(kRemarkTitle), QString(), t.qtext(texts::kCancel),
      [](AlertDialog& shown) { shown.accept(); }, /*dismissible=*/true);
  dialog->setIconVisible(false);
  // One field for the page: each dialog starts with what was typed last.
  auto* field = new QLineEdit(remark_);
  field->setObjectName(QStringLiteral("remarkField"));
  // The limit also applies to the text put in from remark_, but that came from a field with the
  // same limit, so nothing is lost.
  field->setMaxLength(kRemarkMaxLength);
  // remark_ follows each change, so submitRemark() needs no access to the field, and cancelling
  // does not undo what was typed.
  connect(field, &QLineEdit::textChanged, this, [this](const QString& text) { remark_ = text; });
  dialog->addContent(field);
  // The handler leaves closing to submitRemark(), which keeps the dialog open when the remark is
  // empty.
  QPushButton* ok = dialog->addButton(t.qtext(kRemarkOk), [this, lineId](AlertDialog& shown) {
    [[maybe_unused]] auto submitting = submitRemark(&shown, lineId);
  });
  ok->setObjectName(QStringLiteral("remarkOk"));
}

// Emits remarkEnded once on each path, unless the page was deleted during the call.
QCoro::Task<void> SpecialLinesPage::submitRemark(QPointer<AlertDialog> dialog,
                                                 std::int64_t lineId) {
  QPointer<SpecialLinesPage> self = this;
  // These locals are taken before the wait because the members cannot be read once the page is
  // deleted. The context and its overlay have to outlive the call.
  PageContext& context = context_;
  Overlay* overlay = context.overlay;
  const AppLocalizations& t = context.texts;
  if (remark_.isEmpty()) {
    if (overlay != nullptr) overlay->showError(t.qtext(kInputNull));
    emit remarkEnded();
    co_return;
  }
  const auto& user = context.session.user();
  // The remark goes as typed: blanks are part of a name.
  auto renaming =
      renameSpecialLine(context.lines, user ? user->uid : 0, lineId, remark_.toStdString());
  const auto renamed = co_await std::move(renaming);
  if (overlay != nullptr) {
    // The first test is for a failed call, the second for a refusal; both show the same message.
    if (renamed && *renamed) {
      overlay->showSuccess(t.qtext(kSubmitSuccess));
    } else {
      overlay->showError(t.qtext(texts::kInnerError));
    }
  }
  // The dialog closes after a failure too. The text stays in remark_, so the next dialog offers it
  // again.
  if (dialog) dialog->accept();
  if (self) emit self->remarkEnded();
}

QWidget* buildSpecialLinesPage(PageContext& context, const RouteParams&) {
  return new DesktopFrame(context, new SpecialLinesPage(context), new FrameTopBar(context.texts),
                          std::string("/my_special_line"));
}

}  // namespace tarnix::ui
