#include "reply_watch.hpp"

#include <QMetaMethod>
#include <QNetworkReply>
#include <algorithm>
#include <vector>

// Qt's hook for signal spies, exported by QtCore and declared only in its
// private headers: called around every emission while it is set.
struct QSignalSpyCallbackSet {
  using BeginCallback = void (*)(QObject* caller, int signal_index, void** argv);
  using EndCallback = void (*)(QObject* caller, int signal_index);
  BeginCallback signal_begin_callback;
  BeginCallback slot_begin_callback;
  EndCallback signal_end_callback;
  EndCallback slot_end_callback;
};
void qt_register_signal_spy_callbacks(QSignalSpyCallbackSet* callback_set);

namespace tarnix::ui::test {
namespace {

// Every emission under way, innermost last: an emission's end is matched to
// its begin by position, as signals nest.
struct Emission {
  const QObject* sender;
  bool replyFinished;
};

struct WatchState {
  std::vector<Emission> emitting;
  int finished = 0;
  int deletedInside = 0;
};

WatchState& watchState() {
  static WatchState state;
  return state;
}

// The hook numbers signals among signals only (a class's ancestors first),
// not among all methods.
int finishedSignalIndex() {
  static const int index = [] {
    const QMetaObject& meta = QNetworkReply::staticMetaObject;
    const int method = QMetaMethod::fromSignal(&QNetworkReply::finished).methodIndex();
    int count = 0;
    for (int i = 0; i < method; ++i)
      if (meta.method(i).methodType() == QMetaMethod::Signal) ++count;
    return count;
  }();
  return index;
}

void onSignalBegin(QObject* caller, int signal_index, void**) {
  WatchState& state = watchState();
  const bool replyFinished =
      signal_index == finishedSignalIndex() && qobject_cast<QNetworkReply*>(caller) != nullptr;
  state.emitting.push_back({caller, replyFinished});
  if (!replyFinished) return;
  ++state.finished;
  // No context object: the call is direct, inside the reply's destructor.
  QObject::connect(caller, &QObject::destroyed, [](QObject* gone) {
    const auto& emitting = watchState().emitting;
    if (std::any_of(emitting.begin(), emitting.end(),
                    [gone](const Emission& e) { return e.replyFinished && e.sender == gone; }))
      ++watchState().deletedInside;
  });
}

void onSignalEnd(QObject*, int) {
  auto& emitting = watchState().emitting;
  if (!emitting.empty()) emitting.pop_back();
}

QSignalSpyCallbackSet watchCallbacks{&onSignalBegin, nullptr, &onSignalEnd, nullptr};

}  // namespace

ReplyWatch::ReplyWatch() {
  watchState() = {};
  qt_register_signal_spy_callbacks(&watchCallbacks);
}

ReplyWatch::~ReplyWatch() {
  qt_register_signal_spy_callbacks(nullptr);
}

int ReplyWatch::finished() const {
  return watchState().finished;
}
int ReplyWatch::deletedInsideFinished() const {
  return watchState().deletedInside;
}

}  // namespace tarnix::ui::test
