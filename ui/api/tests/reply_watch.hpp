// Watches every network reply of the test process for the one fault a
// coroutine over a reply invites: deleting the reply (or its manager, which
// deletes it) while the reply is still delivering its finished signal. The
// awaiting coroutine resumes inside that signal, so a reply owned by the
// coroutine's frame dies there unless its release is deferred; Qt's own code
// after the signal then touches freed memory, which only an optimised build
// turns into a crash.
#pragma once

namespace tarnix::ui::test {

class ReplyWatch {
 public:
  ReplyWatch();
  ~ReplyWatch();
  ReplyWatch(const ReplyWatch&) = delete;
  ReplyWatch& operator=(const ReplyWatch&) = delete;

  // Replies that finished while watched, and those deleted during their own
  // finished signal.
  int finished() const;
  int deletedInsideFinished() const;
};

}  // namespace tarnix::ui::test
