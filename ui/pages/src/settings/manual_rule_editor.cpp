// The rule editor section and its add-rule dialog. They show the model's
// state and pass the user's choices to it; the model does the rest.
#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/app/page_context.hpp"
#include "ui/pages/clear_layout.hpp"
#include "ui/pages/rule_editor_page.hpp"

namespace tarnix::ui {
namespace {

constexpr auto kGreen = "#2e9d4f";
constexpr auto kRed = "#d93025";
constexpr auto kGrey = "#8a8a8a";

// A text of at most two lines, broken anywhere (rule values have no blanks)
// and cut with an ellipsis.
class TwoLineLabel : public QWidget {
 public:
  explicit TwoLineLabel(QString text, QWidget* parent = nullptr)
      : QWidget(parent), text_(std::move(text)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The painted text may be cut, so the tooltip carries it in full.
    setToolTip(text_);
  }

  const QString& text() const { return text_; }

  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    // Before the label has a width there is nothing to wrap against, so one line is assumed.
    const int lines = metrics.horizontalAdvance(text_) > width() && width() > 0 ? 2 : 1;
    return {metrics.horizontalAdvance(text_), metrics.lineSpacing() * lines};
  }
  // A minimum width of zero lets a long value shrink with the row instead of forcing the window
  // wider.
  QSize minimumSizeHint() const override { return {0, QFontMetrics(font()).lineSpacing()}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    const QFontMetrics metrics(font());
    // A text 450 pixels wide in a width of 200 gets two lines, not three; paintEvent cuts the
    // remainder.
    return metrics.lineSpacing() * (metrics.horizontalAdvance(text_) > width ? 2 : 1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QFontMetrics metrics(font());
    QTextLayout layout(text_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
      layout.endLayout();
      return;
    }
    first.setLineWidth(width());
    first.setPosition({0, 0});
    // Index of the first character that did not fit. If 8 of 12 characters fit on the first line,
    // rest is 8 and the second line is drawn from there.
    const int rest = first.textStart() + first.textLength();
    layout.endLayout();
    layout.draw(&painter, {0, 0}, {}, QRectF(0, 0, width(), metrics.lineSpacing()));
    if (rest < text_.size()) {
      // The second line is drawn outside the layout because QTextLayout wraps but does not elide.
      const QString second = metrics.elidedText(text_.mid(rest), Qt::ElideRight, width());
      painter.drawText(QRect(0, metrics.lineSpacing(), width(), metrics.lineSpacing()),
                       Qt::AlignLeft | Qt::AlignVCenter, second);
    }
  }

 private:
  QString text_;
};

// Wraps text in a coloured span for a rich-text label. The text is escaped so that its own markup
// shows literally, and both values go into one arg call so that a "%1" inside the text is not
// taken for a placeholder.
QString colored(const QString& text, const char* color) {
  return QStringLiteral("<span style=\"color:%1\">%2</span>")
      .arg(QLatin1String(color), text.toHtmlEscaped());
}

}  // namespace

// The dialog edits the model's input directly and leaves its outcome in line_. It adds no rule
// itself: ManualRuleEditor reads line_ when the dialog finishes.
AddRuleDialog::AddRuleDialog(const PageContext& context, ManualRuleEditorModel& model,
                             QWidget* parent)
    : QDialog(parent), model_(model) {
  const auto& texts = context.texts;
  setModal(true);
  auto* layout = new QVBoxLayout(this);

  layout->addSpacing(8);
  layout->addWidget(new QLabel(texts.qtext(rule_texts::kDomain), this));
  input_ = new QLineEdit(model_.input(), this);
  input_->setObjectName(QStringLiteral("ruleInput"));
  input_->setPlaceholderText(texts.qtext(rule_texts::kInputHint));
  layout->addWidget(input_);
  connect(input_, &QLineEdit::textChanged, &model_, &ManualRuleEditorModel::setInput);
  // The field and the model follow each other. The comparison here and the one in setInput end the
  // round trip, and skipping an equal text also leaves the cursor where the user is typing.
  connect(&model_, &ManualRuleEditorModel::inputChanged, this, [this] {
    if (input_->text() != model_.input()) input_->setText(model_.input());
  });

  layout->addSpacing(8);
  layout->addWidget(new QLabel(texts.qtext(rule_texts::kRuleType), this));
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  layout->addWidget(divider);

  // Every opening starts with PROXY.
  policies_ = new QButtonGroup(this);
  auto* policyRow = new QHBoxLayout;
  const std::pair<RulePolicyWord, const Tr*> options[] = {
      {RulePolicyWord::PROXY, &rule_texts::kProxy},
      {RulePolicyWord::DIRECT, &rule_texts::kDirect},
      {RulePolicyWord::REJECT, &rule_texts::kReject},
  };
  for (const auto& [policy, label] : options) {
    auto* radio = new QRadioButton(texts.qtext(*label), this);
    radio->setChecked(policy == RulePolicyWord::PROXY);
    // The enum value doubles as the button id; ok() casts the checked id back to a policy, and
    // choosePolicy looks buttons up the same way.
    policies_->addButton(radio, static_cast<int>(policy));
    policyRow->addWidget(radio);
  }
  layout->addLayout(policyRow);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* ok = new QPushButton(texts.qtext(rule_texts::kOk), this);
  ok->setObjectName(QStringLiteral("ok"));
  // Enter in the text field then acts as OK.
  ok->setDefault(true);
  auto* cancel = new QPushButton(texts.qtext(rule_texts::kCancel), this);
  cancel->setObjectName(QStringLiteral("cancel"));
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &AddRuleDialog::ok);
  connect(cancel, &QPushButton::clicked, this, &AddRuleDialog::cancel);
}

void AddRuleDialog::choosePolicy(RulePolicyWord policy) {
  // The policy must be one of those given a button in the constructor, since button() returns null
  // for an unknown id.
  policies_->button(static_cast<int>(policy))->setChecked(true);
}

void AddRuleDialog::ok() {
  line_ = model_.validateRuleInput(static_cast<RulePolicyWord>(policies_->checkedId()));
  // The dialog closes on bad input too: validateRuleInput has by then cleared the text and sent
  // any notice, so only the result code differs.
  done(line_ ? QDialog::Accepted : QDialog::Rejected);
}

void AddRuleDialog::cancel() {
  model_.cancelInput();
  // The finished handler looks at line_ and not at the result code, so it has to be empty before
  // reject() emits the signal.
  line_.reset();
  reject();
}

ManualRuleEditor::ManualRuleEditor(const PageContext& context, ManualRuleEditorModel& model,
                                   QWidget* parent)
    : QWidget(parent), context_(context), model_(model) {
  const auto& texts = context_.texts;
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(texts.qtext(rule_texts::kTitle), this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  auto* note = new QLabel(texts.qtext(rule_texts::kNote), this);
  note->setWordWrap(true);
  note->setStyleSheet(QStringLiteral("color:%1").arg(QLatin1String(kGrey)));
  layout->addWidget(note);
  list_ = new QVBoxLayout;
  layout->addLayout(list_);
  connect(&model_, &ManualRuleEditorModel::rulesChanged, this, &ManualRuleEditor::rebuild);
  // Draws the current state at once, as rulesChanged may not come until a later reload.
  rebuild();
}

void ManualRuleEditor::rebuild() {
  // A row's own delete button may be what asked for this rebuild: the old
  // rows go when control is back in the event loop.
  clearLayout(list_);
  const auto& texts = context_.texts;
  const auto& rules = model_.rules();
  // No value means the rules have not been loaded yet. A loaded but empty list goes on and shows
  // the box with just the add button.
  if (!rules) {
    auto* loading = new QLabel(texts.qtext(rule_texts::kLoading), this);
    loading->setObjectName(QStringLiteral("loading"));
    list_->addWidget(loading);
    return;
  }

  auto* box = new QFrame(this);
  box->setObjectName(QStringLiteral("ruleBox"));
  // The selector names the box because QLabel is a QFrame as well; a plain QFrame rule would put a
  // border round each label inside.
  box->setStyleSheet(QStringLiteral("QFrame#ruleBox{border:1px solid #d0d0d0;border-radius:8px;}"));
  auto* rows = new QVBoxLayout(box);

  auto* add = new QPushButton(QStringLiteral("+  ") + texts.qtext(rule_texts::kAddRule), box);
  add->setObjectName(QStringLiteral("addRule"));
  add->setFlat(true);
  add->setStyleSheet(QStringLiteral("text-align:left;color:%1").arg(QLatin1String(kGreen)));
  connect(add, &QPushButton::clicked, this, &ManualRuleEditor::onAddRule);
  rows->addWidget(add);

  for (const auto& rule : *rules) {
    // loadManualRules keeps only lines with three fields, so indexes 1 and 2 exist.
    // "DOMAIN-SUFFIX,example.com,DIRECT" gives the value example.com and a grey Direct label.
    const auto fields = ruleFields(rule);
    // The fields are views into the rule, and a reload replaces the rules, so the value is copied
    // for the click handler.
    const std::string value(fields[1]);
    auto* row = new QWidget(box);
    row->setObjectName(QStringLiteral("ruleRow"));
    row->setProperty("ruleValue", QString::fromStdString(value));
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);

    auto* remove = new QToolButton(row);
    remove->setObjectName(QStringLiteral("deleteRule"));
    remove->setText(QStringLiteral("\u2212"));
    remove->setStyleSheet(
        QStringLiteral("color:white;background:%1;border-radius:9px;min-width:18px;"
                       "min-height:18px;font-weight:bold")
            .arg(QLatin1String(kRed)));
    connect(remove, &QToolButton::clicked, this, [this, value] { onDeleteRule(value); });
    rowLayout->addWidget(remove);

    // The stretch gives the value all spare width and keeps the policy label at the right edge.
    rowLayout->addWidget(new TwoLineLabel(QString::fromStdString(value), row), 1);

    // The policy label: only the exact words change it from Proxy.
    const Tr* label = &rule_texts::kProxy;
    const char* color = kGreen;
    if (fields[2] == "DIRECT") {
      label = &rule_texts::kDirect;
      color = kGrey;
    } else if (fields[2] == "REJECT") {
      label = &rule_texts::kReject;
      color = kRed;
    }
    auto* policy = new QLabel(colored(QStringLiteral("[%1]").arg(texts.qtext(*label)), color), row);
    policy->setObjectName(QStringLiteral("rulePolicy"));
    rowLayout->addWidget(policy);
    rows->addWidget(row);
  }
  list_->addWidget(box);
}

void ManualRuleEditor::onAddRule() {
  if (dialog_) return;  // one dialog at a time
  dialog_ = new AddRuleDialog(context_, model_, this);
  dialog_->setAttribute(Qt::WA_DeleteOnClose);
  // Runs however the dialog ends. The line is copied and dialog_ cleared before addRule, whose
  // signals can rebuild the list, so by then the editor is ready for another dialog.
  connect(dialog_, &QDialog::finished, this, [this, dialog = dialog_] {
    const auto line = dialog->line();
    dialog_ = nullptr;
    if (line) model_.addRule(*line);
  });
  // open() returns at once, so the outcome can only arrive through finished.
  dialog_->open();
}

void ManualRuleEditor::onDeleteRule(const std::string& value) {
  // No row is removed here; after a successful delete the model reloads and rulesChanged rebuilds
  // the list.
  model_.deleteRule(value);
}

}  // namespace tarnix::ui
