/*
 * Shows the form for a new support ticket and sends it. The fields feed two pieces of state: the
 * chosen question type, and a flag that allows sending once the description changes to some text
 * after a question was chosen. submit() collects the fields, waits for the backend as a coroutine
 * and reports the result in the overlay. After a success a timer opens a dialog, and confirming it
 * leads on to the ticket list.
 */
#include "ui/account/ticket_create_page.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/account/counted_text_edit.hpp"
#include "ui/account/ticket_format.hpp"
#include "ui/api/endpoints.hpp"
#include "ui/flows/login_flows.hpp"
#include "ui/i18n/common_texts.hpp"
#include "ui/pages/account_form_page.hpp"
#include "ui/pages/alert_dialog.hpp"
#include "ui/pages/desktop_frame.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {

namespace {

constexpr Tr kContactEmail{"Contact Email", "您的邮箱"};
constexpr Tr kContactEmailHint{"optional", "选填"};
constexpr Tr kYourTrouble{"Your trouble", "您的问题"};
constexpr Tr kChooseQuestion{"Choose your question", "选择您的问题"};
constexpr Tr kDescriptionLabel{"Describe", "问题详情"};
constexpr Tr kSubmitTicket{"Submit Work Order", "提交工单"};
constexpr Tr kSubmitting{"Submitting", "正在提交"};
constexpr Tr kSubmitFailed{"Submit Work Order Failed", "提交工单失败"};
constexpr Tr kSubmitSuccess{"Submit Success", "提交成功"};
constexpr Tr kCreatedNotice{
    "Work order created successfully!\nYou can communicate with us on [My Work Order]!",
    "工单创建成功!\n可在[我的工单]中和我们沟通!"};

constexpr int kTicketFormMaxWidth = 640;

QLabel* ticketFieldCaption(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

TicketCreatePage::TicketCreatePage(PageContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  const AppLocalizations& t = context.texts;
  setObjectName(QStringLiteral("ticketCreatePage"));

  auto* card = new QWidget;
  card->setObjectName(QStringLiteral("formCard"));
  card->setAttribute(Qt::WA_StyledBackground);
  auto* fields = new QVBoxLayout(card);
  fields->setContentsMargins(24, 20, 24, 20);
  fields->setSpacing(8);
  email_ = addAccountField(fields, card, t.qtext(kContactEmail), t.qtext(kContactEmailHint),
                           kMailFieldIcon);
  email_->setObjectName(QStringLiteral("contactEmail"));
  fields->addSpacing(8);
  fields->addWidget(ticketFieldCaption(t.qtext(kYourTrouble), card));
  question_ = new QComboBox(card);
  question_->setObjectName(QStringLiteral("questionType"));
  question_->setPlaceholderText(t.qtext(kChooseQuestion));
  // The items keep the order of kTicketQuestionTypes, because chooseQuestion() uses the box's
  // index as an index into that list.
  for (const Tr& type : kTicketQuestionTypes)
    question_->addItem(t.qtext(type));
  // Index -1 means nothing is chosen: the placeholder shows, and questionType_ stays empty until
  // the user picks an item.
  question_->setCurrentIndex(-1);
  question_->setMinimumHeight(36);
  // activated comes only from a choice by the user, so the setCurrentIndex() call in
  // chooseQuestion() does not lead back into the slot.
  connect(question_, &QComboBox::activated, this, &TicketCreatePage::chooseQuestion);
  fields->addWidget(question_);
  fields->addSpacing(8);
  fields->addWidget(ticketFieldCaption(t.qtext(kDescriptionLabel), card));
  description_ = new CountedTextEdit(kDescriptionMax, 6, 6, card);
  connect(description_, &CountedTextEdit::textChanged, this, &TicketCreatePage::descriptionChanged);
  fields->addWidget(description_);
  submit_ = addAccountSubmit(fields, card, t.qtext(kSubmitTicket));
  submit_->setEnabled(false);
  // The task starts at once and runs on after the returned object is dropped, so the click does
  // not wait for the answer.
  connect(submit_, &QPushButton::clicked, this, [this] { [[maybe_unused]] auto run = submit(); });

  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("ticketCreateContent"));
  // The holder fills the scroll area, and the content is centred in it up to this width. Of 1000
  // pixels the margins leave 952, the content takes 640 and 180 stay free on each side; of 500 it
  // takes the 452 left.
  content->setMaximumWidth(kTicketFormMaxWidth);
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(0, 16, 0, 24);
  body->addWidget(card);
  body->addStretch(1);
  auto* holder = new QWidget;
  holder->setObjectName(QStringLiteral("ticketCreateHolder"));
  auto* centred = new QHBoxLayout(holder);
  centred->setContentsMargins(24, 0, 24, 0);
  centred->addWidget(content, 1);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(holder);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(scroll);

  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#ticketCreatePage, #ticketCreateHolder { background: #f2f4f7; }"
                               "#lengthCounter { color: #8a94a1; }") +
                kAccountPageStyle);
}

void TicketCreatePage::chooseQuestion(int index) {
  // An index outside the list, such as -1, leaves the earlier choice as it is.
  if (index < 0 || index >= static_cast<int>(kTicketQuestionTypes.size())) return;
  // The text of the language shown now: a later switch does not translate it.
  questionType_ = context_.texts.qtext(kTicketQuestionTypes[index]);
  // Brings the box in line when the call did not come from the box itself.
  if (question_->currentIndex() != index) question_->setCurrentIndex(index);
}

// For example, "abc" typed before a question is chosen changes nothing, nor does choosing one
// afterwards; the next keystroke arrives here with both conditions met and turns the button on.
void TicketCreatePage::descriptionChanged(const QString& text) {
  // Only a change of the description enables the button, and nothing here
  // disables it again: a ticket may then go out with an emptied description.
  if (!submitEnabled_ && questionType_ && !text.isEmpty()) {
    submitEnabled_ = true;
    submit_->setEnabled(true);
  }
}

QCoro::Task<void> TicketCreatePage::submit() {
  // questionType_ is dereferenced below, so an empty one must not get past this line.
  if (!submitEnabled_ || !questionType_) co_return;
  // The page can be deleted during the wait. The overlay and the texts needed right after it are
  // therefore held in locals, and self tells whether members may still be used.
  QPointer<TicketCreatePage> self = this;
  PageContext& context = context_;
  Overlay* overlay = context.overlay;
  const AppLocalizations& t = context.texts;
  TicketDraft draft{.title = questionType_->toStdString(),
                    .form_data = description_->text().toStdString(),
                    .email = email_->text().toStdString()};
  const auto& user = context.session.user();
  // Without a signed-in user the request carries uid 0.
  const std::int64_t uid = user ? user->uid : 0;
  if (overlay != nullptr) overlay->showLoading(t.qtext(kSubmitting));
  auto call = apiCreateTicket(uid, std::move(draft));
  const auto answer = co_await std::move(call);
  // Comes before the check of self, because the loading message has to go even when the page no
  // longer exists.
  if (overlay != nullptr) overlay->closeLoading(t.qtext(kSubmitting));
  if (!self) co_return;
  // Without an answer no message is shown here, and only submitEnded follows.
  if (answer && overlay != nullptr) {
    if (answer->code != 0) {
      overlay->showError(t.qtext(kSubmitFailed) + QStringLiteral(",") + errorCodeText(answer->code),
                         {.stay = OverlayStay::UntilClosed, .closeOnTap = true});
    } else {
      overlay->showSuccess(t.qtext(kSubmitSuccess), {.stay = OverlayStay::OneSecond});
      // The dialog belongs to this page: it opens only while the page is
      // still shown, not over a page the user went on to meanwhile.
      QTimer::singleShot(kSuccessPauseMs, this, [this] {
        // The page is also the timer's context, so this does not run at all once the page is
        // deleted.
        if (isVisible()) openSuccessDialog();
      });
    }
  }
  emit submitEnded();
}

void TicketCreatePage::openSuccessDialog() {
  const AppLocalizations& t = context_.texts;
  // Closes the overlay only while it still shows this page's own success message; another message
  // that came up meanwhile is left alone.
  if (context_.overlay != nullptr && context_.overlay->kind() == Overlay::Kind::Success &&
      context_.overlay->text() == t.qtext(kSubmitSuccess))
    context_.overlay->close();
  // The callback holds the context instead of the page, so it does not depend on the page while
  // the navigator replaces it.
  PageContext* context = &context_;
  dialog_ = new AlertDialog(
      this, t.qtext(kSubmitSuccess), t.qtext(kCreatedNotice), t.qtext(texts::kIKnow),
      [context](AlertDialog& shown) {
        shown.accept();
        if (context->navigator != nullptr) context->navigator->replace("/work_order_list");
      },
      true);
  dialog_->setIconVisible(false);
}

// The route given to the frame is the menu entry to highlight; the route parameters are not used.
QWidget* buildTicketCreatePage(PageContext& context, const RouteParams&) {
  auto* page = new TicketCreatePage(context);
  return new DesktopFrame(context, page, new FrameTopBar(context.texts, frameBackButton(context)),
                          std::string("/work_order_create"));
}

}  // namespace tarnix::ui
