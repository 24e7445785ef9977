#pragma once

#include <QObject>
#include <memory>

namespace tarnix::ui {

// Releases a Qt object through the event loop. A coroutine that awaited a
// network reply resumes inside the reply's finished signal; deleting the reply
// or its manager from there pulls the object out from under the signal that is
// still being delivered, and Qt's own queued calls for it may still be on
// their way.
struct DeleteLater {
  void operator()(QObject* object) const {
    if (object != nullptr) object->deleteLater();
  }
};

template <class T>
using LaterOwned = std::unique_ptr<T, DeleteLater>;

}  // namespace tarnix::ui
