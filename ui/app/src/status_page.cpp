/*
 * Shows the connection state in large text above the last event line received. Listening begins
 * from the event loop, after construction is over. From then on a string event goes from the sink
 * to the page, which picks a state from the part before the first '|' and shows the whole line
 * beneath it.
 */
#include "ui/app/status_page.hpp"

#include <QPointer>
#include <QVBoxLayout>

#include "ui/app/bridge_client.hpp"

namespace tarnix::ui {

namespace {

class PageSink : public shell::EventSink {
 public:
  explicit PageSink(StatusPage* view) : view_(view) {}
  void success(const shell::ChannelValue& event) override {
    const auto* line = event.get<std::string>();
    // Null means the event holds no string; it is dropped.
    if (view_ && line != nullptr) view_->on_event(*line);
  }

 private:
  // Turns null when the page is destroyed, so a sink that outlives its page does nothing.
  QPointer<StatusPage> view_;
};

constexpr Tr kConnected{"Connected", "已连接"};
constexpr Tr kDisconnected{"Disconnected", "未连接"};

// The state an event line leaves the connection in; null for lines that
// leave it as it is.
const Tr* state_after(std::string_view head) {
  if (head == "Started") return &kConnected;
  if (head == "Terminal") return &kDisconnected;
  return nullptr;
}

}  // namespace

StatusPage::StatusPage(shell::Messenger& messenger, const AppLocalizations& texts, QWidget* parent)
    : QWidget(parent),
      messenger_(messenger),
      texts_(texts),
      state_(new QLabel(texts.qtext(kDisconnected), this)),
      last_(new QLabel(this)) {
  auto* layout = new QVBoxLayout(this);
  QFont big = state_->font();
  big.setPointSize(big.pointSize() * 2);
  state_->setFont(big);
  state_->setAlignment(Qt::AlignCenter);
  last_->setAlignment(Qt::AlignCenter);
  // Event text is shown as it came; markup in it is not interpreted.
  last_->setTextFormat(Qt::PlainText);
  layout->addStretch();
  layout->addWidget(state_);
  layout->addWidget(last_);
  layout->addStretch();
  // The window installs the channels after it made the view.
  QMetaObject::invokeMethod(this, &StatusPage::listen, Qt::QueuedConnection);
}

StatusPage::~StatusPage() {
  if (listening_) messenger_.cancel(kEventChannel);
}

void StatusPage::listen() {
  listening_ = messenger_.listen(kEventChannel, std::make_unique<PageSink>(this));
}

void StatusPage::on_event(const std::string& line) {
  // "Started|" gives "Started"; without a '|', find returns npos and the whole line is the head.
  const auto head = std::string_view(line).substr(0, line.find('|'));
  if (const Tr* state = state_after(head)) state_->setText(texts_.qtext(*state));
  last_->setText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
}

}  // namespace tarnix::ui
