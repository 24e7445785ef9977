/*
 * A plain view with two labels: the connection state and the last event line. Once the channels
 * are installed it listens with a ViewSink, which hands each text to on_event; the destructor
 * cancels the listening.
 */
#include "shell/status_view.hpp"

#include <QPointer>
#include <QVBoxLayout>

#include "shell/event_channel.hpp"
#include "shell/ui_host.hpp"

namespace tarnix::shell {

namespace {

class ViewSink : public EventSink {
 public:
  explicit ViewSink(StatusView* view) : view_(view) {}
  void success(const ChannelValue& event) override {
    const auto* line = event.get<std::string>();
    if (view_ && line != nullptr) view_->on_event(*line);
  }

 private:
  // Turns null when the view is destroyed, so a sink that outlives its view ignores further
  // events.
  QPointer<StatusView> view_;
};

// The state an event line leaves the connection in; null for lines that
// leave it as it is.
const char* state_after(std::string_view head) {
  if (head == "Started") return "Connected";
  if (head == "Terminal") return "Disconnected";
  return nullptr;
}

}  // namespace

StatusView::StatusView(Messenger& messenger, QWidget* parent)
    : QWidget(parent),
      messenger_(messenger),
      state_(new QLabel(QStringLiteral("Disconnected"), this)),
      last_(new QLabel(this)) {
  auto* layout = new QVBoxLayout(this);
  QFont big = state_->font();
  big.setPointSize(big.pointSize() * 2);
  state_->setFont(big);
  state_->setAlignment(Qt::AlignCenter);
  last_->setAlignment(Qt::AlignCenter);
  // Otherwise QLabel could take an event's text for markup and render it.
  last_->setTextFormat(Qt::PlainText);
  layout->addStretch();
  layout->addWidget(state_);
  layout->addWidget(last_);
  layout->addStretch();
  // The window installs the channels after it made the view.
  QMetaObject::invokeMethod(this, &StatusView::listen, Qt::QueuedConnection);
}

StatusView::~StatusView() {
  if (listening_) messenger_.cancel(kEventChannel);
}

void StatusView::listen() {
  // Runs from the event loop; if the view is destroyed first, Qt drops the queued call.
  listening_ = messenger_.listen(kEventChannel, std::make_unique<ViewSink>(this));
}

void StatusView::on_event(const std::string& line) {
  // "Started|x" has its bar at 7, so the head is "Started". Without a bar find gives npos and the
  // whole line is the head.
  const auto head = std::string_view(line).substr(0, line.find('|'));
  if (const char* state = state_after(head)) state_->setText(QString::fromUtf8(state));
  last_->setText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
}

QWidget* create_ui_view(Messenger& messenger, const std::vector<std::string>&, QWidget* parent) {
  // The parent owns the view.
  return new StatusView(messenger, parent);
}

}  // namespace tarnix::shell
