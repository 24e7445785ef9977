// An error from outside the TLS client (a certificate verifier, a key loader,
// the application) carried inside the client's own errors. It is shared, never
// copied, and shows its own texts.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace tarnix::tls {

// What a foreign error offers to be carried.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

class OtherError {
 public:
  // `error` is never null.
  explicit OtherError(std::shared_ptr<const ErrorObject> error) : error_(std::move(error)) {}

  const std::shared_ptr<const ErrorObject>& object() const { return error_; }

  std::string display() const { return error_->display(); }
  // OtherError(<the carried error's debug form>)
  std::string debug() const { return "OtherError(" + error_->debug() + ")"; }

  // Equal when both share the one object.
  friend bool operator==(const OtherError& a, const OtherError& b) { return a.error_ == b.error_; }

 private:
  std::shared_ptr<const ErrorObject> error_;
};

template <class T, class... Args>
OtherError make_other_error(Args&&... args) {
  return OtherError(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace tarnix::tls
