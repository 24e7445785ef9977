// The settings page's widgets: a top bar and one scrolling column with the
// default proxy mode, the DNS preset and the rule editor. They show the
// models' state and hand the user's choices to them.
#include "ui/pages/settings_page.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/app/page_context.hpp"
#include "ui/pages/navigator.hpp"
#include "ui/pages/overlay.hpp"

namespace tarnix::ui {
namespace {

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// The label's default font is copied and only made bold, so its family and size still follow the
// application's style.
QLabel* sectionTitle(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont bold = label->font();
  bold.setBold(true);
  label->setFont(bold);
  return label;
}

}  // namespace

// The models emit signals only for later changes, so each connection for the proxy mode and the
// DNS preset is followed by one direct call of its show method. Without those calls the page would
// open with no row checked and with the combo box on its first entry.
SettingsPage::SettingsPage(PageContext& context, std::string ruleFilePath, QWidget* parent)
    : QWidget(parent),
      context_(context),
      model_(new SettingsPageModel(context.settings, this)),
      ruleModel_(new ManualRuleEditorModel(std::move(ruleFilePath), this)) {
  const auto& texts = context_.texts;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* topBar = new QHBoxLayout;
  auto* back = new QToolButton(this);
  back->setObjectName(QStringLiteral("back"));
  back->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
  back->setAutoRaise(true);
  back_ = back;
  // The navigator is looked up at the click, not here, so the page can be built while the context
  // has none; the button then does nothing.
  connect(back, &QToolButton::clicked, this, [this] {
    if (context_.navigator) context_.navigator->pop();
  });
  topBar->addWidget(back);
  auto* title = sectionTitle(texts.qtext(settings_texts::kTitle), this);
  title->setObjectName(QStringLiteral("title"));
  topBar->addWidget(title, 1);
  layout->addLayout(topBar);

  auto* scroll = new QScrollArea(this);
  // The column takes the width of the viewport, so the wrapped descriptions and the editor adapt
  // to the window instead of needing sideways scrolling.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* column = new QWidget(scroll);
  auto* sections = new QVBoxLayout(column);

  // Default proxy mode.
  sections->addWidget(sectionTitle(texts.qtext(settings_texts::kDefaultProxyMode), column));
  proxyModes_ = new QButtonGroup(this);
  for (const auto& option : kProxyModeOptions) {
    auto* radio = new QRadioButton(texts.qtext(option.title), column);
    // The enum value serves as the button id: the click handler casts it back and
    // proxyModeButton() searches by it. No mode may have the value -1, which tells QButtonGroup to
    // pick an id itself.
    proxyModes_->addButton(radio, static_cast<int>(option.mode));
    sections->addWidget(radio);
    auto* description = new QLabel(texts.qtext(option.description), column);
    description->setWordWrap(true);
    description->setStyleSheet(QStringLiteral("color:#8a8a8a"));
    description->setContentsMargins(24, 0, 0, 4);
    sections->addWidget(description);
  }
  // idClicked comes from the user's clicks only. The setChecked() calls in showProxyMode() do not
  // raise it, so showing the model's state never writes it back.
  connect(proxyModes_, &QButtonGroup::idClicked, this,
          [this](int id) { model_->onDefaultProxyModeChosen(static_cast<ProxyMode>(id)); });
  connect(model_, &SettingsPageModel::proxyModeChanged, this, &SettingsPage::showProxyMode);
  showProxyMode();
  sections->addWidget(divider(column));

  // DNS preset.
  sections->addWidget(sectionTitle(texts.qtext(settings_texts::kDns), column));
  dnsField_ = new QComboBox(column);
  dnsField_->setObjectName(QStringLiteral("dnsField"));
  // The key travels as item data. The label is translated and contains the address, so neither the
  // handler below nor showDnsKey() could rely on it.
  for (const auto& option : kDnsOptions)
    dnsField_->addItem(dnsOptionLabel(texts, option), QString::fromUtf8(option.key));
  // activated fires for a user's pick even when the entry is already current, and not for
  // setCurrentIndex(), so showDnsKey() cannot set off a save.
  connect(dnsField_, &QComboBox::activated, this, [this](int index) {
    model_->onDnsPresetChosen(dnsField_->itemData(index).toString().toStdString());
  });
  connect(model_, &SettingsPageModel::dnsChanged, this, &SettingsPage::showDnsKey);
  showDnsKey();
  sections->addWidget(dnsField_);
  sections->addWidget(divider(column));

  // The user's own rules.
  ruleEditor_ = new ManualRuleEditor(context_, *ruleModel_, column);
  sections->addWidget(ruleEditor_);
  // The stretch takes the spare height, keeping the sections together at the top of a tall window.
  sections->addStretch();

  scroll->setWidget(column);
  layout->addWidget(scroll, 1);

  connect(model_, &SettingsPageModel::notice, this, &SettingsPage::showNotice);
  connect(ruleModel_, &ManualRuleEditorModel::notice, this, &SettingsPage::showNotice);
  // Loaded last, with the editor built and the notice connection in place, so a notice raised
  // while loading can already be shown.
  ruleModel_->reload();
}

// Gives null for a mode that has no row among the options.
QAbstractButton* SettingsPage::proxyModeButton(ProxyMode mode) const {
  return proxyModes_->button(static_cast<int>(mode));
}

void SettingsPage::showProxyMode() {
  // With DIRECT no row is selected, which an exclusive group cannot show.
  proxyModes_->setExclusive(false);
  const auto mode = model_->proxyMode();
  // With exclusivity off, checking one row leaves the others as they are, so each row is set, the
  // unselected ones to false.
  for (const auto& option : kProxyModeOptions)
    proxyModeButton(option.mode)->setChecked(option.mode == mode);
  // Turned on again so that the user's next click unchecks the previous row.
  proxyModes_->setExclusive(true);
}

void SettingsPage::showDnsKey() {
  const QSignalBlocker quiet(dnsField_);
  const auto& key = model_->selectedDnsKey();
  // Index -1 leaves the field blank. It is used when no key is selected, and findData() returns it
  // too for a key that matches none of the entries.
  dnsField_->setCurrentIndex(key ? dnsField_->findData(QString::fromStdString(*key)) : -1);
}

// Without an overlay the notice is dropped. Any kind other than Success is shown as an error.
void SettingsPage::showNotice(const PageNotice& notice) {
  if (!context_.overlay) return;
  const QString text = context_.texts.qtext(notice.text);
  if (notice.kind == PageNotice::Kind::Success)
    context_.overlay->showSuccess(text);
  else
    context_.overlay->showError(text);
}

QWidget* buildSettingsPage(PageContext& context, const RouteParams&) {
  return new SettingsPage(context, manualRuleFilePath());
}

}  // namespace tarnix::ui
